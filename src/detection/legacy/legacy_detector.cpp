/*
 * Builds a legacy engine from a named model and wraps its detection for callers. The constructor
 * refuses v14 names, fetches the file and builds the engine, and it drops the cached file when the
 * engine rejects it. detector() checks the image and turns any engine failure into a ValueError.
 */
#include "detection/legacy/legacy_detector.h"

#include <exception>

#include "common/errors.h"
#include "models/anpr_models.h"

namespace zantrel {

za_anpr_detector::za_anpr_detector(const std::string& detector_model_version, double conf_thres, double iou_thres) {
  // The thresholds are rounded to float here, so the engine receives values already in its own
  // precision.
  const float conf = static_cast<float>(conf_thres);
  const float iou = static_cast<float>(iou_thres);
  if (detector_model_version.starts_with("v14_"))
    throw ValueError("V14 models require za_anpr_detector_v14 class");

  std::string path;
  try {
    path = models::download_anpr_detector_model(detector_model_version);
  } catch (const models::ModelNotFetched& e) {
    std::throw_with_nested(ValueError("Model access denied: " + e.cause()));
  } catch (const ValueError&) {
    std::throw_with_nested(ValueError("Model access denied"));
  }

  bool built = false;
  try {
    engine_ = std::make_unique<za_anpr_d>(path, static_cast<double>(conf), static_cast<double>(iou),
                                          detector_model_version);
    built = true;
  } catch (const LegacyEngineError& e) {
    // The cached model could not be loaded: fetched again next time.
    models::discard_cached_file(path, e.what());
  } catch (const std::exception&) {
  }
  // A rejected model and any other failure both end here, outside the handlers, so no cause is
  // nested.
  if (!built) throw ValueError("Model initialization failed");
}

std::vector<Detection> za_anpr_detector::detector(const cv::Mat& img) {
  if (img.empty()) throw ValueError("Invalid input");
  detection::legacy::check_image_array(img, "img");
  bool failed = false;
  try {
    return engine_->detect_objects(img);
  } catch (const std::exception&) {
    failed = true;
  }
  // Raised outside the handler so the engine's error is not attached.
  if (failed) throw ValueError("Processing error");
  return {};
}

}  // namespace zantrel
