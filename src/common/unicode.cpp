#include "common/unicode.h"

#include <algorithm>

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

// Length of the white-space character that starts at s[i]; 0 if none.
size_t space_at(std::string_view s, size_t i) {
  const Utf8Char c = utf8_decode(s, i);
  return c.valid && is_strip_space(c.code_point) ? c.length : 0;
}

// Length of the white-space character that ends at s[end - 1]; 0 if none.
size_t space_before(std::string_view s, size_t end) {
  size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  const size_t len = space_at(s, start);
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
  while (b < e) {
    const size_t len = space_at(text, b);
    if (len == 0) break;
    b += len;
  }
  while (e > b) {
    const size_t len = space_before(text, e);
    if (len == 0) break;
    e -= len;
  }
  return std::string(text.substr(b, e - b));
}

std::vector<std::string> unicode_split(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = space_at(text, i);
    if (len > 0) {
      i += len;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && space_at(text, i) == 0) i += std::max<size_t>(1, utf8_decode(text, i).length);
    words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace zantrel
