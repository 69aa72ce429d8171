#pragma once
// The recognition pipeline: a detector, a recogniser and an optional
// vehicle-attribute client applied to one image.
//
// Every entry returns the result record
//   {"results": [{"ocr", "ocr_conf", "ltrb", "ltrb_conf", mmc_ keys...}...],
//    "ltrb_proc_sec", "ocr_proc_sec", answer-level mmc_ keys, "mmc_error"}
// with keys in that order.
//
// Entries take the detector and the recogniser as pointers; either may be
// null, but not both ("First arg must be a detector or OCR model"). A
// recogniser alone reads the whole image as one plate; a detector alone
// reports boxes without text.
#include <opencv2/core.hpp>

#include <string>

#include "common/json.h"
#include "pipeline/model_api.h"
#include "imaging/picture.h"

namespace zantrel {

// An image array (H x W x 3 bytes, BGR). The array is used as it is, never copied.
Json zantrel_anpr_from_cv2(DetectorModel* detector, OcrModel* recogniser, const cv::Mat& image,
                           VehicleAttributeClient* mmc = nullptr);

// A decoded picture of any mode: converted to RGB, then to a BGR array.
Json zantrel_anpr_from_pil(DetectorModel* detector, OcrModel* recogniser, const imaging::Picture& picture,
                           VehicleAttributeClient* mmc = nullptr);

// An image file: decoded, converted to RGB, then to a BGR array. Any failure
// to read it gives ValueError "Failed to load image".
Json zantrel_anpr_from_image_file(DetectorModel* detector, OcrModel* recogniser, const std::string& path,
                                  VehicleAttributeClient* mmc = nullptr);

// Convenience forms for the common call shapes.
inline Json zantrel_anpr_from_cv2(DetectorModel& d, OcrModel& r, const cv::Mat& image,
                                  VehicleAttributeClient* mmc = nullptr) {
  return zantrel_anpr_from_cv2(&d, &r, image, mmc);
}
inline Json zantrel_anpr_from_image_file(DetectorModel& d, OcrModel& r, const std::string& path,
                                         VehicleAttributeClient* mmc = nullptr) {
  return zantrel_anpr_from_image_file(&d, &r, path, mmc);
}

namespace pipeline_detail {

// The run itself, on a BGR array.
Json run_pipeline(DetectorModel* detector, OcrModel* recogniser, const cv::Mat& image,
                  VehicleAttributeClient* mmc);

// Adds the client's vehicle attributes to `results` (the plate records) and
// its answer-level keys to `output`. Never throws: a failure becomes
// output["mmc_error"].
void enrich_mmc(VehicleAttributeClient& client, const cv::Mat& image, Json& results, Json& output);

// True when the recogniser's type name contains "v14" in any case: such
// recognisers read all crops of an image in one call.
bool is_v14_ocr(const OcrModel& recogniser);

// "Kind: message" for a caught failure; RuntimeError shows its message alone.
std::string describe_error(const std::exception& e);

}  // namespace pipeline_detail
}  // namespace zantrel
