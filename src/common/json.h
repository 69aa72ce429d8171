#pragma once
// JSON on nlohmann::ordered_json (key order kept, integers apart from floats)
// with the text forms the system writes.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zantrel {

using Json = nlohmann::ordered_json;

// All writers: keys in the value's own order; integers as integers;
// floats as format_float (always with a point or an exponent); the
// quotation mark, the backslash and \b \f \n \r \t escaped by name, other
// control characters as \u00XX. Bytes of a text that are not valid UTF-8 are
// written as U+FFFD. A binary value throws TypeError.
//
// A float that is NaN or infinite is written as null, so that whatever
// leaves the process as JSON (answers, event frames, MCP messages, request
// bodies, result files) is standard JSON that any client reads. Only where
// our own reader takes the text back (the store's columns) or where the text
// is read by people (a value quoted in a message) may a caller ask for the
// literals NaN, Infinity and -Infinity instead.
enum class NonFinite { null, literal };

// Compact with ", " and ": " separators; every character outside 0x20-0x7E
// as a lower-case \uXXXX escape (surrogate pairs above U+FFFF).
// Used for stored columns (with NonFinite::literal), event frames, MCP texts
// and request bodies.
std::string dump_compact(const Json& value, NonFinite non_finite = NonFinite::null);

// Indent 2 (",", ": ", one member or element per line, "[]"/"{}" when
// empty, no final newline), non-ASCII kept as UTF-8 (server answers).
std::string dump_pretty(const Json& value);

// Compact with "," and ":" separators (no blanks), non-ASCII kept as UTF-8:
// server answers when a client asks for the compact form (?pretty=false),
// and a value quoted in a message ("must be an integer, not \"4\""; with
// NonFinite::literal, "not a number: NaN").
std::string dump_answer_compact(const Json& value, NonFinite non_finite = NonFinite::null);

// Indent 2 with ASCII escapes (result files of the command line).
std::string dump_pretty_ascii(const Json& value);

// The plain text form of a value, as messages and console reports show it:
// texts as they are, True/False, None for null, integers in decimal, floats
// in their shortest round-trip form (12.0 stays 12.0); lists and objects in
// the compact form with the NaN and Infinity literals.
std::string display(const Json& value);

// Truth value as the settings and services mean it: null, false, 0, 0.0, ""
// and empty lists and objects are false; everything else is true.
bool truthy(const Json& value);

// Whether `object` is an object whose `key` holds the boolean true (a value
// that is merely truthy does not count): the flags of health answers.
bool is_true(const Json& object, std::string_view key);

// Reads JSON text, also accepting the NaN, Infinity and -Infinity literals.
// Numbers without a fraction or exponent are integers (beyond 64 bits: the
// nearest double), all others floats (1e400 reads as Infinity). A repeated
// key keeps its first place and takes the last value.
// Throws ValueError on malformed text, with the place of the fault:
// "Expecting value: line 1 column 1 (char 0)" (columns and char in
// characters); also on text that is not UTF-8, on an unpaired surrogate
// escape (it cannot be held as UTF-8) and on nesting deeper than 1000.
Json parse_json(std::string_view text);

}  // namespace zantrel
