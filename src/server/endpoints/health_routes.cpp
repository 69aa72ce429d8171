#include "server/endpoints/registry.h"

// Placeholder until this family is written.
namespace zantrel::server {

void register_health_routes(web::RouteTable&, AppScope&) {}
void register_health_check_routes(web::RouteTable&) {}

}  // namespace zantrel::server
