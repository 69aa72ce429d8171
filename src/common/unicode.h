#pragma once
// Unicode-aware text operations on UTF-8 strings, with full case mapping
// ("ß" upper-cases to "SS", the Kelvin sign lower-cases to "k") and the whole
// Unicode white-space set.
#include <string>
#include <string_view>

namespace zantrel {

// Language-neutral rules (no Turkish dotless i); the final sigma lower-cases
// to "ς". Bytes that are not UTF-8 become U+FFFD.
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);
// Removes white space at both ends: U+0009-U+000D, U+001C-U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// (U+200B and U+FEFF are not white space.)
std::string unicode_strip(std::string_view text);

}  // namespace zantrel
