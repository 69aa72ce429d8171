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
// Each family is given exactly the services its handlers use; a handler
// reads the request, calls the service, and writes the answer (no lock,
// rollback, environment or settings file of its own). The services must
// outlive the route table and any server serving it. register_all_routes
// hands them out from the services of one server.
#include <utility>

#include "net/url_guard.h"
#include "server/core/administration.h"
#include "server/core/recognition_service.h"
#include "server/core/records.h"
#include "server/core/request_counters.h"
#include "server/core/server_log.h"
#include "server/core/server_status.h"
#include "server/core/services.h"
#include "server/http/routes.h"
#include "settings/live_settings.h"

namespace zantrel::server {

// The results folder's saved images.
void register_dashboard_routes(web::RouteTable& routes, const Records& records);
// The server's status (read only: figures, models, vehicle attributes,
// settings, environment, the health monitor's report).
void register_health_routes(web::RouteTable& routes, const ServerStatus& status);
// The models and their region (a region switch logs its own line); the
// model switch is the administration's.
void register_region_routes(web::RouteTable& routes, ModelSlots& models, Administration& admin);
// Pictures through the recognition service (which counts and logs failed
// requests: account_failure, and holds a batch to its pixel budget); URLs
// fetched under the policy read at start.
void register_recognition_routes(web::RouteTable& routes, Recognition& recognition,
                                 const net::FetchPolicy& url_fetch);
// The records (history, watchlist, alerts); the counters for the statistics.
void register_records_routes(web::RouteTable& routes, Records& records, const RequestCounters& counters);
// The client's status; the back-end switch is the administration's.
void register_mmc_routes(web::RouteTable& routes, VehicleAttributes& mmc, Administration& admin);
// The log ring and live events; the recognition workers (resized by the
// recognition service) and their count in the settings.
void register_system_routes(web::RouteTable& routes, ServerLog& log, Recognition& recognition,
                            const settings::LiveSettings& config);
void register_health_check_routes(web::RouteTable& routes, const ServerStatus& status);
void register_config_routes(web::RouteTable& routes, const settings::LiveSettings& config);

// All of them, in order, each with its own services from `services`.
void register_all_routes(web::RouteTable& routes, Services& services);

// A route handler fn(services..., request) bound to the services it uses.
template <class F, class... S>
web::Handler bind_services(F fn, S&... services) {
  return [fn = std::move(fn), &services...](const web::Request& r) { return fn(services..., r); };
}

// The JSON body of a route whose handler reads the body itself, for the API
// description: adds the object schema `name` (its members, each with a
// title, and the required ones) to the document's components and returns
// the reference to it for Route::request_schema.
Json request_body_schema(web::RouteTable& routes, const std::string& name, Json properties,
                         const std::vector<std::string>& required, const std::string& description = {});

// Answers that several routes give besides 200 and 422, for the API
// description (web::Route::other_answers). Every 503 of the server means
// nothing was done or stored, so the request may be sent again (a change of
// many rows refused while the store is busy keeps the steps it made).
namespace answers {

// `own`, then what every route that reads a request body may answer: 413
// for a body over the limit (or a JSON body too costly to parse), 503 with
// Retry-After while the bodies in flight fill the server's budget, and 503
// without for a body larger than its client's share of that budget.
std::vector<web::OtherAnswer> with_body(std::vector<web::OtherAnswer> own);
// 400 of a handler that reads its body as a JSON object itself.
web::OtherAnswer not_a_json_object();
// 400 of a route that takes a multipart form.
web::OtherAnswer form_unparsable();
// 404 and 503 of a route that needs the history store while it is not
// open (before start-up has opened it, or when opening it failed).
web::OtherAnswer no_store(int status);
// 503 with Retry-After of a route whose answer takes room in the body
// budget before it is made (Route::answer_cost, the handler's own charge
// from the rows it read, or an export's pages).
web::OtherAnswer answers_waiting();
// 503 without Retry-After of a route whose rows carry watchlist marks,
// when the marks alone would take more than one client may hold
// (answer_room.h).
web::OtherAnswer marks_beyond_share();
// 503 with Retry-After of a route that reads or writes the history store,
// while another program holds the store's file past the store's 5 s wait
// (a backup, a sqlite3 shell); `change`: a change of many rows, which
// keeps the steps it made.
web::OtherAnswer store_busy(bool change = false);

}  // namespace answers

}  // namespace zantrel::server
