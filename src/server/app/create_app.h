#pragma once
// The REST server application: create_app builds it from a settings tree,
// and its lifespan (startup() before the first request, shutdown() after the
// last) prepares and releases what it serves with.
//
//   auto app = create_app(load_config());          // no folder, store or model touched yet
//   app->startup();                                 // folders, store, models, ready line, monitor, MCP
//   web::Server server(app->routes(), app->server_options(host, port));
//   ...serve...
//   app->shutdown();                                // MCP, monitor, pool, vehicle-attribute client, last line
//
// AppServer (app_server.h) does all of that, with binding and stopping, in
// one call.
//
// create_app makes the application's own services (services.h): the tree
// becomes their settings (services().config), recognition gets a pool
// (services().recognition.start_workers), whose size it reads from there, and
// each route family is given the services it uses. Applications share
// nothing, so several may be built and served in one process.
//
// Threads: create_app, startup() and shutdown() run on the caller's thread,
// before and after serving; nothing here is called by request threads
// except through the routes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/app/mcp_mount.h"
#include "server/core/services.h"
#include "server/http/openapi.h"
#include "server/http/routes.h"
#include "server/http/server.h"
#include "settings/server_config.h"

namespace zantrel::server {

inline constexpr const char* kAppTitle = "Zantrel ANPR Server";
inline constexpr const char* kAppDescription =
    "License Plate Detection and Recognition API with REST, MCP, and Web Dashboard interfaces.";

// A start-up step failed (a folder, the store, a missing settings key, the
// MCP start); the message says which. Nothing of shut-down has run.
class StartupError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class Application {
 public:
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Stops a health monitor still running (a start-up that failed after
  // starting it); the services end when the last thread using them lets go.
  ~Application();

  // Title, description and version for the documentation pages.
  const web::ApiInfo& info() const { return info_; }
  // What the application serves with: its services, and its MCP endpoint.
  Services& services() { return *services_; }
  McpEndpoint& mcp() { return mcp_; }
  // The route table in matching order: the MCP mount first, then the routes.
  web::RouteTable& routes() { return routes_; }
  const web::RouteTable& routes() const { return routes_; }

  // The HTTP server's options for serving on host:port: connection threads
  // and allowed CORS origins from the `server` section as it was at build
  // time, the Host check for that host, the documentation pages.
  web::ServerOptions server_options(const std::string& host, int port) const;

  // Start-up, in order: the configuration folder, its "logs", the store
  // (storage.database, else server_history.db in the configuration folder),
  // its results folder (results_folder.h) with the free-space floor of its
  // disk (checked once, see Records::room_for_pictures), the models and the
  // vehicle-attribute client (a failed load is logged and start-up goes
  // on), the ready line "Server ready on HOST:PORT (threads=N, backend=B)",
  // the health monitor when enabled, the MCP session manager. The first
  // step that fails ends it: StartupError with the reason (later steps do
  // not run). Runs once; a second call does nothing.
  void startup();
  // Shut-down, in order, only after a completed start-up and only once: the
  // MCP session manager, the health monitor (stopped within 5 s), the
  // recognition pool (shut without waiting), the vehicle-attribute client,
  // the last line "Server shutting down". A failing MCP stop ends it there
  // and reaches the caller.
  void shutdown();
  bool started() const { return started_; }

 private:
  friend std::unique_ptr<Application> create_app(std::optional<settings::ServerConfig> config);
  Application() = default;

  web::ApiInfo info_;
  // Before the routes, whose handlers refer to them.
  std::shared_ptr<Services> services_ = std::make_shared<Services>();
  // The health monitor start-up started, if any (it keeps the services
  // alive while it or its thread runs).
  std::shared_ptr<HealthMonitor> health_monitor_;
  McpEndpoint mcp_;
  web::RouteTable routes_;
  // Request threads and the connection, time and body limits of the
  // `server` section; server_options() adds the address, CORS and pages.
  web::ServerOptions serving_;
  std::vector<std::string> cors_origins_;
  bool started_ = false;
  bool stopped_ = false;
  // The results folder of an in-memory store: removed with the application.
  std::optional<std::filesystem::path> temporary_results_;
};

// Builds the application from `config`, or from load_config() when none.
// Numbers outside their row's range (port, threads, connection_threads,
// body_budget_per_client_percent, ipv6_client_prefix, confidence, ...) warn
// and take their default (settings::hold_to_ranges).
// KeyError when the tree has no `server` section; TypeError for a `threads`, `connection_threads` or
// `cors_origins` value of a kind the server cannot use; ValueError /
// TypeError for a limit value (max_connections, max_connections_per_client,
// head_timeout, body_idle_timeout, keep_alive_timeout, body_budget_mb,
// megapixels_in_flight, recognition_queue, recognition_queue_per_client,
// recognition_megapixels_per_client, idle_release,
// mcp_session_expiry, mcp_max_sessions, body_budget_per_client_percent,
// body_min_rate, body_rate_window, max_event_streams,
// max_event_streams_per_client, event_keep_alive, write_timeout,
// json_cost_factor, mcp_max_sessions_per_client,
// mcp_session_evictable_after) the server cannot use.
std::unique_ptr<Application> create_app(std::optional<settings::ServerConfig> config = std::nullopt);

}  // namespace zantrel::server
