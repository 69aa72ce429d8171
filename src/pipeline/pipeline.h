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
// null, but not both. A recogniser alone reads the whole image as one plate;
// a detector alone reports boxes without text. The models and the client
// stay the caller's.
//
// What the entries throw (all derive from zantrel::Error, common/errors.h,
// which derives from std::runtime_error):
//   - TypeError "First arg must be a detector or OCR model" when both models
//     are null, before anything else is done;
//   - ValueError "Image is empty: <width> x <height> pixels" for an image
//     without pixels (an empty cv::Mat or picture);
//   - the file entry: ValueError "Failed to load image <path>: <cause>" when
//     the file cannot be read or decoded (missing, not a picture, too
//     large), e.g. "cannot open image file (No such file or directory)";
//   - whatever the detector or the recogniser throws passes unchanged (the
//     factories' headers list theirs, e.g. RuntimeError for a failed run);
//   - never a failure of the vehicle-attribute client: it becomes the
//     result's "mmc_error" text.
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
// Failures of the conversion pass unchanged.
Json zantrel_anpr_from_pil(DetectorModel* detector, OcrModel* recogniser, const imaging::Picture& picture,
                           VehicleAttributeClient* mmc = nullptr);

// An image file (JPEG, PNG, BMP, TIFF, WebP, GIF, PNM): decoded, converted
// to RGB, then to a BGR array. Any failure to read it gives ValueError
// "Failed to load image <path>: <cause>".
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

}  // namespace zantrel
