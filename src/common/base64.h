#pragma once
#include <string>
#include <string_view>

namespace zantrel {

std::string base64_encode(std::string_view bytes);

// Lenient decoding: ASCII characters outside the alphabet (line breaks
// included) are skipped; bad padding or non-ASCII input throw ValueError.
std::string base64_decode(std::string_view text);

}  // namespace zantrel
