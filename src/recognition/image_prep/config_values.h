#pragma once
// Reading configuration values (parsed YAML held as Json) with the loose
// typing the recogniser's configuration files were written for: a truth
// value counts as the integer 1 or 0, a text holding a number converts where
// a number is asked for, and any value has a truth value.
#include <cstdint>
#include <string>

#include "common/json.h"

namespace zantrel::image_prep {

// Short kind name of a value as the configuration files' users know it:
// "dict", "list", "str", "int", "float", "bool", "NoneType".
std::string kind_name(const Json& value);

using zantrel::truthy;

// Integer or truth value.
bool is_integer(const Json& value);
// Integer, floating-point number or truth value.
bool is_number(const Json& value);

// The value as it reads in a message (common/json.h).
using zantrel::display;

// Integer conversion: integers and truth values as they are, floats cut
// toward zero, texts holding a decimal integer. Throws ValueError otherwise.
int64_t to_int(const Json& value);

// 64-bit float conversion: numbers and truth values, texts holding a number.
// Throws ValueError otherwise.
double to_double(const Json& value);

// The text a missing-key failure carries: the key in single quotes.
std::string quoted_key(const std::string& key);

}  // namespace zantrel::image_prep
