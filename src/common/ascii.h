#pragma once
// Case changes of ASCII letters only, whatever the locale: for protocol
// texts, names and keywords. (For text shown to people, unicode.h maps case
// with the full Unicode rules.)
#include <string>
#include <string_view>

namespace zantrel {

constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with a-z upper-cased (or A-Z lower-cased); every other byte,
// including those of non-ASCII characters, is kept.
inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether the two texts are equal when A-Z and a-z count as the same.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace zantrel
