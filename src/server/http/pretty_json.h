#pragma once
// The pretty-printing of JSON answers, the outermost layer before the
// failure guard. Every JSON answer goes out indented (dump_pretty: indent 2,
// non-ASCII kept) unless the query parameter "pretty" is exactly "false";
// then it goes out compact (dump_answer_compact). Only answers whose
// Content-Type begins with "application/json" are touched; streamed answers
// pass unread; JSON text that does not parse goes out unchanged. The
// rewritten answer keeps its status and other headers and has the content
// type "application/json".
#include "server/http/response.h"

namespace zantrel::web {

// Writes the final body of `response` in place.
void finish_json_answer(Response& response, bool pretty);

}  // namespace zantrel::web
