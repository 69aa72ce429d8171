#pragma once
// Joining texts.
#include <span>
#include <string>
#include <string_view>

namespace zantrel {

// The parts with `separator` between them: join({"a", "b", "c"}, ", ") is
// "a, b, c"; no parts give "".
inline std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::size_t size = 0;
  for (const std::string& part : parts) size += part.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace zantrel
