// Region endpoints (GET /api/regions, GET and PUT /api/region) and the model
// switch (PUT /api/models).
#include "recognition/generations/plate_ocr_v16.h"
#include "server/core/model_slots.h"
#include "server/core/settings_values.h"
#include "server/endpoints/registry.h"

namespace zantrel::server {
namespace {

using detail::truthy;

// The region groups every recogniser generation knows, in display order.
const char* const kInternalGroups[] = {"univ", "euplus", "eu", "exussr", "asia", "africa",
                                       "oceania", "na", "korea", "china", "japan"};

// The recogniser's region now, or `fallback` when it reports none.
std::string active_region(const std::shared_ptr<const Recogniser>& ocr, const std::string& fallback) {
  // With no recogniser loaded there is nothing to ask, so the fallback answers; get_region passes
  // the default region as the fallback.
  if (!ocr) return fallback;
  std::string region = ocr->current_region();
  // An empty report also yields the fallback, so the result is empty only when the fallback is.
  return region.empty() ? fallback : region;
}

// Builds three independent members: the fixed group names, the regions the loaded recogniser
// offers (an empty array when none is loaded, never a missing member), and a map from each country
// token of the v16 region table to its region key.
web::Response regions(const ModelSlots& models, const web::Request&) {
  Json answer = Json::object();
  answer["internal_groups"] = Json::array();
  for (const char* group : kInternalGroups) answer["internal_groups"].push_back(group);
  answer["model_regions"] = Json::array();
  if (const auto ocr = models.recogniser())
    for (const std::string& region : ocr->available_regions()) answer["model_regions"].push_back(region);
  answer["country_codes"] = Json::object();
  // Assigning by key means that a token listed twice in REGION_MAPPING keeps the key of its last
  // entry; this table is the v16 one whichever recogniser is loaded.
  for (const ocr::RegionEntry& entry : ocr_v16::REGION_MAPPING)
    answer["country_codes"][std::string(entry.token)] = std::string(entry.key);
  return web::Response::json(std::move(answer));
}

// Reads the default once, so the same value fills both members; with no recogniser, or one
// reporting no region, the two members are equal.
web::Response get_region(const ModelSlots& models, const web::Request&) {
  const std::string default_region = models.default_region();
  Json answer = Json::object();
  answer["default_region"] = default_region;
  answer["active_region"] = active_region(models.recogniser(), default_region);
  return web::Response::json(std::move(answer));
}

web::Response set_region(ModelSlots& models, const web::Request& r) {
  const Json body = r.json_object();
  const auto it = body.find("region");
  // An absent member becomes null so that it meets the same truthy test as an explicit null, and
  // the request is refused with 400 before switch_region runs, leaving the region as it was.
  const Json requested = it == body.end() ? Json(nullptr) : *it;
  if (!truthy(requested)) throw web::HttpError(400, "Missing 'region' field");
  ModelSlots::RegionChange change;
  // One call does the whole change, and only its two refusal exceptions become HTTP errors; any
  // other exception passes through unchanged.
  try {
    change = models.switch_region(display(requested));
  } catch (const RecogniserNotLoaded& e) {
    // Not loaded maps to 503 (worth retrying later), a refused region to 400 (the request itself
    // is wrong); both carry the exception's message.
    throw web::HttpError(503, e.what());
  } catch (const RegionRefused& e) {
    throw web::HttpError(400, e.what());
  }
  Json answer = Json::object();
  answer["success"] = true;
  // Both names come from switch_region's result, not from the request body.
  answer["previous_region"] = change.previous;
  answer["current_region"] = change.current;
  return web::Response::json(std::move(answer));
}

// Same shape as set_region, but either member alone is enough; both values go to switch_models as
// read, null when absent.
web::Response change_models(Administration& admin, const web::Request& r) {
  const Json body = r.json_object();
  auto member = [&](const char* key) {
    const auto it = body.find(key);
    return it == body.end() ? Json(nullptr) : *it;
  };
  const Json detector_model = member("detector_model");
  const Json ocr_model = member("ocr_model");
  // The request is refused only when neither member passes truthy; one given and one absent goes
  // ahead.
  if (!truthy(detector_model) && !truthy(ocr_model))
    throw web::HttpError(400, "Provide 'detector_model' and/or 'ocr_model'");
  Administration::ModelNames names;
  try {
    names = admin.switch_models(detector_model, ocr_model);
  } catch (const ModelSwitchFailed& e) {
    // A failed load is answered as a server fault, 500, carrying the exception's message.
    throw web::HttpError(500, e.what());
  }
  Json answer = Json::object();
  answer["success"] = true;
  // The names in the answer are those switch_models returned, not an echo of the request.
  answer["detector_model"] = names.detector_model;
  answer["ocr_model"] = names.ocr_model;
  return web::Response::json(std::move(answer));
}

}  // namespace

// The handlers capture the services by reference, so models and admin must outlive the route
// table; the GET routes see models only through the const view reading.
void register_region_routes(web::RouteTable& routes, ModelSlots& models, Administration& admin) {
  const ModelSlots& reading = models;
  routes.add({.method = "GET",
              .path = "/api/regions",
              .name = "regions",
              .tags = {"Info"},
              .handler = [&reading](const web::Request& r) { return regions(reading, r); }});
  routes.add({.method = "GET",
              .path = "/api/region",
              .name = "get_region",
              .tags = {"Info"},
              .handler = [&reading](const web::Request& r) { return get_region(reading, r); }});
  // The description, schema and other_answers only feed the API document; set_region reads and
  // checks the body itself, which is why the schema comes from request_body_schema and the
  // not-a-JSON-object answer is listed.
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
              .handler = [&models](const web::Request& r) { return set_region(models, r); }});
  // The schema's required list is empty because the rule is one of two members, which a required
  // list cannot express; it goes in the schema's description, and change_models enforces it.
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
