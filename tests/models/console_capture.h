#pragma once
// Captures standard output of a block and splits it into the "[DOWNLOAD] "
// step lines and everything else (the progress line); standard error is
// captured beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zantrel::models::test {

struct Captured {
  std::string raw;
  std::vector<std::string> steps;  // tagged lines without colour and tag
  std::string other;               // all text outside the tagged lines
  std::string err;                 // standard error
};

inline Captured split_output(const std::string& raw) {
  static const std::string open = "\033[96m[DOWNLOAD] ";
  static const std::string close = "\033[0m\n";
  Captured c;
  c.raw = raw;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t start = raw.find(open, pos);
    if (start == std::string::npos) {
      c.other += raw.substr(pos);
      break;
    }
    c.other += raw.substr(pos, start - pos);
    const std::size_t end = raw.find(close, start);
    if (end == std::string::npos) {
      c.other += raw.substr(start);
      break;
    }
    c.steps.push_back(raw.substr(start + open.size(), end - start - open.size()));
    pos = end + close.size();
  }
  return c;
}

template <typename F>
Captured capture(F&& body) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    body();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    throw;
  }
  Captured c = split_output(testing::internal::GetCapturedStdout());
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

}  // namespace zantrel::models::test
