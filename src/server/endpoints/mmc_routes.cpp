// Vehicle-attribute status (GET /api/mmc/status) and back-end switch
// (PUT /api/mmc/backend).
#include "common/errors.h"
#include "common/unicode.h"
#include "server/core/administration.h"
#include "server/core/settings_values.h"
#include "server/core/vehicle_attributes.h"
#include "server/endpoints/registry.h"

namespace zantrel::server {
namespace {

constexpr const char* kUsage = "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection.";

// limit - calls, or 0 when that is not positive (or either is no number).
Json remaining(const Json& calls, const Json& limit) {
  // Each value is checked separately, so a missing figure or a text figure yields 0 rather than
  // throwing.
  if (!calls.is_number() || !limit.is_number()) return 0;
  // Double arithmetic is used as soon as either value is fractional. For example, calls 3.5 and
  // limit 10 give 6.5.
  if (calls.is_number_float() || limit.is_number_float()) {
    const double left = limit.get<double>() - calls.get<double>();
    return left > 0 ? Json(left) : Json(0);
  }
  // Integer arithmetic is used when both values are whole numbers. For example, calls 120 and
  // limit 100 give -20, which is answered as 0.
  const int64_t left = limit.get<int64_t>() - calls.get<int64_t>();
  return left > 0 ? left : 0;
}

web::Response mmc_status(VehicleAttributes& mmc, const web::Request&) {
  const VehicleAttributes::Status status = mmc.status();
  Json answer = Json::object();
  answer["available"] = status.available;
  answer["backend"] = status.backend;
  answer["usage"] = kUsage;
  // The call figures only mean something for the cloud backend, so the local branch returns before
  // they are added.
  if (status.local) {
    answer["local_server_url"] = status.local_server_url;
    answer["local_model"] = "qwen3-vl-2b";
    return web::Response::json(std::move(answer));
  }
  answer["quota_exhausted"] = status.quota_exhausted;
  answer["mmc_calls_today"] = status.figures.calls_today;
  answer["mmc_daily_limit"] = status.figures.daily_limit;
  // Computed here from the two figures just set, rather than read from the status.
  answer["mmc_remaining"] = remaining(status.figures.calls_today, status.figures.daily_limit);
  // The message key appears only when the quota is exhausted; otherwise clients see no message
  // field.
  if (status.quota_exhausted) answer["message"] = "MMC daily quota exhausted. Quota resets daily.";
  return web::Response::json(std::move(answer));
}

web::Response set_mmc_backend(Administration& admin, const web::Request& r) {
  const Json body = r.json_object();
  const auto it = body.find("backend");
  // A missing key becomes the empty string. That fails the check below and gives the same 400 as
  // an unknown value. The value is lowercased, so casing does not matter.
  const std::string backend = it == body.end() ? std::string() : unicode_lower(display(*it));
  if (backend != "cloud" && backend != "local") throw web::HttpError(400, "backend must be 'cloud' or 'local'");
  const Administration::BackendSwitch done = admin.switch_vehicle_backend(backend);
  Json answer = Json::object();
  // Success mirrors whether the new backend ended up available. A switch that did not come up is
  // still a 200 answer, with success false.
  answer["success"] = done.available;
  answer["backend"] = done.backend;
  answer["available"] = done.available;
  return web::Response::json(std::move(answer));
}

}  // namespace

// Both handlers capture mmc and admin by reference, so those objects must outlive the route table.
void register_mmc_routes(web::RouteTable& routes, VehicleAttributes& mmc, Administration& admin) {
  routes.add({.method = "GET",
              .path = "/api/mmc/status",
              .name = "mmc_status",
              .tags = {"MMC"},
              .handler = [&mmc](const web::Request& r) { return mmc_status(mmc, r); }});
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
