#include "server/app/create_app.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/user_folders.h"
#include "server/app/mcp_mount.h"
#include "server/app/open_files.h"
#include "server/app/serving_limits.h"
#include "server/core/detection_images.h"
#include "server/core/health_monitor.h"
#include "server/core/vehicle_attributes.h"
#include "server/core/recognition_admission.h"
#include "server/core/recognition_pool.h"
#include "server/core/results_folder.h"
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
  o.fetch_name_servers = services_->admin.environment().url_fetch_name_servers;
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
  if (health_monitor_) health_monitor_->stop();
  // The pictures of an in-memory store go with it.
  if (temporary_results_) {
    std::error_code ec;
    fs::remove_all(*temporary_results_, ec);
  }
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
    services.records.open_store(configured->storage.database_path());
  });
  step("results folder", [&] {
    ResultsFolders folders = services.records.choose_results_folders(configured->storage.database_path());
    if (folders.temporary) temporary_results_ = folders.folder;
    fs::create_directories(folders.folder);
    const fs::path images = folders.folder / "images";
    services.records.set_results(std::move(folders));
    // The free-space floor of its disk, checked once now (a disk already
    // below it is reported at start and in the health answer).
    services.records.set_min_free_disk_mb(configured->storage.min_free_disk_mb);
    services.records.room_for_pictures();
    // Files of detections a server killed midway wrote and never stored.
    if (const std::size_t removed = remove_unplaced_image_files(images))
      add_log(services.log,
              "Removed " + std::to_string(removed) + " image files of detections that were never stored", "info");
  });

  // A failed load is logged and the server starts without models; requests
  // that need them answer 503 until a reload succeeds.
  try {
    services.admin.load_models(*configured);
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
      // The monitor keeps the services alive while it (or its thread) runs.
      health_monitor_ = Services::start_health_monitor(services_, configured->health.interval.get(),
                                                       configured->health.max_failures.get());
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
  if (const auto monitor = std::exchange(health_monitor_, nullptr)) monitor->stop();
  services.recognition.stop_workers(false);
  services.mmc.release();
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
  app->serving_ = serving_options(server, open_file_soft_limit());
  services.recognition.set_limits(admission_limits(server));
  const RecognitionPoolSettings pool = recognition_pool_settings(server);
  services.records.start_export_readers(pool.idle_release);
  const McpSessionLimits mcp_limits = mcp_session_limits(server);
  app->cors_origins_ = server.cors_origins.get();
  services.recognition.start_workers(pool.workers, pool.idle_release);

  app->info_ = web::ApiInfo{.title = kAppTitle, .description = kAppDescription, .version = _pkg_version, .tags = {}};
  _mount_mcp(app->routes_, app->mcp_, services.recognition, services.records, services.log, services.status());
  if (auto manager = app->mcp_.manager.load()) manager->set_limits(mcp_limits);
  register_all_routes(app->routes_, services);
  return app;
}

}  // namespace zantrel::server
