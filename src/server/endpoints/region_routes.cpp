// Region endpoints (GET /api/regions, GET and PUT /api/region) and the model
// switch (PUT /api/models).
#include <mutex>

#include "recognition/generations/plate_ocr_v16.h"
#include "server/core/model_loading.h"
#include "server/core/server_log.h"
#include "server/core/server_context.h"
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

web::Response regions(ServerContext& ctx, const web::Request&) {
  Json answer = Json::object();
  answer["internal_groups"] = Json::array();
  for (const char* group : kInternalGroups) answer["internal_groups"].push_back(group);
  answer["model_regions"] = Json::array();
  if (const auto ocr = ctx.state.ocr.load())
    for (const std::string& region : ocr->available_regions()) answer["model_regions"].push_back(region);
  answer["country_codes"] = Json::object();
  for (const ocr::RegionEntry& entry : ocr_v16::REGION_MAPPING)
    answer["country_codes"][std::string(entry.token)] = std::string(entry.key);
  return web::Response::json(std::move(answer));
}

web::Response get_region(ServerContext& ctx, const web::Request&) {
  const std::string default_region = ctx.state.default_region.get();
  Json answer = Json::object();
  answer["default_region"] = default_region;
  answer["active_region"] = active_region(ctx.state.ocr.load(), default_region);
  return web::Response::json(std::move(answer));
}

web::Response set_region(ServerContext& ctx, const web::Request& r) {
  const Json body = r.json_object();
  const auto it = body.find("region");
  const Json requested = it == body.end() ? Json(nullptr) : *it;
  if (!truthy(requested)) throw web::HttpError(400, "Missing 'region' field");
  const std::shared_ptr<Recogniser> ocr = ctx.state.ocr.load();
  if (!ocr) throw web::HttpError(503, "OCR model not loaded");

  const std::string previous = ctx.state.default_region.get();
  const std::string region = region_for_lookup(display(requested));
  try {
    std::lock_guard lock(ctx.ocr_cache_lock);
    ocr->set_region(region);
  } catch (const std::exception& e) {
    throw web::HttpError(400, "Failed to set region '" + region + "': " + e.what());
  }
  const std::string current = active_region(ocr, region);
  ctx.state.default_region.set(current);
  add_log(ctx, "Default region changed: " + previous + " -> " + current, "success");

  Json answer = Json::object();
  answer["success"] = true;
  answer["previous_region"] = previous;
  answer["current_region"] = current;
  return web::Response::json(std::move(answer));
}

web::Response change_models(ServerContext& ctx, const web::Request& r) {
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
  std::lock_guard admin(ctx.admin_mutex);

  const settings::ModelNamesChange names = ctx.state.config.update(
      [&](settings::ServerConfig& config) { return settings::set_model_names(config, detector_model, ocr_model); });
  add_log(ctx,
          "Reloading models: det=" + client_text(display(names.current.detector)) +
              ", ocr=" + client_text(display(names.current.ocr)) + "...",
          "info");

  auto revert_names = [&] {
    ctx.state.config.update(
        [&](settings::ServerConfig& config) { settings::restore_model_names(config, names.previous); });
  };

  // The new models are built beside the ones serving, which keep answering
  // recognitions until both new ones are in place; a load that fails leaves
  // them serving as they were.
  const RequestSnapshot previous = ctx.state.snapshot();
  const std::string previous_region = ctx.state.default_region.get();
  bool loaded = false;
  try {
    loaded = init_models(ctx, *ctx.state.config.settings());
  } catch (const std::exception& e) {
    revert_names();
    throw web::HttpError(500, std::string("Model reload error: ") + e.what());
  }
  if (!loaded) {
    revert_names();
    if (ctx.state.detector.load() != previous.detector) {
      // Both models were in place when a later step (the vehicle-attribute
      // client) failed: the previous ones come back.
      ctx.state.detector.store(previous.detector);
      ctx.state.ocr.store(previous.ocr);
      ctx.state.default_region.set(previous_region);
    }
    throw web::HttpError(500, "Model reload failed -- reverted to previous models");
  }
  // The cache holds the new recogniser only.
  ctx.state.ocr_cache.clear();
  if (const auto ocr = ctx.state.ocr.load()) ctx.state.ocr_cache.put(ctx.state.default_region.get(), ocr);

  const std::shared_ptr<const settings::Settings> configured = ctx.state.config.settings();
  Json answer = Json::object();
  answer["success"] = true;
  answer["detector_model"] = configured->models.detector_model.get();
  answer["ocr_model"] = configured->models.ocr_model.get();
  return web::Response::json(std::move(answer));
}

}  // namespace

void register_region_routes(web::RouteTable& routes, ServerContext& ctx) {
  routes.add({.method = "GET", .path = "/api/regions", .name = "regions", .tags = {"Info"}, .handler = with_context(ctx, regions)});
  routes.add({.method = "GET", .path = "/api/region", .name = "get_region", .tags = {"Info"}, .handler = with_context(ctx, get_region)});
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
              .handler = with_context(ctx, set_region)});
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
              .handler = with_context(ctx, change_models)});
}

}  // namespace zantrel::server
