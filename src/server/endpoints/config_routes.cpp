// The settings view (GET /api/config): the live settings, every secret
// masked.
#include "server/endpoints/registry.h"
#include "settings/secrets.h"

namespace zantrel::server {

void register_config_routes(web::RouteTable& routes, const settings::LiveSettings& config) {
  routes.add({.method = "GET",
              .path = "/api/config",
              .name = "get_config",
              .tags = {"System"},
              .handler = [&config](const web::Request&) {
                return web::Response::json(settings::masked_settings(config.copy().tree()));
              }});
}

}  // namespace zantrel::server
