#pragma once
// The pipeline's own steps behind its entries (pipeline/pipeline.h), apart
// for its tests.
#include <opencv2/core.hpp>

#include <exception>
#include <string>

#include "common/json.h"
#include "pipeline/model_api.h"

namespace zantrel {

namespace pipeline_detail {

// The run itself, on a BGR array.
Json run_pipeline(DetectorModel* detector, OcrModel* recogniser, const cv::Mat& image,
                  VehicleAttributeClient* mmc);

// Adds the client's vehicle attributes to `results` (the plate records) and
// its answer-level keys to `output` (after the plate records are done with,
// so `results` may be output["results"]). Never throws: a failure becomes
// output["mmc_error"].
void enrich_mmc(VehicleAttributeClient& client, const cv::Mat& image, Json& results, Json& output);

// True when the recogniser's type name contains "v14" in any case: such
// recognisers read all crops of an image in one call.
bool is_v14_ocr(const OcrModel& recogniser);

// "Kind: message" for a caught failure; RuntimeError shows its message alone.
std::string describe_error(const std::exception& e);

}  // namespace pipeline_detail
}  // namespace zantrel
