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
// As in YAML 1.1, "0o17" is text, while "0b101" is 5 and "017" is 15.
// Dates and times stay text. Merge keys ("<<: *base") apply; a repeated key
// keeps its first place and takes the last value; keys are held as their
// text. Explicit !!str, !!int, !!float, !!bool, !!null, !!map and !!seq
// tags are honoured; any other tag is refused.
// An empty document gives null. Several documents, malformed text, text that
// is not UTF-8, a list or mapping as key, an integer beyond 64 bits, an alias
// inside the collection it names (a cycle, "a: &a [*a]"), and aliases that
// expand the tree past a million nodes or past 64 MiB (100 times the text when that is more; scalar and key bytes plus one
// per node) throw ValueError. Loading takes time linear in the size of the
// tree, also for mappings with many keys.
Json yaml_load(std::string_view text);

// Block style, keys in order, floats with a point ("12.0", "1.0e+16",
// ".inf", ".nan"), texts quoted whenever they would read back as another
// type ("", "yes", "123", "null") or hold YAML syntax: single quotes, or
// double quotes with escapes for line breaks and control characters.
// Non-ASCII text is written as UTF-8. Empty maps and lists are "{}" / "[]".
// yaml_load(yaml_dump(v)) gives v back.
std::string yaml_dump(const Json& value);

}  // namespace zantrel
