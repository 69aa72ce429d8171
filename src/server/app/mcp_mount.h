#pragma once
// The MCP endpoint of the application: the mount at /mcp and the session
// manager's start and stop around the serving phase.
//
//   create_app:  _mount_mcp(routes)   after the layers are set, before the routes
//   start-up:    _mcp_startup()       last step, after the health monitor
//   shut-down:   _mcp_shutdown()      first step, before the health monitor stops
//
// Until the MCP bridge is built in, the mount adds nothing (/mcp answers
// 404) and both hooks do nothing. The bridge fills these three in: the
// mount stores its session manager in _mcp_session_mgr (server_state.h),
// adds routes.mount("/mcp", handler) and logs "MCP endpoint mounted at
// /mcp/", or logs "MCP mount skipped: <reason>" at level "warning" and
// mounts nothing; the start hook enters the manager's run context
// (_mcp_ctx) and the stop hook leaves it. A failure of either hook is
// thrown to the start-up (which then fails) or the shut-down (which ends
// there).
#include "server/http/routes.h"

namespace zantrel::server {

void _mount_mcp(web::RouteTable& routes);
void _mcp_startup();
void _mcp_shutdown();

}  // namespace zantrel::server
