#pragma once
// The route families of the REST server. The application registers them in
// this order, which is the matching order of its route table:
//   register_dashboard_routes      GET /, GET /api/images/{filename}
//   register_health_routes         GET /api/health
//   register_region_routes         GET /api/regions, GET+PUT /api/region, PUT /api/models
//   register_recognition_routes    POST /api/anpr[/mmc][/base64|/binary|/url|/batch]
//   register_records_routes        /api/stats*, /api/history*, /api/watchlist*, /api/alerts*
//   register_mmc_routes            GET /api/mmc/status, PUT /api/mmc/backend
//   register_system_routes         GET /api/logs, GET /api/events, GET+PUT /api/threads
//   register_health_check_routes   GET /api/health/check
//   register_config_routes         GET /api/config
//
// Every family serves the server context it is given (state, log, pool,
// admission, monitor, the values of ctx.scope); the context must outlive the
// route table and any server serving it.
#include <utility>

#include "server/core/server_context.h"
#include "server/http/routes.h"

namespace zantrel::server {

void register_dashboard_routes(web::RouteTable& routes, ServerContext& ctx);
void register_health_routes(web::RouteTable& routes, ServerContext& ctx);
void register_region_routes(web::RouteTable& routes, ServerContext& ctx);
// Batches are held to server.batch_megapixels of the live settings.
void register_recognition_routes(web::RouteTable& routes, ServerContext& ctx);
void register_records_routes(web::RouteTable& routes, ServerContext& ctx);
void register_mmc_routes(web::RouteTable& routes, ServerContext& ctx);
void register_system_routes(web::RouteTable& routes, ServerContext& ctx);
void register_health_check_routes(web::RouteTable& routes, ServerContext& ctx);
void register_config_routes(web::RouteTable& routes, ServerContext& ctx);

// All of them, in order.
void register_all_routes(web::RouteTable& routes, ServerContext& ctx);

// A route handler fn(ctx, request) bound to `ctx`.
template <class F>
web::Handler with_context(ServerContext& ctx, F fn) {
  return [&ctx, fn = std::move(fn)](const web::Request& r) { return fn(ctx, r); };
}

// The JSON body of a route whose handler reads the body itself, for the API
// description: adds the object schema `name` (its members, each with a
// title, and the required ones) to the document's components and returns
// the reference to it for Route::request_schema.
Json request_body_schema(web::RouteTable& routes, const std::string& name, Json properties,
                         const std::vector<std::string>& required, const std::string& description = {});

// Answers that several routes give besides 200 and 422, for the API
// description (web::Route::other_answers). Every 503 of the server means
// nothing was done or stored, so the request may be sent again.
namespace answers {

// `own`, then what every route that reads a request body may answer: 413
// for a body over the limit (or a JSON body too costly to parse), 503 with
// Retry-After while the bodies in flight fill the server's budget.
std::vector<web::OtherAnswer> with_body(std::vector<web::OtherAnswer> own);
// 400 of a handler that reads its body as a JSON object itself.
web::OtherAnswer not_a_json_object();
// 400 of a route that takes a multipart form.
web::OtherAnswer form_unparsable();
// 404 and 503 of a route that needs the history store while it is not
// open (before start-up has opened it, or when opening it failed).
web::OtherAnswer no_store(int status);

}  // namespace answers

}  // namespace zantrel::server
