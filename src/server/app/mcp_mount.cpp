#include "server/app/mcp_mount.h"

namespace zantrel::server {

// No MCP bridge in this build: nothing to mount, start or stop.
void _mount_mcp(web::RouteTable&) {}
void _mcp_startup() {}
void _mcp_shutdown() {}

}  // namespace zantrel::server
