#pragma once
// The MCP endpoint of the application: the mount at /mcp and the session
// manager's start and stop around the serving phase.
//
//   create_app:  _mount_mcp(routes, ctx)   after the layers are set, before the routes
//   start-up:    _mcp_startup(ctx)       last step, after the health monitor
//   shut-down:   _mcp_shutdown(ctx)      first step, before the health monitor stops
//
// The mount builds the MCP bridge's tool server (create_mcp_server) and a
// session manager around it, stores the manager in ctx.mcp_session_mgr
// (server_context.h), mounts _mcp_asgi at "/mcp" (every method, "/mcp",
// "/mcp/" and below) and logs "MCP endpoint mounted at /mcp/"; any failure
// is logged as "MCP mount skipped: <reason>" at level "warning" and
// nothing is mounted (/mcp answers 404). The start hook enters the
// manager's run context (ctx.mcp_ctx); the stop hook leaves it, which ends
// every MCP session and its stream at once. A failure of either hook is
// thrown to the start-up (which then fails) or the shut-down (which ends
// there).
#include "server/core/server_context.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/http/routes.h"

namespace zantrel::server {

void _mount_mcp(web::RouteTable& routes, ServerContext& ctx);
// The mounted handler: hands the request, unchanged, to the session manager
// that ctx.mcp_session_mgr holds at that moment (404 when there is none).
web::Response _mcp_asgi(ServerContext& ctx, const web::Request& request);
void _mcp_startup(ServerContext& ctx);
void _mcp_shutdown(ServerContext& ctx);

}  // namespace zantrel::server
