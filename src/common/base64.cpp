/*
 * Converts bytes to base64 text with "=" padding and back. Encoding packs each three bytes into a
 * 24-bit value and emits four 6-bit alphabet indices, then pads a one- or two-byte tail. Both
 * decoders share the decode template, which checks for ASCII first and then turns 6-bit values
 * into bytes through a callback. The in-place form relies on output never outrunning input.
 */
#include "common/base64.h"

#include <string>

#include "common/errors.h"

namespace zantrel {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: the 6-bit value of a character, or -1 for anything outside the
// alphabet, "=" included.
int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes give (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A one-byte tail fills two characters: byte 0xFF gives v = 0xFF0000, indices 63 and 48, so
  // "/w==".
  if (n - i == 1) {
    unsigned v = unsigned(p[i]) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

namespace {

// Decodes `text`, handing each byte to `put`: the bytes put never outrun the
// characters read, so `put` may write them over the text itself.
template <class Put>
void decode(std::string_view text, Put&& put) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80)
      throw ValueError("string argument should contain only ASCII characters");
  // quad_pos counts the data characters of the current quad (0-3), left holds bits not yet put
  // out, and pads counts the "=" seen since the last data character.
  int quad_pos = 0;
  unsigned left = 0;
  int pads = 0;
  size_t data_chars = 0;
  for (char ch : text) {
    if (ch == '=') {
      // A pad ends the input once it completes a quad of at least two
      // data characters; stray pads elsewhere are skipped.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return;
      continue;
    }
    int v = value_of(static_cast<unsigned char>(ch));
    if (v < 0) continue;  // outside the alphabet (line breaks, blanks, ...)
    pads = 0;
    ++data_chars;
    switch (quad_pos) {
      case 0:
        left = static_cast<unsigned>(v);
        quad_pos = 1;
        break;
      case 1:
        put(static_cast<char>((left << 2) | (unsigned(v) >> 4)));
        left = unsigned(v) & 0x0F;
        quad_pos = 2;
        break;
      case 2:
        put(static_cast<char>((left << 4) | (unsigned(v) >> 2)));
        left = unsigned(v) & 0x03;
        quad_pos = 3;
        break;
      default:
        put(static_cast<char>((left << 6) | unsigned(v)));
        quad_pos = 0;
        break;
    }
  }
  // A lone leftover character carries only 6 bits, too few for a byte, so it fails whatever
  // padding follows.
  if (quad_pos == 1)
    throw ValueError("Invalid base64-encoded string: number of data characters (" +
                     std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
  if (quad_pos != 0) throw ValueError("Incorrect padding");
}

}  // namespace

std::string base64_decode(std::string_view text) {
  std::string out;
  // Three bytes per four characters, plus room for a partial last quad.
  out.reserve(text.size() / 4 * 3 + 3);
  decode(text, [&out](char c) { out.push_back(c); });
  return out;
}

void base64_decode_in_place(std::string& text) {
  std::size_t written = 0;
  // Works because written stays behind the characters already read: the first byte comes only
  // after the second character.
  decode(text, [&](char c) { text[written++] = c; });
  text.resize(written);
}

}  // namespace zantrel
