#pragma once
// The legacy plate detector za_anpr_detector: a model name of the families
// v10, v11 or v13 in, a DetectorModel out. It fetches the model file through
// the model-file cache and runs it on one za_anpr_d engine.
//
//   zantrel::za_anpr_detector det("v11_small");         // conf 0.7, iou 0.5
//   for (const auto& d : det.detector(bgr)) ...          // d.box (unclamped), d.score, *d.class_id
//
// Every failure is a ValueError with a short text: "V14 models require
// za_anpr_detector_v14 class", "Model access denied" (after a failed download
// followed by ": Model file <name> could not be fetched: " and why), "Model
// initialization failed", "Invalid input", "Processing error" (or the array check's text).
#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/model_api.h"
#include "detection/legacy/legacy_engine.h"

namespace zantrel {

class za_anpr_detector final : public DetectorModel {
 public:
  // Blocks while the model file is fetched or its update is tested.
  explicit za_anpr_detector(const std::string& detector_model_version, double conf_thres = 0.7,
                            double iou_thres = 0.5);

  // Calls on one detector are serialised by its engine.
  std::vector<Detection> detector(const cv::Mat& img) override;
  std::string type_name() const override { return "za_anpr_detector"; }

  // The engine, whose properties hold the thresholds.
  za_anpr_d& engine() { return *engine_; }
  const za_anpr_d& engine() const { return *engine_; }

 private:
  std::unique_ptr<za_anpr_d> engine_;
};

}  // namespace zantrel
