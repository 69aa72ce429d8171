/*
 * Wires an MCP session manager into the application. The mount stores it in mcp.manager and routes
 * /mcp to _mcp_asgi, and start-up and shut-down enter and leave its run context through
 * mcp.running. Handlers load the slot on each request, so an empty slot gives 404 or a zero cost.
 */
#include "server/app/mcp_mount.h"

#include <exception>
#include <memory>
#include <string>

#include "common/errors.h"
#include "server/core/server_log.h"
#include "server/mcp/streamable_http.h"
#include "server/mcp/tool_server.h"

namespace zantrel::server {

void _mount_mcp(web::RouteTable& routes, McpEndpoint& mcp, Recognition& recognition, const Records& records, ServerLog& log,
                const ServerStatus& status) {
  try {
    // A build without MCP, or a null tool server, returns with no route and no log line.
    if (!MCP_AVAILABLE) return;
    std::shared_ptr<mcp::Server> server = create_mcp_server(ToolServices{recognition, records, log, status});
    if (!server) return;
    mcp.manager.store(std::make_shared<McpSessionManager>(std::move(server)));
    routes.mount(
        "/mcp", [&mcp](const web::Request& request) { return _mcp_asgi(mcp, request); },
        [&mcp](const web::Request& request) {
          const std::shared_ptr<McpSessionManager> manager = mcp.manager.load();
          return manager ? manager->work_cost(request) : std::size_t{0};
        });
    add_log(log, "MCP endpoint mounted at /mcp/", "info");
  } catch (const std::exception& e) {
    add_log(log, std::string("MCP mount skipped: ") + e.what(), "warning");
  }
}

web::Response _mcp_asgi(McpEndpoint& mcp, const web::Request& request) {
  const std::shared_ptr<McpSessionManager> manager = mcp.manager.load();
  if (!manager) throw web::HttpError(404);
  return manager->handle_request(request);
}

void _mcp_startup(McpEndpoint& mcp) {
  const std::shared_ptr<McpSessionManager> manager = mcp.manager.load();
  if (!manager) return;
  std::shared_ptr<McpSessionContext> running = manager->run();
  mcp.running.store(running);
  running->enter();
}

void _mcp_shutdown(McpEndpoint& mcp) {
  // Does nothing when start-up never stored a context.
  if (const std::shared_ptr<McpSessionContext> running = mcp.running.load()) running->exit();
}

}  // namespace zantrel::server
