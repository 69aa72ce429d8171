#include "server/app/mcp_mount.h"

#include <exception>
#include <memory>
#include <string>

#include "common/errors.h"
#include "server/core/server_log.h"
#include "server/mcp/streamable_http.h"
#include "server/mcp/tool_server.h"

namespace zantrel::server {

void _mount_mcp(web::RouteTable& routes, ServerContext& ctx) {
  try {
    if (!MCP_AVAILABLE) return;
    std::shared_ptr<mcp::Server> server = create_mcp_server(ctx);
    if (!server) return;
    ctx.mcp_session_mgr.store(std::make_shared<McpSessionManager>(std::move(server)));
    routes.mount("/mcp", [&ctx](const web::Request& request) { return _mcp_asgi(ctx, request); });
    add_log(ctx, "MCP endpoint mounted at /mcp/", "info");
  } catch (const std::exception& e) {
    add_log(ctx, std::string("MCP mount skipped: ") + e.what(), "warning");
  }
}

web::Response _mcp_asgi(ServerContext& ctx, const web::Request& request) {
  const std::shared_ptr<McpSessionManager> manager = ctx.mcp_session_mgr.load();
  if (!manager) throw web::HttpError(404);
  return manager->handle_request(request);
}

void _mcp_startup(ServerContext& ctx) {
  const std::shared_ptr<McpSessionManager> manager = ctx.mcp_session_mgr.load();
  if (!manager) return;
  std::shared_ptr<McpSessionContext> running = manager->run();
  ctx.mcp_ctx.store(running);
  running->enter();
}

void _mcp_shutdown(ServerContext& ctx) {
  if (const std::shared_ptr<McpSessionContext> running = ctx.mcp_ctx.load()) running->exit();
}

}  // namespace zantrel::server
