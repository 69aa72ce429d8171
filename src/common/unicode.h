#pragma once
// UTF-8 text: the one strict decoder every reader of UTF-8 uses, and
// Unicode-aware operations with full case mapping ("ß" upper-cases to "SS",
// the Kelvin sign lower-cases to "k") and the whole Unicode white-space set.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zantrel {

// ---------------------------------------------------------------- UTF-8

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t code_point;  // U+FFFD when the bytes are not valid
  std::size_t length;   // bytes taken; when not valid, the bytes that began a
                        // sequence before it went wrong (at least 1)
  bool valid;
};

// Decodes the character at byte `offset` (< text.size()) strictly: no
// overlong forms, no surrogates (U+D800-U+DFFF), nothing past U+10FFFF.
// When the bytes are not valid, `length` covers the longest start of a
// sequence found there (a lead byte and the continuation bytes that fit it),
// so that replacing each such run by one U+FFFD follows Unicode's practice
// of "maximal subparts"; callers that replace byte by byte step over 1.
constexpr Utf8Char utf8_decode(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(offset);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need;                    // continuation bytes that follow
  unsigned char low = 0x80, high = 0xBF;  // range of the first of them
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // shorter forms are overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t got = 0;
  while (got < need && offset + 1 + got < text.size()) {
    const unsigned char b = byte(offset + 1 + got);
    if (got == 0 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
    cp = (cp << 6) | (b & 0x3Fu);
    ++got;
  }
  if (got < need) return {0xFFFD, 1 + got, false};
  return {cp, 1 + need, true};
}

// Byte offset of the first character that is not valid UTF-8, or npos.
constexpr std::size_t utf8_invalid_at(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = utf8_decode(text, i);
    if (!c.valid) return i;
    i += c.length;
  }
  return std::string_view::npos;
}

constexpr bool is_valid_utf8(std::string_view text) { return utf8_invalid_at(text) == std::string_view::npos; }

// ---------------------------------------------------------------- case and white space

// Language-neutral rules (no Turkish dotless i); the final sigma lower-cases
// to "ς". Bytes that are not UTF-8 become U+FFFD.
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);
// Removes white space at both ends: U+0009-U+000D, U+001C-U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// (U+200B and U+FEFF are not white space.)
std::string unicode_strip(std::string_view text);
// The words of `text` split at runs of that same white space; no empty words.
std::vector<std::string> unicode_split(std::string_view text);

}  // namespace zantrel
