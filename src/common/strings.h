#pragma once
// Joining and trimming texts.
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

// The text without its leading and trailing spaces and tabs (the optional
// whitespace around a header value or parameter); every other byte, a CR or
// LF included, is kept.
constexpr std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace zantrel
