#include "server/app/create_app.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <utility>

#include "common/errors.h"
#include "common/user_folders.h"
#include "inference/onnx_runtime.h"
#include "server/app/mcp_mount.h"
#include "server/core/health_monitor.h"
#include "server/core/mmc_engine.h"
#include "server/core/model_loading.h"
#include "server/core/recognition_admission.h"
#include "server/core/recognition_pool.h"
#include "server/core/server_log.h"
#include "server/core/server_state.h"
#include "server/core/settings_values.h"
#include "server/endpoints/registry.h"
#include "server/mcp/streamable_http.h"

namespace zantrel::server {
namespace fs = std::filesystem;

namespace {

// A key of a settings section, or `fallback` when the section or the key
// is absent.
Json value_or(const Json& section, const char* key, Json fallback) {
  if (!section.is_object()) return fallback;
  auto it = section.find(key);
  return it == section.end() ? std::move(fallback) : *it;
}

const Json& section_or_empty(const settings::ServerConfig& config, const char* name) {
  static const Json empty = Json::object();
  const Json& tree = config.tree();
  if (!tree.is_object()) return empty;
  auto it = tree.find(name);
  return it == tree.end() ? empty : *it;
}

int positive_int(const Json& value, const char* name) {
  if (!value.is_number_integer())
    throw TypeError(std::string("server.") + name + " must be an integer, not " + dump_answer_compact(value));
  const int64_t n = value.get<int64_t>();
  if (n < 1) throw ValueError(std::string("server.") + name + " must be at least 1, not " + std::to_string(n));
  if (n > std::numeric_limits<int>::max()) throw ValueError(std::string("server.") + name + " is too large");
  return static_cast<int>(n);
}

std::vector<std::string> origin_list(const Json& value) {
  if (!value.is_array()) throw TypeError("server.cors_origins must be a list of origins");
  std::vector<std::string> out;
  for (const Json& origin : value) {
    if (!origin.is_string())
      throw TypeError("server.cors_origins must be a list of origins, not " + dump_answer_compact(value));
    out.push_back(origin.get<std::string>());
  }
  return out;
}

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
  if (auto monitor = ctx_->health_monitor.exchange(nullptr)) monitor->stop();
}

void Application::startup() {
  if (started_) return;
  ServerContext& ctx = *ctx_;
  const settings::ServerConfig config = ctx.state.config.copy();
  fs::path config_dir;
  step("configuration folder", [&] {
    config_dir = settings::get_config_dir();
    fs::create_directories(config_dir);
  });
  step("logs folder", [&] { fs::create_directory(user_folders::logs()); });
  step("store", [&] {
    const Json& storage = config.at("storage");
    const Json database = value_or(storage, "database", user_folders::history_database().string());
    ctx.state.db.store(std::make_shared<store::ANPRDatabase>(fs::path(database.get<std::string>())));
  });
  step("results folder", [&] {
    const fs::path results = user_folders::results();
    ctx.state.results_dir.set(results);
    fs::create_directory(results);
  });

  // Recognition workers x runtime threads should not exceed the cores. The
  // runtime's pool is sized once per process (at its first session), so a
  // process that already ran models keeps its count.
  try {
    ort::set_intra_op_threads(std::max(1, ort::usable_processors() / std::max(1, ctx.scope.threads.load())));
  } catch (const std::exception&) {
  }

  // A failed load is logged and the server starts without models; requests
  // that need them answer 503 until a reload succeeds.
  try {
    init_models(ctx, config);
  } catch (const std::exception& e) {
    add_log(ctx, "Failed to load models: " + detail::error_message(e), "error");
  }

  step("ready line", [&] {
    const Json& server = config.at("server");
    const Json backend = value_or(section_or_empty(config, "models"), "backend", "cpu");
    add_log(ctx, "Server ready on " + display(server.at("host")) + ":" + display(server.at("port")) +
                " (threads=" + std::to_string(ctx.scope.threads.load()) + ", backend=" + display(backend) +
                ")",
            "success");
  });
  if (ctx.scope.health_enabled) {
    step("health monitor", [&] {
      auto monitor = std::make_shared<HealthMonitor>(ctx_, ctx.scope.health_interval, ctx.scope.health_max_failures);
      ctx.health_monitor.store(monitor);
      monitor->start();
    });
  }
  step("MCP", [&] { _mcp_startup(ctx); });
  started_ = true;
}

void Application::shutdown() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  ServerContext& ctx = *ctx_;
  _mcp_shutdown(ctx);
  if (auto monitor = ctx.health_monitor.load()) monitor->stop();
  if (auto pool = ctx.executor.load()) pool->shutdown(false);
  _release_mmc(ctx);
  add_log(ctx, "Server shutting down", "info");
}

std::unique_ptr<Application> create_app(std::optional<settings::ServerConfig> config) {
  if (!config) config = settings::load_config();
  // A tree made or changed elsewhere (server start's options) is held to
  // the same ranges as a loaded one.
  settings::hold_to_ranges(config->tree(), "");
  std::unique_ptr<Application> app(new Application());
  ServerContext& ctx = *app->ctx_;
  ctx.state.config.replace(std::move(*config));
  const settings::ServerConfig tree = ctx.state.config.copy();

  const Json& server = tree.at("server");
  ctx.scope.threads = positive_int(value_or(server, "threads", 4), "threads");
  const auto setting = [&](const char* key, int fallback) { return positive_int(value_or(server, key, fallback), key); };
  web::ServerOptions& serving = app->serving_;
  serving.connection_threads = setting("connection_threads", 64);
  serving.max_connections = setting("max_connections", 1024);
  serving.max_connections_per_client = setting("max_connections_per_client", 64);
  serving.head_timeout_sec = setting("head_timeout", 10);
  serving.body_idle_timeout_sec = setting("body_idle_timeout", 30);
  serving.keep_alive_timeout_sec = setting("keep_alive_timeout", 5);
  serving.body_budget_bytes = static_cast<std::size_t>(setting("body_budget_mb", 512)) * 1024 * 1024;
  serving.body_budget_per_client_percent = std::min(100, setting("body_budget_per_client_percent", 25));
  serving.body_min_rate = static_cast<std::size_t>(setting("body_min_rate", 1024));
  serving.body_rate_window_sec = setting("body_rate_window", 10);
  serving.max_event_streams = setting("max_event_streams", 256);
  serving.max_event_streams_per_client = setting("max_event_streams_per_client", 64);
  serving.event_keep_alive_sec = setting("event_keep_alive", 15);
  serving.write_timeout_sec = setting("write_timeout", 10);
  ctx.scope.batch_pixels = int64_t{setting("batch_megapixels", 400)} * 1'000'000;
  // Requests waiting for recognitions hold request threads: at most three
  // in four of them, whatever the settings say, so other routes find one.
  ctx.admission.set_limits(
      {.pixels_in_flight = int64_t{setting("megapixels_in_flight", kDefaultMegapixelsInFlight)} * 1'000'000,
       .waiting_requests = std::min(setting("recognition_queue", kDefaultRecognitionQueue),
                                    std::max(1, serving.connection_threads / 4 * 3))});
  ctx.executor.set_idle_release(std::chrono::seconds(setting("idle_release", kDefaultIdleReleaseSec)));
  const McpSessionLimits mcp_limits{.idle_expiry = std::chrono::seconds(setting("mcp_session_expiry", 3600)),
                                    .max_sessions = static_cast<std::size_t>(setting("mcp_max_sessions", 10000))};
  // What a request may cost once read, and the share of MCP sessions.
  serving.json_cost_factor = static_cast<std::size_t>(setting("json_cost_factor", 4));
  McpSessionLimits mcp_limits_shared = mcp_limits;
  mcp_limits_shared.max_sessions_per_client = static_cast<std::size_t>(setting("mcp_max_sessions_per_client", 100));
  mcp_limits_shared.evictable_after = std::chrono::seconds(setting("mcp_session_evictable_after", 10));
  app->cors_origins_ = origin_list(value_or(server, "cors_origins", settings::get_default_config()["server"]["cors_origins"]));
  ctx.executor.store(std::make_shared<RecognitionPool>(ctx.scope.threads.load(), ctx.executor.idle_release()));

  const Json& health = section_or_empty(tree, "health");
  ctx.scope.health_enabled = detail::truthy(value_or(health, "enabled", true));
  ctx.scope.health_interval = value_or(health, "interval", 30);
  ctx.scope.health_max_failures = value_or(health, "max_failures", 3);

  app->info_ = web::ApiInfo{.title = kAppTitle, .description = kAppDescription, .version = _pkg_version, .tags = {}};
  _mount_mcp(app->routes_, ctx);
  if (auto manager = ctx.mcp_session_mgr.load()) manager->set_limits(mcp_limits_shared);
  register_all_routes(app->routes_, ctx);
  return app;
}

}  // namespace zantrel::server
