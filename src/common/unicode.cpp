#include "common/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zantrel {
namespace {

// White space removed at the ends: U+0009-U+000D, U+001C-U+001F, the
// blank, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool is_strip_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the (valid) UTF-8 sequence at s[i]; returns its length, 0 if invalid.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  return len;
}

// Length of the UTF-8 sequence that ends at s[end - 1]; 0 if none.
size_t decode_back(std::string_view s, size_t end, char32_t& cp) {
  size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  size_t len = decode(s, start, cp);
  return start + len == end ? len : 0;
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string unicode_strip(std::string_view text) {
  size_t b = 0, e = text.size();
  char32_t cp = 0;
  while (b < e) {
    size_t len = decode(text, b, cp);
    if (len == 0 || !is_strip_space(cp)) break;
    b += len;
  }
  while (e > b) {
    size_t len = decode_back(text, e, cp);
    if (len == 0 || !is_strip_space(cp)) break;
    e -= len;
  }
  return std::string(text.substr(b, e - b));
}

}  // namespace zantrel
