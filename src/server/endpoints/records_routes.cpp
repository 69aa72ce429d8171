#include "server/endpoints/registry.h"

// Placeholder until this family is written.
namespace zantrel::server {

void register_records_routes(web::RouteTable&) {}

}  // namespace zantrel::server
