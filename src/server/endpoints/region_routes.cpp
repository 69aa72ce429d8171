// Region endpoints (GET /api/regions, GET and PUT /api/region) and the model
// switch (PUT /api/models).
#include <mutex>

#include "recognition/generations/plate_ocr_v16.h"
#include "server/core/model_loading.h"
#include "server/core/server_log.h"
#include "server/core/settings_values.h"
#include "server/endpoints/registry.h"
#include "settings/writes.h"

namespace zantrel::server {
namespace {

using detail::truthy;

// The region groups every recogniser generation knows, in display order.
const char* const kInternalGroups[] = {"univ", "euplus", "eu", "exussr", "asia", "africa",
                                       "oceania", "na", "korea", "china", "japan"};

// The recogniser's region now, or `fallback` when it reports none.
std::string active_region(const std::shared_ptr<Recogniser>& ocr, const std::string& fallback) {
  if (!ocr) return fallback;
  std::string region = ocr->current_region();
  return region.empty() ? fallback : region;
}

web::Response regions(ModelSlots& models, const web::Request&) {
  Json answer = Json::object();
  answer["internal_groups"] = Json::array();
  for (const char* group : kInternalGroups) answer["internal_groups"].push_back(group);
  answer["model_regions"] = Json::array();
  if (const auto ocr = models.ocr.load())
    for (const std::string& region : ocr->available_regions()) answer["model_regions"].push_back(region);
  answer["country_codes"] = Json::object();
  for (const ocr::RegionEntry& entry : ocr_v16::REGION_MAPPING)
    answer["country_codes"][std::string(entry.token)] = std::string(entry.key);
  return web::Response::json(std::move(answer));
}

web::Response get_region(ModelSlots& models, const web::Request&) {
  const std::string default_region = models.default_region.get();
  Json answer = Json::object();
  answer["default_region"] = default_region;
  answer["active_region"] = active_region(models.ocr.load(), default_region);
  return web::Response::json(std::move(answer));
}

web::Response set_region(ModelSlots& models, ServerLog& log, const web::Request& r) {
  const Json body = r.json_object();
  const auto it = body.find("region");
  const Json requested = it == body.end() ? Json(nullptr) : *it;
  if (!truthy(requested)) throw web::HttpError(400, "Missing 'region' field");
  const std::shared_ptr<Recogniser> ocr = models.ocr.load();
  if (!ocr) throw web::HttpError(503, "OCR model not loaded");

  const std::string previous = models.default_region.get();
  const std::string region = region_for_lookup(display(requested));
  try {
    std::lock_guard lock(models.region_switch);
    ocr->set_region(region);
  } catch (const std::exception& e) {
    throw web::HttpError(400, "Failed to set region '" + region + "': " + e.what());
  }
  const std::string current = active_region(ocr, region);
  models.default_region.set(current);
  add_log(log, "Default region changed: " + previous + " -> " + current, "success");

  Json answer = Json::object();
  answer["success"] = true;
  answer["previous_region"] = previous;
  answer["current_region"] = current;
  return web::Response::json(std::move(answer));
}

web::Response change_models(Administration& admin, const web::Request& r) {
  const Json body = r.json_object();
  auto member = [&](const char* key) {
    const auto it = body.find(key);
    return it == body.end() ? Json(nullptr) : *it;
  };
  const Json detector_model = member("detector_model");
  const Json ocr_model = member("ocr_model");
  if (!truthy(detector_model) && !truthy(ocr_model))
    throw web::HttpError(400, "Provide 'detector_model' and/or 'ocr_model'");

  // One reload at a time, never overlapping the health monitor's reload or
  // a back-end switch.
  std::lock_guard lock(admin.admin_mutex);

  const settings::ModelNamesChange names = admin.config.update(
      [&](settings::ServerConfig& config) { return settings::set_model_names(config, detector_model, ocr_model); });
  add_log(admin.log,
          "Reloading models: det=" + client_text(display(names.current.detector)) +
              ", ocr=" + client_text(display(names.current.ocr)) + "...",
          "info");

  auto revert_names = [&] {
    admin.config.update(
        [&](settings::ServerConfig& config) { settings::restore_model_names(config, names.previous); });
  };

  // The new models are built beside the ones serving, which keep answering
  // recognitions until both new ones are in place; a load that fails leaves
  // them serving as they were.
  const LoadedModels previous = admin.models.take();
  const std::string previous_region = admin.models.default_region.get();
  bool loaded = false;
  try {
    loaded = init_models(admin, *admin.config.settings());
  } catch (const std::exception& e) {
    revert_names();
    throw web::HttpError(500, std::string("Model reload error: ") + e.what());
  }
  if (!loaded) {
    revert_names();
    if (admin.models.detector.load() != previous.detector) {
      // Both models were in place when a later step (the vehicle-attribute
      // client) failed: the previous ones come back.
      admin.models.detector.store(previous.detector);
      admin.models.ocr.store(previous.ocr);
      admin.models.default_region.set(previous_region);
    }
    throw web::HttpError(500, "Model reload failed -- reverted to previous models");
  }

  const std::shared_ptr<const settings::Settings> configured = admin.config.settings();
  Json answer = Json::object();
  answer["success"] = true;
  answer["detector_model"] = configured->models.detector_model.get();
  answer["ocr_model"] = configured->models.ocr_model.get();
  return web::Response::json(std::move(answer));
}

}  // namespace

void register_region_routes(web::RouteTable& routes, Administration& admin) {
  ModelSlots& models = admin.models;
  routes.add({.method = "GET", .path = "/api/regions", .name = "regions", .tags = {"Info"}, .handler = [&models](const web::Request& r) { return regions(models, r); }});
  routes.add({.method = "GET", .path = "/api/region", .name = "get_region", .tags = {"Info"}, .handler = [&models](const web::Request& r) { return get_region(models, r); }});
  routes.add({.method = "PUT",
              .path = "/api/region",
              .name = "set_region",
              .tags = {"Info"},
              .description = "Change the server's default OCR region (no restart required).\n"
                             "Uses set_region() on the existing model — instant, no reload.\n\n"
                             "Example:\n\n"
                             "    curl -X PUT http://127.0.0.1:8000/api/region \\\n"
                             "         -H 'Content-Type: application/json' -d '{\"region\": \"korea\"}'",
              .request_schema = request_body_schema(
                  routes, "RegionChange",
                  {{"region",
                    {{"type", "string"},
                     {"description", "A region (eu, na, kr, cn, jp, univ...), a country code or a country name"},
                     {"examples", Json::array({"korea"})}}}},
                  {"region"}),
              .other_answers = answers::with_body(
                  {answers::not_a_json_object(), {400, "No region given, or one the recogniser refuses; the region "
                                                       "stays as it was."},
                   {503, "The recogniser is not loaded; nothing was changed."}}),
              .handler = [&models, &log = admin.log](const web::Request& r) { return set_region(models, log, r); }});
  routes.add({.method = "PUT",
              .path = "/api/models",
              .name = "change_models",
              .tags = {"Info"},
              .description = "Change detector/OCR model at runtime. Reloads models (may take a few seconds).\n\n"
                             "Example:\n\n"
                             "    curl -X PUT http://127.0.0.1:8000/api/models \\\n"
                             "         -H 'Content-Type: application/json' \\\n"
                             "         -d '{\"detector_model\": \"640p_fp32\", \"ocr_model\": \"fp32\"}'",
              .request_schema = request_body_schema(
                  routes, "ModelChange",
                  {{"detector_model", {{"type", "string"}, {"examples", Json::array({"640p_fp32"})}}},
                   {"ocr_model", {{"type", "string"}, {"examples", Json::array({"fp32"})}}}},
                  {}, "At least one of detector_model and ocr_model."),
              .other_answers = answers::with_body(
                  {answers::not_a_json_object(), {400, "Neither detector_model nor ocr_model given."},
                   {500, "The new models could not be loaded; the previous ones go on serving."}}),
              .handler = [&admin](const web::Request& r) { return change_models(admin, r); }});
}

}  // namespace zantrel::server
