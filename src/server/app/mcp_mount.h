#pragma once
// The MCP endpoint of the application: the mount at /mcp and the session
// manager's start and stop around the serving phase.
//
//   create_app:  _mount_mcp(routes, mcp, recognition, records, log, status)   before the routes
//   start-up:    _mcp_startup(mcp)       last step, after the health monitor
//   shut-down:   _mcp_shutdown(mcp)      first step, before the health monitor stops
//
// The mount builds the MCP bridge's tool server (create_mcp_server, on the
// recognition service, the records, the log and the server's status) and a
// session manager around
// it, stores the manager in mcp.manager, mounts _mcp_asgi at "/mcp" (every
// method, "/mcp", "/mcp/" and below) and logs "MCP endpoint mounted at
// /mcp/"; any failure is logged as "MCP mount skipped: <reason>" at level
// "warning" and nothing is mounted (/mcp answers 404). The start hook
// enters the manager's run context (mcp.running); the stop hook leaves it,
// which ends every MCP session and its stream at once. A failure of either
// hook is thrown to the start-up (which then fails) or the shut-down (which
// ends there).
#include "server/core/recognition_service.h"
#include "server/core/records.h"
#include "server/core/server_log.h"
#include "server/core/server_status.h"
#include "server/core/shared_slot.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/http/routes.h"

namespace zantrel::server {

class McpSessionManager;
class McpSessionContext;

// The application's MCP endpoint: its session manager and running context,
// or none.
struct McpEndpoint {
  SharedSlot<McpSessionManager> manager;
  SharedSlot<McpSessionContext> running;
};

// `mcp` and the services must outlive the route table.
void _mount_mcp(web::RouteTable& routes, McpEndpoint& mcp, Recognition& recognition, const Records& records, ServerLog& log,
                const ServerStatus& status);
// The mounted handler: hands the request, unchanged, to the session manager
// that mcp.manager holds at that moment (404 when there is none).
web::Response _mcp_asgi(McpEndpoint& mcp, const web::Request& request);
void _mcp_startup(McpEndpoint& mcp);
void _mcp_shutdown(McpEndpoint& mcp);

}  // namespace zantrel::server
