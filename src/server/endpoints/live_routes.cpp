#include "server/endpoints/registry.h"

// Placeholder until this family is written.
namespace zantrel::server {

void register_dashboard_routes(web::RouteTable&) {}
void register_region_routes(web::RouteTable&) {}
void register_mmc_routes(web::RouteTable&) {}
void register_system_routes(web::RouteTable&, AppScope&) {}
void register_config_routes(web::RouteTable&) {}

}  // namespace zantrel::server
