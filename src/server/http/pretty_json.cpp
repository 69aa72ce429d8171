#include "server/http/pretty_json.h"

#include "common/errors.h"

namespace zantrel::web {

bool PrettyJSONMiddleware::pretty_requested(const Request& request) { return request.query("pretty") != "false"; }

void PrettyJSONMiddleware::dispatch(const Request& request, Response& response) {
  finish(response, pretty_requested(request));
}

void PrettyJSONMiddleware::finish(Response& response, bool pretty) {
  // A shared body, and JSON its handler wrote, were made in the asked-for
  // form (PrettyJSONMiddleware::pretty_requested).
  if (response.is_stream() || response.shared_body || response.json_in_form) return;
  if (response.json_body) {
    // The layer's own JSON answers: written once, in the asked-for form.
    response.body = pretty ? dump_pretty(*response.json_body) : dump_answer_compact(*response.json_body);
    response.json_body.reset();
    response.content_type = "application/json";
    return;
  }
  if (!pretty || response.content_type.rfind("application/json", 0) != 0) return;
  try {
    response.body = dump_pretty(parse_json(response.body));
    response.content_type = "application/json";
  } catch (const ValueError&) {
    // Not JSON after all: it goes out as the handler wrote it.
  }
}

}  // namespace zantrel::web
