#pragma once
// Request and response schemas of the recognition routes, and the answer
// record built from the recognition service's result.
//
// A schema's JSON form lists its fields in their declared order. Fields
// without a value are written as null, or left out altogether with
// exclude_none (the single-image routes answer that way; the batch routes
// keep the nulls).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/recognition_service.h"
#include "server/http/routes.h"

namespace zantrel::server {

// The vehicle-attribute fields of one plate, in declared order.
inline constexpr std::array<const char*, 14> kPlateMmcFields = {
    "mmc_make",         "mmc_make_conf",         "mmc_model", "mmc_model_conf", "mmc_color",
    "mmc_color_conf",   "mmc_type",              "mmc_type_conf", "mmc_plate", "mmc_plate_conf",
    "mmc_plate_nation", "mmc_plate_nation_conf", "mmc_vehicle_side", "mmc_vehicle_side_conf"};

// One plate of an answer: plate_text, confidence (recogniser, percent),
// bbox ([left, top, right, bottom] pixels), detection_confidence (detector,
// integer percent), then the fourteen kPlateMmcFields.
struct DetectionResult {
  Json plate_text;
  Json confidence;
  Json bbox;
  Json detection_confidence;
  Json mmc = Json::object();  // kPlateMmcFields that have a value; any other key is ignored

  Json to_json(bool exclude_none = false) const;
};

// The answer for one image: success, detection_id, timestamp, results,
// processing_sec, detector_sec, ocr_sec, the six answer-level
// vehicle-attribute fields (kMmcMetaKeys), error.
struct ANPRResponse {
  bool success = false;
  std::optional<int64_t> detection_id;
  std::string timestamp;
  std::vector<DetectionResult> results;
  double processing_sec = 0;
  double detector_sec = 0;
  double ocr_sec = 0;
  Json mmc = Json::object();  // kMmcMetaKeys that have a value; any other key is ignored
  std::optional<std::string> error;

  // exclude_none false: every field (the dictionary export).
  Json to_json(bool exclude_none = false) const;
};

// The successful answer for a service result: one DetectionResult per plate
// record (its ocr, ocr_conf, ltrb, ltrb_conf and mmc_ fields; KeyError
// naming a missing one of the four), the three times rounded to 3 decimals,
// the vehicle-attribute meta, and the local time now.
ANPRResponse _build_response(const ProcessImageResult& result);

// The failed answer: success false, the local time now, no plates, zero
// times, `error`; every other field empty.
ANPRResponse _error_response(const std::string& error);

// Body models, validated before a handler runs (422 otherwise).
// Base64ImageRequest: image (text, required), region (text or null).
// (WatchlistItem, the watchlist's body, is declared with its route.)
web::JsonBody base64_image_request();

// Adds ANPRResponse and DetectionResult to the table's schemas, for the
// API document; and the reference that routes answering ANPRResponse use.
void add_recognition_schemas(web::RouteTable& routes);
Json anpr_response_ref();

}  // namespace zantrel::server
