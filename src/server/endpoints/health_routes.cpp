// GET /api/health: who this server is and how it is doing (server control
// recognises a server of this system by its server_id), and GET
// /api/health/check: the health monitor's report, or a reduced one when no
// monitor runs. Both only read; every state field is read once.
#include <algorithm>
#include <string>

#include "common/clock.h"
#include "common/text_format.h"
#include "common/user_folders.h"
#include "common/version.h"
#include "server/core/server_status.h"
#include "server/endpoints/registry.h"
#include "settings/defaults.h"
#include "settings/server_config.h"
#include "settings/settings.h"

namespace zantrel::server {
namespace {

// Daily limit less calls made, never below 0 (0 while the figures are
// unknown or not numbers).
Json remaining_calls(const Json& calls, const Json& limit) {
  if (calls.is_number_integer() && limit.is_number_integer())
    return std::max<int64_t>(0, limit.get<int64_t>() - calls.get<int64_t>());
  if (calls.is_number() && limit.is_number()) {
    const double left = limit.get<double>() - calls.get<double>();
    return left <= 0 ? Json(0) : Json(left);
  }
  return 0;
}

// The settings values the answer shows, from one reading of the settings.
struct SettingsView {
  Json host, port, db_path, detector_version, ocr_version, backend_requested, threads;
};

SettingsView read_settings(const ServerStatus& status) {
  const std::shared_ptr<const settings::Settings> s = status.settings();
  return SettingsView{.host = s->server.host.value_or(settings::defaults::server::host()),
                      .port = s->server.port.value_or(settings::defaults::server::port()),
                      .db_path = s->storage.database_path().string(),
                      .detector_version = s->models.detector_version.get(),
                      .ocr_version = s->models.ocr_version.get(),
                      .backend_requested = s->models.backend.value_or(settings::defaults::models::backend()),
                      .threads = s->server.threads.get()};
}

Json health_payload(const ServerStatus& status, bool detailed) {
  const StartEnvironment& env = status.environment();
  SettingsView settings = read_settings(status);
  const MmcQuota::Figures figures = status.quota_figures();

  Json out = Json::object();
  out["server_id"] = "zantrel-anpr";
  out["status"] = "ok";
  out["version"] = _pkg_version;
  out["sdk_version"] = package_version();
  out["models_loaded"] = status.detector_loaded();
  out["uptime"] = uptime_seconds(status.start_time());
  out["host"] = std::move(settings.host);
  out["port"] = std::move(settings.port);
  out["config_dir"] = env.config_dir;
  out["db_path"] = std::move(settings.db_path);
  out["images_saved"] = status.images_saved();
  out["started_by"] = env.started_by.value_or("unknown");
  out["detector_version"] = std::move(settings.detector_version);
  out["ocr_version"] = std::move(settings.ocr_version);
  out["backend_requested"] = std::move(settings.backend_requested);
  // The generation-14 and -16 detectors the server loads keep their back
  // end to themselves.
  out["backend_active"] = nullptr;
  out["region"] = status.region();
  out["requests_served"] = status.recognised();
  out["errors"] = status.failed();
  out["threads"] = std::move(settings.threads);
  out["mmc_available"] = status.vehicle_attributes_available();
  out["mmc_quota_exhausted"] = status.quota_exhausted();
  out["mmc_calls_today"] = figures.calls_today;
  out["mmc_daily_limit"] = figures.daily_limit;
  out["mmc_remaining"] = remaining_calls(figures.calls_today, figures.daily_limit);
  if (detailed) {
    if (const auto report = status.health_check()) out["health_check"] = report->to_json();
  }
  return out;
}

Json reduced_report(const ServerStatus& status) {
  const bool loaded = status.detector_loaded();
  return Json{{"healthy", loaded}, {"model_loaded", loaded}, {"uptime", uptime_seconds(status.start_time())}};
}

}  // namespace

void register_health_routes(web::RouteTable& routes, const ServerStatus& status) {
  routes.add({.method = "GET",
              .path = "/api/health",
              .name = "health",
              .tags = {"Health"},
              .params = {web::query("detailed", web::ParamType::boolean, false)},
              .handler = [status](const web::Request& r) {
                return web::Response::json(health_payload(status, r.boolean("detailed").value_or(false)));
              }});
}

void register_health_check_routes(web::RouteTable& routes, const ServerStatus& status) {
  routes.add({.method = "GET",
              .path = "/api/health/check",
              .name = "health_check",
              .tags = {"Health"},
              .handler = [status](const web::Request&) {
                if (const auto report = status.health_check()) return web::Response::json(report->to_json());
                return web::Response::json(reduced_report(status));
              }});
}

}  // namespace zantrel::server
