#pragma once
// A server answer's JSON text written a value at a time onto a text of the
// caller's: the same bytes as the answer written whole (dump_pretty,
// dump_answer_compact), so that a caller may put into it what it never
// made as a value (the watchlist marks of history rows, history_rows.h),
// or size it before it is written.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zantrel {

// The two forms of a server answer: indented as dump_pretty writes it, or
// compact as dump_answer_compact does (?pretty=false).
enum class AnswerForm { indented, compact };

// Appends `value` in `form` as it stands `depth` lists or objects deep in
// an answer: its inner lines indented from there, its closing bracket at
// `depth` (no newline before its first byte).
void append_answer(std::string& out, const Json& value, AnswerForm form, int depth = 0);

// Appends `text` as a JSON string of an answer, in quotes and escaped as
// both forms escape it (json.h).
void append_answer_text(std::string& out, std::string_view text);

// The bytes append_answer_text appends for `text`, less its two quotes:
// its bytes, with two for the quotation mark, the backslash and \b \f \n
// \r \t, six for the other control characters and three (U+FFFD) for a
// byte that is not UTF-8.
std::size_t answer_text_bytes(std::string_view text);

}  // namespace zantrel
