// Vehicle-attribute status (GET /api/mmc/status) and back-end switch
// (PUT /api/mmc/backend).
#include <mutex>

#include "common/errors.h"
#include "common/unicode.h"
#include "server/core/mmc_engine.h"
#include "server/core/administration.h"
#include "server/core/server_log.h"
#include "server/core/settings_values.h"
#include "server/endpoints/registry.h"
#include "vehicle_attributes/local/mmc_local.h"
#include "settings/writes.h"

namespace zantrel::server {
namespace {

constexpr const char* kUsage = "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection.";

// limit - calls, or 0 when that is not positive (or either is no number).
Json remaining(const Json& calls, const Json& limit) {
  if (!calls.is_number() || !limit.is_number()) return 0;
  if (calls.is_number_float() || limit.is_number_float()) {
    const double left = limit.get<double>() - calls.get<double>();
    return left > 0 ? Json(left) : Json(0);
  }
  const int64_t left = limit.get<int64_t>() - calls.get<int64_t>();
  return left > 0 ? left : 0;
}

web::Response mmc_status(VehicleAttributes& mmc, const web::Request&) {
  const std::shared_ptr<VehicleAttributeClient> client = mmc.client.load();
  const std::string backend = mmc.backend.get();
  Json answer = Json::object();
  answer["available"] = client != nullptr;
  answer["backend"] = backend;
  answer["usage"] = kUsage;

  if (backend == "local") {
    const auto* local = dynamic_cast<const za_anpr_mmc_local*>(client.get());
    answer["local_server_url"] = local ? local->server_url : std::string();
    answer["local_model"] = "qwen3-vl-2b";
    return web::Response::json(std::move(answer));
  }

  _query_mmc_usage(mmc);  // refreshes the figures; sends nothing without a cloud client and account
  const bool exhausted = mmc.quota.exhausted();
  const MmcQuota::Figures figures = mmc.quota.figures();
  answer["quota_exhausted"] = exhausted;
  answer["mmc_calls_today"] = figures.calls_today;
  answer["mmc_daily_limit"] = figures.daily_limit;
  answer["mmc_remaining"] = remaining(figures.calls_today, figures.daily_limit);
  if (exhausted) answer["message"] = "MMC daily quota exhausted. Quota resets daily.";
  return web::Response::json(std::move(answer));
}

web::Response set_mmc_backend(Administration& admin, const web::Request& r) {
  const Json body = r.json_object();
  const auto it = body.find("backend");
  const std::string backend = it == body.end() ? std::string() : unicode_lower(display(*it));
  if (backend != "cloud" && backend != "local") throw web::HttpError(400, "backend must be 'cloud' or 'local'");

  // One switch at a time; never in the middle of a model reload.
  std::lock_guard lock(admin.admin_mutex);
  admin.config.update([&](settings::ServerConfig& config) { settings::set_mmc_backend(config, backend); });

  const MmcCredentials& account = admin.environment.service_account;
  admin.mmc.user_id.set(account.username.value_or(""));
  admin.mmc.signature.set(account.signature.value_or(""));
  const settings::ServerConfig config = admin.config.copy();
  _init_mmc(admin.mmc, config, account);

  const bool available = admin.mmc.client.has_value();
  if (available) {
    // Back to the file the settings came from (a server started with
    // --config keeps its own file); a tree built in memory goes to the
    // default file.
    std::optional<std::filesystem::path> file;
    if (!config.loaded_from().empty()) file = config.loaded_from();
    try {
      settings::save_config(config, file);
    } catch (const std::exception& e) {
      add_log(admin.log, std::string("Could not save the settings: ") + e.what(), "warning");
    }
  }

  Json answer = Json::object();
  answer["success"] = available;
  std::string now = admin.mmc.backend.get();
  answer["backend"] = now.empty() ? backend : now;
  answer["available"] = available;
  return web::Response::json(std::move(answer));
}

}  // namespace

void register_mmc_routes(web::RouteTable& routes, Administration& admin) {
  routes.add({.method = "GET", .path = "/api/mmc/status", .name = "mmc_status", .tags = {"MMC"}, .handler = [&mmc = admin.mmc](const web::Request& r) { return mmc_status(mmc, r); }});
  routes.add({.method = "PUT",
              .path = "/api/mmc/backend",
              .name = "set_mmc_backend",
              .tags = {"MMC"},
              .description = "Switch the MMC backend at runtime (cloud <-> local).\n\n"
                             "The current backend is released first (for the local backend this frees the "
                             "on-device model's GPU memory), then the new one is loaded; when it is ready the "
                             "choice is saved to server_config.yaml.\n\n"
                             "Example:\n\n"
                             "    curl -X PUT http://127.0.0.1:8000/api/mmc/backend \\\n"
                             "         -H 'Content-Type: application/json' -d '{\"backend\": \"local\"}'",
              .request_schema = request_body_schema(
                  routes, "MmcBackendChange", {{"backend", {{"type", "string"}, {"enum", Json::array({"cloud", "local"})}}}},
                  {"backend"}),
              .other_answers = answers::with_body(
                  {answers::not_a_json_object(), {400, "backend is neither 'cloud' nor 'local'."}}),
              .handler = [&admin](const web::Request& r) { return set_mmc_backend(admin, r); }});
}

}  // namespace zantrel::server
