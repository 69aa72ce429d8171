#pragma once
// The route table: routes and mounts in matching order.
//
// A route is declared with designated initialisers:
//
//   routes.add({.method = "GET", .path = "/api/history/{detection_id}",
//               .name = "history_detail", .tags = {"Stats"},
//               .params = {path_param("detection_id", ParamType::integer),
//                          query("limit", ParamType::integer, 50)},
//               .handler = [&](const Request& r) { ... }});
//
// Matching: a request goes to the first entry whose path and method match;
// a mount matches its prefix for every method. "{name}" matches one
// non-empty segment of the decoded path; typed path values are checked
// after matching (422). A path that matches only with other methods answers
// 405 with Allow; a path that matches nothing, but would with its trailing
// slash added or removed, answers 307 to that path; else 404.
//
// The table is filled before the server starts and is read-only after.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace zantrel::web {

using Handler = std::function<Response(const Request&)>;

enum class ParamIn { path, query, form, file, files };
enum class ParamType { string, integer, number, boolean };

// A declared parameter. Query values convert leniently: integers as
// parse_int, numbers as parse_float, booleans from true/false, 1/0,
// yes/no, on/off, t/f, y/n (any case). A bad value or
// a missing required one is refused with 422 before the handler runs.
struct Param {
  std::string name{};
  ParamIn in = ParamIn::query;
  ParamType type = ParamType::string;
  bool required = false;
  Json default_value = nullptr;  // the value when absent (null: none)
  std::string description{};
};

// Declaration helpers.
Param query(std::string name, ParamType type, Json default_value = nullptr,
            std::string description = {});
Param required_query(std::string name, ParamType type, std::string description = {});
Param path_param(std::string name, ParamType type = ParamType::string, std::string description = {});
// A text field of a form body; an empty value counts as absent.
Param form_field(std::string name, Json default_value = nullptr, std::string description = {});
// An uploaded file (a form part with a filename), and a list of them.
Param form_file(std::string name, bool required = true, std::string description = {});
Param form_files(std::string name, bool required = true, std::string description = {});

// A field of a JSON body model. Strings must be JSON strings; integers,
// numbers and booleans convert as the framework's lax validation did.
struct BodyField {
  std::string name{};
  ParamType type = ParamType::string;
  bool required = true;
  Json default_value = nullptr;
  std::string description{};
  // For a text: the most characters (Unicode code points) it may hold;
  // longer is a validation fault ("string_too_long"). Unset: no bound.
  std::optional<std::size_t> max_length{};
};

// A JSON body validated before the handler runs (422 when it does not).
// The handler reads it from Request::body_model(); the raw text is released
// once the model is built (body() is then empty), so a large field is held
// once.
struct JsonBody {
  std::string schema_name{};  // its name in the document's components
  std::vector<BodyField> fields{};
  std::string description{};
};

// What a route answers, for the document.
enum class Answer { json, html, other };

// An answer a route gives besides its 200 (and the 422 of its parameters
// and body, which the document adds itself), for the document: the status
// and what it means there. `retry_after`: the answer carries Retry-After,
// the seconds after which the client may send the request again. A route
// may list a status more than once, once per reason.
struct OtherAnswer {
  int status = 0;
  std::string description{};
  bool retry_after = false;
};

struct Route {
  std::string method{};  // "GET", "POST", "PUT", "DELETE", "PATCH"
  std::string path{};    // "/api/history/{detection_id}"
  std::string name{};    // the handler's name: operation id and summary
  std::vector<std::string> tags{};
  std::string summary{};      // default: the name as words ("history_detail" -> "History Detail")
  std::string description{};  // shown under the operation
  std::vector<Param> params{};
  std::optional<JsonBody> body{};
  // The 200 answer's schema in the document ({} when null), e.g.
  // {"$ref": "#/components/schemas/ANPRResponse"} with add_schema.
  Json response_schema = nullptr;
  // The JSON request body's schema in the document, for a handler that
  // reads the body itself (nothing is validated before it runs); `body`
  // takes its place when both are set.
  Json request_schema = nullptr;
  Answer answer = Answer::json;
  bool in_schema = true;  // false: left out of the document
  std::vector<OtherAnswer> other_answers{};
  // What making the answer will take (its values and text), told from the
  // validated request before it is made (for a read of the store: from the
  // store's figures of that read). The engine takes that room from the
  // body budget (at most the client's share of it, and past that share
  // while the budget itself has room) before the handler runs (503 with
  // Retry-After when there is none), and the answer then holds what waits
  // for its client (Request::answer_budget).
  // Unset: the answer is charged once it is made, unless the handler takes
  // the room itself before making it
  // (Request::answer_budget()->reserve_or_refuse).
  // A route that declares it makes answers costly to make: its requests
  // share the costly ones' request threads (Dispatcher::work_cost), so
  // small answers never wait behind them.
  std::function<std::size_t(const Request&)> answer_cost{};
  // The same for a route without answer_cost whose answer is costly all
  // the same (a page of the history, a search or an export, which take
  // their room themselves).
  bool costly = false;
  // What making the answer costs, for its share of the costly request
  // threads (request_pool.h: a client asking little is served ahead of
  // clients asking much), told from the request as sent (its path
  // parameters not yet matched, its query and headers; never the store)
  // before anything runs: it is asked on the event loop, so it must be
  // cheap. In the route layer's one unit (the application's: rows of the
  // store asked for), at least 1. A route that sets it is costly; a costly
  // route without it costs 1 a request. It orders the request before it
  // runs; once the handler has returned, the client is charged what the
  // handler did beyond it (its processor time, request_pool.h).
  std::function<std::size_t(const Request&)> work_cost{};
  Handler handler{};
};

// A sub-handler for every method under a path prefix ("/mcp" matches
// "/mcp" and "/mcp/..."); it gets the request unchanged, with sub_path(),
// and answers as any handler (plainly or streamed).
struct Mount {
  std::string prefix{};
  Handler handler{};
  // What making a request's answer costs (as Route::work_cost), 0 for one
  // that is not costly, told before it runs (Dispatcher::work_cost), from
  // the request as read (sub_path() not yet set), on the event loop: it
  // must be cheap. Unset: none is costly.
  std::function<std::size_t(const Request&)> work_cost{};
};

class RouteTable {
 public:
  // Appends a route. Throws ValueError for a path that does not begin with
  // "/", a "{param}" that is not a whole segment, a path parameter without
  // a matching "{name}", or a route without handler.
  void add(Route route);
  void mount(std::string prefix, Handler handler, std::function<std::size_t(const Request&)> work_cost = {});
  // A schema for the document's components (response models).
  void add_schema(std::string name, Json schema);

  struct Entry {
    std::optional<Route> route;
    std::optional<Mount> mount;
    std::vector<std::string> segments;  // the pattern split at "/"; "{x}" for a parameter
  };
  const std::vector<Entry>& entries() const { return entries_; }
  const std::vector<std::pair<std::string, Json>>& schemas() const { return schemas_; }
  // Puts entries at the front (the documentation routes go first).
  void prepend(std::vector<Route> routes);

 private:
  static Entry make_entry(Route route);
  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, Json>> schemas_;
};

}  // namespace zantrel::web
