/*
 * Turns a recognition result into the JSON answer of the recognition routes and registers the
 * OpenAPI schemas that describe it. _build_response reads each plate record's ocr, ocr_conf, ltrb
 * and ltrb_conf keys plus any vehicle-attribute keys, and copies the run's meta keys into an
 * ANPRResponse. _error_response builds the failed record, carrying only the error and a timestamp.
 * to_json then serialises either kind, dropping null optional fields when exclude_none is set.
 * add_recognition_schemas adds DetectionResult and ANPRResponse to the table, which is what the
 * reference from anpr_response_ref points at.
 */
#include "server/endpoints/recognition_schemas.h"

#include "common/errors.h"
#include "common/text_format.h"
#include "common/timestamps.h"

namespace zantrel::server {
namespace {

// Only fields that are null are skipped, and only with exclude_none. A false or zero value is
// always written.
void put(Json& out, const char* key, const Json& value, bool exclude_none) {
  if (value.is_null() && exclude_none) return;
  out[key] = value;
}

// The function-local static gives absent keys a null that outlives the call, so returning a
// reference stays valid.
const Json& field(const Json& record, const char* key) {
  static const Json none;
  return record.contains(key) ? record[key] : none;
}

// Throws missing_key both for an absent key and for a record that is not an object. Either way the
// whole response fails to build.
const Json& required_field(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) throw missing_key(key);
  return record[key];
}

Json nullable(Json schema) { return Json{{"anyOf", Json::array({std::move(schema), Json{{"type", "null"}}})}}; }

Json titled(Json schema, const char* title) {
  schema["title"] = title;
  return schema;
}

}  // namespace

Json DetectionResult::to_json(bool exclude_none) const {
  Json j = Json::object();
  put(j, "plate_text", plate_text, exclude_none);
  put(j, "confidence", confidence, exclude_none);
  put(j, "bbox", bbox, exclude_none);
  put(j, "detection_confidence", detection_confidence, exclude_none);
  // A vehicle-attribute key the plate lacks reads as null here. It is omitted under exclude_none
  // and written as null otherwise.
  for (const char* key : kPlateMmcFields) put(j, key, field(mmc, key), exclude_none);
  return j;
}

Json ANPRResponse::to_json(bool exclude_none) const {
  Json j = Json::object();
  j["success"] = success;
  // detection_id is optional; without one it behaves like any other null field.
  put(j, "detection_id", detection_id ? Json(*detection_id) : Json(nullptr), exclude_none);
  j["timestamp"] = timestamp;
  Json plates = Json::array();
  for (const auto& r : results) plates.push_back(r.to_json(exclude_none));
  j["results"] = std::move(plates);
  j["processing_sec"] = processing_sec;
  j["detector_sec"] = detector_sec;
  j["ocr_sec"] = ocr_sec;
  for (const char* key : kMmcMetaKeys) put(j, key, field(mmc, key), exclude_none);
  put(j, "error", error ? Json(*error) : Json(nullptr), exclude_none);
  return j;
}

ANPRResponse _build_response(const ProcessImageResult& result) {
  ANPRResponse out;
  out.success = true;
  out.detection_id = result.detection_id;
  for (const auto& record : result.results) {
    DetectionResult plate;
    // Any plate record missing one of these four keys throws, so one malformed record fails the
    // whole result, not just that plate.
    plate.plate_text = required_field(record, "ocr");
    plate.confidence = required_field(record, "ocr_conf");
    plate.bbox = required_field(record, "ltrb");
    plate.detection_confidence = required_field(record, "ltrb_conf");
    // Only the keys the record actually has are copied, so attributes that were never computed
    // stay absent rather than null.
    for (const char* key : kPlateMmcFields)
      if (record.contains(key)) plate.mmc[key] = record[key];
    out.results.push_back(std::move(plate));
  }
  out.timestamp = iso_now();
  // Rounds to three places with ties going to the even digit. For example, an exact 0.0625 becomes
  // 0.062.
  out.processing_sec = round_half_even(result.processing_sec, 3);
  out.detector_sec = round_half_even(result.detector_sec, 3);
  out.ocr_sec = round_half_even(result.ocr_sec, 3);
  for (const char* key : kMmcMetaKeys)
    if (result.mmc_meta.contains(key)) out.mmc[key] = result.mmc_meta[key];
  return out;
}

// The result list is left empty, and the time fields are left at the struct's own defaults.
ANPRResponse _error_response(const std::string& error) {
  ANPRResponse out;
  out.success = false;
  out.timestamp = iso_now();
  out.error = error;
  return out;
}

web::JsonBody base64_image_request() {
  return web::JsonBody{.schema_name = "Base64ImageRequest",
                       .fields = {web::BodyField{.name = "image", .type = web::ParamType::string, .required = true},
                                  web::BodyField{.name = "region", .type = web::ParamType::string, .required = false}}};
}

Json anpr_response_ref() { return Json{{"$ref", "#/components/schemas/ANPRResponse"}}; }

void add_recognition_schemas(web::RouteTable& routes) {
  const Json text = Json{{"type", "string"}}, number = Json{{"type", "number"}}, integer = Json{{"type", "integer"}};

  Json plate_props = Json::object();
  plate_props["plate_text"] = titled(text, "Plate Text");
  plate_props["confidence"] = titled(number, "Confidence");
  plate_props["bbox"] = titled(Json{{"type", "array"}, {"items", integer}}, "Bbox");
  plate_props["detection_confidence"] = titled(integer, "Detection Confidence");
  for (const char* key : kPlateMmcFields) {
    const std::string name = key;
    // Keys ending in "_conf" are typed as numbers and all others as text. A key that is exactly
    // "_conf" fails the length test and is typed as text.
    const bool conf = name.size() > 5 && name.compare(name.size() - 5, 5, "_conf") == 0;
    plate_props[name] = nullable(conf ? number : text);
  }
  routes.add_schema("DetectionResult",
                    Json{{"properties", plate_props},
                         {"type", "object"},
                         {"required", Json::array({"plate_text", "confidence", "bbox", "detection_confidence"})},
                         {"title", "DetectionResult"}});

  Json props = Json::object();
  props["success"] = titled(Json{{"type", "boolean"}}, "Success");
  props["detection_id"] = nullable(integer);
  props["timestamp"] = titled(text, "Timestamp");
  // Refers to DetectionResult by name, so that schema is added first, just above.
  props["results"] = titled(Json{{"type", "array"}, {"items", {{"$ref", "#/components/schemas/DetectionResult"}}}},
                            "Results");
  props["processing_sec"] = titled(number, "Processing Sec");
  props["detector_sec"] = titled(number, "Detector Sec");
  props["ocr_sec"] = titled(number, "Ocr Sec");
  // The vehicle-attribute meta fields are nullable and left out of "required", matching to_json,
  // which may omit them.
  props["mmc_model_sec"] = nullable(number);
  props["mmc_request_sec"] = nullable(number);
  props["mmc_daily_limit"] = nullable(integer);
  props["mmc_calls_today"] = nullable(integer);
  props["mmc_request_id"] = nullable(text);
  props["mmc_error"] = nullable(text);
  props["error"] = nullable(text);
  routes.add_schema("ANPRResponse", Json{{"properties", props},
                                         {"type", "object"},
                                         {"required", Json::array({"success", "timestamp", "results", "processing_sec",
                                                                   "detector_sec", "ocr_sec"})},
                                         {"title", "ANPRResponse"}});
}

}  // namespace zantrel::server
