#pragma once
// PrettyJSONMiddleware: the pretty-printing of JSON answers, the outermost
// layer before the failure guard. Every JSON answer goes out indented
// (dump_pretty: indent 2, non-ASCII kept) unless the query parameter
// "pretty" is exactly "false" (the last of repeated values); then it goes
// out compact (dump_answer_compact). Only answers whose Content-Type begins
// with "application/json" are touched; streamed answers and shared bodies
// (Response::shared_body, made in the asked-for form) pass unread; JSON
// text that does not parse goes out unchanged. The rewritten answer keeps
// its status and other headers and has the content type "application/json".
//
// An answer made with Response::json keeps its value until here and is
// written once, in the asked-for form; one made with Response::json_text is
// parsed again for the indented form; one made with Response::json_written
// (its handler wrote it in the asked-for form) passes unread.
#include "server/http/request.h"
#include "server/http/response.h"

namespace zantrel::web {

class PrettyJSONMiddleware {
 public:
  // The client's choice: false when the query parameter "pretty" is
  // exactly "false". Streamed JSON answers write their own text in the
  // asked-for form.
  static bool pretty_requested(const Request& request);
  // Writes the final body of the inner answer in place.
  static void dispatch(const Request& request, Response& response);
  // The same with the client's choice already known.
  static void finish(Response& response, bool pretty);
};

}  // namespace zantrel::web
