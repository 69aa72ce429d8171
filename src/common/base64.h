#pragma once
#include <string>
#include <string_view>

namespace zantrel {

std::string base64_encode(std::string_view bytes);

// Standard alphabet with "=" padding, one line.
// Lenient decoding: ASCII characters outside the alphabet (line breaks
// included) are skipped; a pad that completes a quad of two or more data
// characters ends the input, other pads are skipped. Throws ValueError with
// "Incorrect padding", "Invalid base64-encoded string: number of data
// characters (N) cannot be 1 more than a multiple of 4", or, for any byte
// outside ASCII, "string argument should contain only ASCII characters".
std::string base64_decode(std::string_view text);
// The same, written over `text` itself (no second copy): `text` holds the
// bytes afterwards, in the memory it had. After a throw, its contents are
// undefined.
void base64_decode_in_place(std::string& text);

}  // namespace zantrel
