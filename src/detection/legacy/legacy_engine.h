#pragma once
// The legacy detector engine za_anpr_d: one plate-detector model of the
// families v10, v11 or v13 in ONNX Runtime, turning one BGR image into plate
// boxes with scores and class ids.
//
//   zantrel::za_anpr_d engine("/path/model.onnx", 0.7, 0.5, "v11_small");
//   for (const auto& d : engine.detect_objects(bgr)) ...   // d.box, d.score, *d.class_id
//
// Failures are LegacyEngineError (kind "Exception") with an upper-case code
// as the message; the front (legacy_detector.h) turns them into short texts.
#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "pipeline/model_api.h"
#include "detection/backends/tensor.h"
#include "detection/legacy/legacy_decoding.h"

namespace zantrel::ort {
struct Session;
}  // namespace zantrel::ort

namespace zantrel {

// The engine's error kind: the message is one of "INVALID_DATA",
// "MODEL_LOAD_FAILED", "MODEL_DETAILS_FAILED", "INVALID_INPUT_IMAGE",
// "PROCESSING_FAILED".
class LegacyEngineError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "Exception"; }
};

// The content of an ONNX model file, as opposed to the path of one.
struct ModelBytes {
  std::string data;
};
// The model of an engine: the path of an ONNX file (text) or its content.
using ModelPathOrBytes = std::variant<std::string, ModelBytes>;

namespace detection::legacy {
// The argument test of detect_objects and of the front's detector: a
// non-empty array must be height x width x channels of 8-bit unsigned values
// (a single-channel cv::Mat counts as two-dimensional). ValueError otherwise,
// naming the argument. The number of channels beyond that is not tested.
void check_image_array(const cv::Mat& image, const char* argument);
}  // namespace detection::legacy

class za_anpr_d {
 public:
  // Loads the model on the first of CUDA, DirectML and CPU that the runtime
  // offers. An empty version stands for "vxx" (no decoder: no detections).
  // Throws LegacyEngineError "INVALID_DATA" for an empty path or empty bytes,
  // "MODEL_LOAD_FAILED" when the runtime cannot load the model, and
  // "MODEL_DETAILS_FAILED" when its inputs or outputs cannot be read.
  explicit za_anpr_d(const ModelPathOrBytes& model_path_byte, double conf_thres = 0.7, double iou_thres = 0.5,
                     const std::string& version = "vxx");
  ~za_anpr_d();
  za_anpr_d(const za_anpr_d&) = delete;
  za_anpr_d& operator=(const za_anpr_d&) = delete;

  // Plate boxes in pixels of the image (not clamped, not rounded), in the
  // order the decoder lists them. An empty array raises "INVALID_INPUT_IMAGE";
  // an array that is not H x W x C of 8-bit values raises ValueError; any
  // failure while preparing, running or decoding raises "PROCESSING_FAILED"
  // (with the cause nested). The image is not modified.
  //
  // Calls on one engine are serialised: the engine keeps the current image
  // size between preparation and decoding.
  std::vector<Detection> detect_objects(const cv::Mat& image);

  // Thresholds are held as 32-bit floats and read back widened
  // (0.7 reads back as 0.699999988079071). A change applies from the next
  // decoding on.
  double conf_threshold() const { return conf_threshold_.load(); }
  void set_conf_threshold(double value) { conf_threshold_.store(static_cast<float>(value)); }
  double iou_threshold() const { return iou_threshold_.load(); }
  void set_iou_threshold(double value) { iou_threshold_.store(static_cast<float>(value)); }

 private:
  // Empty text on success, else "MODEL_LOAD_FAILED" or "MODEL_DETAILS_FAILED".
  std::string initialize_model(const ModelPathOrBytes& model);
  bool get_input_details();
  bool get_output_details();
  detection::Tensor prepare_input(const cv::Mat& image);
  std::vector<detection::legacy::OutputArray> inference(detection::Tensor& input);
  std::optional<detection::legacy::DecodedBoxes> smart_process_output(
      const std::vector<detection::legacy::OutputArray>& outputs) const;

  std::atomic<float> conf_threshold_;
  std::atomic<float> iou_threshold_;
  std::unique_ptr<ort::Session> session_;  // always there; empty until the model loads
  std::vector<std::string> input_names_;
  std::vector<int64_t> input_shape_;  // -1 for a symbolic dimension
  std::vector<std::string> output_names_;
  int32_t input_height_ = 0;
  int32_t input_width_ = 0;
  int32_t img_height_ = 0;
  int32_t img_width_ = 0;
  std::string version_;
  int32_t default_input_height_ = 640;
  int32_t default_input_width_ = 640;

  std::mutex call_mutex_;  // one detect_objects at a time
};

}  // namespace zantrel
