#include "server/app/mcp_mount.h"

#include <exception>
#include <memory>
#include <string>

#include "common/errors.h"
#include "server/core/server_log.h"
#include "server/core/server_state.h"
#include "server/mcp/streamable_http.h"
#include "server/mcp/tool_server.h"

namespace zantrel::server {

void _mount_mcp(web::RouteTable& routes) {
  try {
    if (!MCP_AVAILABLE) return;
    std::shared_ptr<mcp::Server> server = create_mcp_server();
    if (!server) return;
    _mcp_session_mgr.store(std::make_shared<McpSessionManager>(std::move(server)));
    routes.mount("/mcp", _mcp_asgi);
    add_log("MCP endpoint mounted at /mcp/", "info");
  } catch (const std::exception& e) {
    add_log(std::string("MCP mount skipped: ") + e.what(), "warning");
  }
}

web::Response _mcp_asgi(const web::Request& request) {
  const std::shared_ptr<McpSessionManager> manager = _mcp_session_mgr.load();
  if (!manager) throw web::HttpError(404);
  return manager->handle_request(request);
}

void _mcp_startup() {
  const std::shared_ptr<McpSessionManager> manager = _mcp_session_mgr.load();
  if (!manager) return;
  std::shared_ptr<McpSessionContext> ctx = manager->run();
  _mcp_ctx.store(ctx);
  ctx->enter();
}

void _mcp_shutdown() {
  if (const std::shared_ptr<McpSessionContext> ctx = _mcp_ctx.load()) ctx->exit();
}

}  // namespace zantrel::server
