#pragma once
// Unicode-aware text operations on UTF-8 strings, with full case mapping
// ("ß" upper-cases to "SS", the Kelvin sign lower-cases to "k") and the whole
// Unicode white-space set.
#include <string>
#include <string_view>

namespace zantrel {

std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);
std::string unicode_strip(std::string_view text);  // both ends

}  // namespace zantrel
