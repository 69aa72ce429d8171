#pragma once
// YAML with the scalar typing of YAML 1.1 as a safe loader applies it, and a
// block-style writer that keeps key order. The tree is a Json value: maps,
// sequences, text, integers, floats, booleans and null.
#include <string>
#include <string_view>

#include "common/json.h"

namespace zantrel {

// Plain scalars: yes/no/on/off/true/false (three letter cases) are booleans;
// "~", "null" and empty are null; integers in decimal, 0x, 0o, leading-0
// octal, underscores and base 60 ("1:30" -> 90); a float needs a dot
// ("1e3" is text, "1.0e+3" is 1000.0); quoted scalars are always text.
// An empty document gives null. Several documents or malformed text throw
// ValueError.
Json yaml_load(std::string_view text);

// Block style, keys in order, floats with a point ("12.0"), texts quoted
// whenever they would read back as another type ("", "yes", "123", "null").
std::string yaml_dump(const Json& value);

}  // namespace zantrel
