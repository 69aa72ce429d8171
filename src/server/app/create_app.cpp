#include "server/app/create_app.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "common/errors.h"
#include "common/user_folders.h"
#include "server/app/mcp_mount.h"
#include "server/app/open_files.h"
#include "server/core/detection_images.h"
#include "server/core/health_monitor.h"
#include "server/core/mmc_engine.h"
#include "server/core/model_loading.h"
#include "server/core/recognition_admission.h"
#include "server/core/recognition_pool.h"
#include "server/core/server_log.h"
#include "server/core/settings_values.h"
#include "server/endpoints/registry.h"
#include "server/mcp/streamable_http.h"
#include "settings/defaults.h"
#include "settings/settings.h"

namespace zantrel::server {
namespace fs = std::filesystem;

namespace {

// Runs one start-up step; its failure ends start-up with the reason.
template <class F>
void step(const char* what, F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (const Error& e) {
    throw StartupError(std::string("Server start-up failed (") + what + "): " + error_text(e));
  } catch (const std::exception& e) {
    throw StartupError(std::string("Server start-up failed (") + what + "): " + e.what());
  }
}

}  // namespace

web::ServerOptions Application::server_options(const std::string& host, int port) const {
  web::ServerOptions o = serving_;
  o.host = host;
  o.port = port;
  std::vector<std::string> origins;
  if (std::find(cors_origins_.begin(), cors_origins_.end(), "*") != cors_origins_.end()) {
    origins = {"*"};
  } else {
    // The server's own origin ("http://HOST:PORT", none for a wildcard
    // address), then the configured ones.
    for (auto& origin : web::default_allowed_origins(host, port))
      if (!origin.ends_with(":*")) origins.push_back(std::move(origin));
    origins.insert(origins.end(), cors_origins_.begin(), cors_origins_.end());
  }
  o.cors.allow_origins = std::move(origins);
  o.docs = true;
  o.api = info_;
  return o;
}

Application::~Application() {
  if (auto monitor = services_->admin.health_monitor.exchange(nullptr)) monitor->stop();
}

void Application::startup() {
  if (started_) return;
  Services& services = *services_;
  const std::shared_ptr<const settings::Settings> configured = services.config.settings();
  fs::path config_dir;
  step("configuration folder", [&] {
    config_dir = settings::get_config_dir();
    fs::create_directories(config_dir);
  });
  step("logs folder", [&] { fs::create_directory(user_folders::logs()); });
  step("store", [&] {
    configured->storage.require();
    services.records.db.store(std::make_shared<store::ANPRDatabase>(configured->storage.database_path()));
  });
  step("results folder", [&] {
    const fs::path results = user_folders::results();
    services.records.results_dir.set(results);
    fs::create_directory(results);
    // Files of detections a server killed midway wrote and never stored.
    if (const std::size_t removed = remove_unplaced_image_files(results / "images"))
      add_log(services.log,
              "Removed " + std::to_string(removed) + " image files of detections that were never stored", "info");
  });

  // A failed load is logged and the server starts without models; requests
  // that need them answer 503 until a reload succeeds.
  try {
    init_models(services.admin, *configured);
  } catch (const std::exception& e) {
    add_log(services.log, "Failed to load models: " + detail::error_message(e), "error");
  }

  step("ready line", [&] {
    configured->server.require();
    add_log(services.log,
            "Server ready on " + configured->server.host.get() + ":" + std::to_string(configured->server.port.get()) +
                " (threads=" + std::to_string(services.config.settings()->server.threads.get()) +
                ", backend=" + configured->models.backend.value_or(settings::defaults::models::backend()) + ")",
            "success");
  });
  if (configured->health.enabled) {
    step("health monitor", [&] {
      // The monitor's thread keeps the services alive while it runs.
      const std::shared_ptr<Administration> admin(services_, &services.admin);
      auto monitor = std::make_shared<HealthMonitor>(admin, configured->health.interval.get(),
                                                     configured->health.max_failures.get());
      services.admin.health_monitor.store(monitor);
      monitor->start();
    });
  }
  step("MCP", [&] { _mcp_startup(mcp_); });
  started_ = true;
}

void Application::shutdown() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  Services& services = *services_;
  _mcp_shutdown(mcp_);
  if (auto monitor = services.admin.health_monitor.load()) monitor->stop();
  if (auto pool = services.recognition.executor.load()) pool->shutdown(false);
  _release_mmc(services.mmc);
  add_log(services.log, "Server shutting down", "info");
}

std::unique_ptr<Application> create_app(std::optional<settings::ServerConfig> config) {
  if (!config) config = settings::load_config();
  // A tree made or changed elsewhere (server start's options) is held to
  // the same ranges as a loaded one.
  settings::hold_to_ranges(config->tree(), "");
  std::unique_ptr<Application> app(new Application());
  Services& services = *app->services_;
  services.config.replace(std::move(*config));
  const std::shared_ptr<const settings::Settings> configured = services.config.settings();

  const settings::ServerSettings& server = configured->server;
  server.require();
  web::ServerOptions& serving = app->serving_;
  serving.connection_threads = server.connection_threads.get();
  // The connection and stream caps left at their defaults follow the
  // descriptors the process may open (open_files.h).
  const uint64_t open_files = open_file_soft_limit();
  serving.max_connections = server.max_connections.get() == settings::defaults::server::max_connections()
                                ? connections_for(open_files)
                                : server.max_connections.get();
  serving.max_connections_per_client = server.max_connections_per_client.get();
  serving.head_timeout_sec = server.head_timeout.get();
  serving.body_idle_timeout_sec = server.body_idle_timeout.get();
  serving.keep_alive_timeout_sec = server.keep_alive_timeout.get();
  serving.body_budget_bytes = static_cast<std::size_t>(server.body_budget_mb.get()) * 1024 * 1024;
  serving.body_budget_per_client_percent = std::min(100, server.body_budget_per_client_percent.get());
  serving.body_min_rate = static_cast<std::size_t>(server.body_min_rate.get());
  serving.body_rate_window_sec = server.body_rate_window.get();
  serving.max_event_streams = server.max_event_streams.get() == settings::defaults::server::max_event_streams()
                                  ? event_streams_for(open_files)
                                  : server.max_event_streams.get();
  serving.max_event_streams_per_client = server.max_event_streams_per_client.get();
  serving.event_keep_alive_sec = server.event_keep_alive.get();
  serving.write_timeout_sec = server.write_timeout.get();
  serving.ipv6_client_prefix = server.ipv6_client_prefix.get();
  // A request waiting for its recognitions lends its request thread
  // (common/lent_thread.h), so the queues' bounds need not leave threads
  // for the other routes.
  services.recognition.admission.set_limits({.pixels_in_flight = int64_t{server.megapixels_in_flight.get()} * 1'000'000,
                            .queued_pictures = server.recognition_queue.get(),
                            .client_pictures = server.recognition_queue_per_client.get(),
                            .client_pixels = int64_t{server.recognition_megapixels_per_client.get()} * 1'000'000});
  services.recognition.executor.set_idle_release(std::chrono::seconds(server.idle_release.get()));
  services.records.set_idle_release(std::chrono::seconds(server.idle_release.get()));
  const McpSessionLimits mcp_limits{.idle_expiry = std::chrono::seconds(server.mcp_session_expiry.get()),
                                    .max_sessions = static_cast<std::size_t>(server.mcp_max_sessions.get())};
  // What a request may cost once read, and the share of MCP sessions.
  serving.json_cost_factor = static_cast<std::size_t>(server.json_cost_factor.get());
  McpSessionLimits mcp_limits_shared = mcp_limits;
  mcp_limits_shared.max_sessions_per_client = static_cast<std::size_t>(server.mcp_max_sessions_per_client.get());
  mcp_limits_shared.evictable_after = std::chrono::seconds(server.mcp_session_evictable_after.get());
  app->cors_origins_ = server.cors_origins.get();
  services.recognition.executor.store(
      std::make_shared<RecognitionPool>(server.threads.get(), services.recognition.executor.idle_release()));

  app->info_ = web::ApiInfo{.title = kAppTitle, .description = kAppDescription, .version = _pkg_version, .tags = {}};
  _mount_mcp(app->routes_, app->mcp_, services.recognition, services.admin, services.log);
  if (auto manager = app->mcp_.manager.load()) manager->set_limits(mcp_limits_shared);
  register_all_routes(app->routes_, services);
  return app;
}

}  // namespace zantrel::server
