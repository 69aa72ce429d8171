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
#include "server/endpoints/app_scope.h"
#include "server/http/routes.h"

namespace zantrel::server {

void register_dashboard_routes(web::RouteTable& routes);
void register_health_routes(web::RouteTable& routes, AppScope& app);
void register_region_routes(web::RouteTable& routes);
// Batches are held to app.batch_pixels (the defaults without a scope).
void register_recognition_routes(web::RouteTable& routes, const AppScope& app);
void register_recognition_routes(web::RouteTable& routes);
void register_records_routes(web::RouteTable& routes);
void register_mmc_routes(web::RouteTable& routes);
void register_system_routes(web::RouteTable& routes, AppScope& app);
void register_health_check_routes(web::RouteTable& routes);
void register_config_routes(web::RouteTable& routes);

// All of them, in order.
void register_all_routes(web::RouteTable& routes, AppScope& app);

// The JSON body of a route whose handler reads the body itself, for the API
// description: adds the object schema `name` (its members, each with a
// title, and the required ones) to the document's components and returns
// the reference to it for Route::request_schema.
Json request_body_schema(web::RouteTable& routes, const std::string& name, Json properties,
                         const std::vector<std::string>& required, const std::string& description = {});

}  // namespace zantrel::server
