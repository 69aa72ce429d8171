#pragma once
// JSON on nlohmann::ordered_json (key order kept, integers apart from floats)
// with the three text forms the system writes.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zantrel {

using Json = nlohmann::ordered_json;

// Compact with ", " and ": " separators; every character outside 0x20-0x7E
// as a lower-case \uXXXX escape (surrogate pairs above U+FFFF); NaN,
// Infinity, -Infinity as those literals; floats as format_float.
// Used for stored columns, event frames, MCP texts and request bodies.
std::string dump_compact(const Json& value);

// Indent 2, non-ASCII kept as UTF-8 (server answers).
std::string dump_pretty(const Json& value);

// Indent 2 with ASCII escapes (result files of the command line).
std::string dump_pretty_ascii(const Json& value);

// Reads JSON text, also accepting the NaN, Infinity and -Infinity literals.
// Throws ValueError on malformed text.
Json parse_json(std::string_view text);

}  // namespace zantrel
