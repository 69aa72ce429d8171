#pragma once
// Internal to the route layer: the request pipeline of server.h without the
// socket (Host check, CORS, body limit, route matching, validation, handler,
// faults, pretty-printing). The server feeds it requests it has read.
#include <string_view>

#include "common/line_rate_limit.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/http/routes.h"
#include "server/http/server_options.h"

namespace zantrel::web {

// How the server reads a body for a route: raw bytes, or parsed as a form
// (only for routes that declare form fields or files).
enum class BodyMode { raw, form };

class Dispatcher {
 public:
  Dispatcher(RouteTable routes, ServerOptions options);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  BodyMode body_mode(std::string_view method, std::string_view path) const;
  // What making the request's answer costs, told from its method, path
  // (and what its route's Route::work_cost, or its mount's, tells of it)
  // before anything runs: more than 0 for a costly one (a route with
  // Route::work_cost, Route::answer_cost or Route::costly, the last two
  // costing 1 without the first), which takes its share of the costly
  // request threads by it (request_pool.h: until it has run, when its
  // client is charged what it did); 0 for a small one, and for a
  // request refused before its route runs. Cheap: asked on the event loop.
  std::size_t work_cost(Request& request) const;
  // The whole pipeline; never throws. When the handler asked for an
  // address to be fetched apart (Request::fetched), the answer is empty
  // and the request awaits its fetch (RequestMessage::awaits_fetch): the
  // server fetches, then hands the request here again.
  Response handle(Request& request) const noexcept;
  const ServerOptions& options() const { return options_; }
  // The bound host and port, once known (for the default origins).
  void set_bound(int port);

  // Parameter conversion shared with the tests: a query/path/form text to
  // the declared type, or a validation_error entry at `loc`.
  static bool convert_text(std::string_view text, ParamType type, const Json& loc, Json& value,
                           Json& error);

 private:
  struct Match;
  Response pipeline(Request& request) const;
  Response with_cors(Request& request) const;
  Response route(Request& request) const;
  Response call_route(const Route& route, Request& request,
                      const std::vector<std::pair<std::string, std::string>>& captures) const;
  bool origin_allowed(std::string_view origin, const Request& request) const;
  bool host_allowed(std::string_view host_header) const;

  RouteTable table_;
  ServerOptions options_;
  std::vector<std::string> origins_;
  bool any_origin_ = false;
  bool host_check_ = false;
  std::vector<std::string> allowed_hosts_;
  // Handler failures a client can cause request after request: their
  // standard error lines are limited in rate.
  mutable LineRateLimit handler_failures_;
};

}  // namespace zantrel::web
