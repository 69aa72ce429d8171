#pragma once
// Shared by the fuzz targets: a broken promise ends the run like a crash
// (libFuzzer keeps the input as a finding), with a line saying what broke.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zantrel::fuzz {

[[noreturn]] inline void finding(std::string_view what) {
  std::fprintf(stderr, "\nFINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool ok, std::string_view what) {
  if (!ok) finding(what);
}

inline std::string_view text_of(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zantrel::fuzz
