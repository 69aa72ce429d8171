#include "server/endpoints/registry.h"

namespace zantrel::server {

void register_all_routes(web::RouteTable& routes, AppScope& app) {
  register_dashboard_routes(routes);
  register_health_routes(routes, app);
  register_region_routes(routes);
  register_recognition_routes(routes);
  register_records_routes(routes);
  register_mmc_routes(routes);
  register_system_routes(routes, app);
  register_health_check_routes(routes);
  register_config_routes(routes);
}

}  // namespace zantrel::server
