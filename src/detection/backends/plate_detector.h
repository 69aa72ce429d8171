#pragma once
// The common design of the generation-14 and generation-16 plate detectors:
// construction and model loading, `detector`, image preparation and box
// decoding, the ONNX Runtime back ends and the console lines. A Generation
// record holds every point in which the generations differ; each generation
// derives its base class and one class per back end from PlateDetector.
#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/model_api.h"
#include "detection/backends/tensor.h"

namespace zantrel::ort {
struct Session;
struct SessionConfig;
}  // namespace zantrel::ort

namespace zantrel::detection {

using OptText = std::optional<std::string>;

struct Generation {
  const char* tag;              // "v14" / "v16": name prefix and class names
  const char* console_prefix;   // "[DETECTOR] " / "[DETECTOR-V16] "
  const char* title;            // first factory line
  const char* load_error;       // "Model load failed (dv14)"
  bool has_size;                // model names carry a size (pico, micro, ...)
  bool has_480p;                // "480p" gives a 480 x 480 input
  bool auto_fp16_on_cuda;       // precision "auto" gives fp16 on cuda as well as trt
  bool fp16_disables_optimisation;  // fp16 sessions run with every graph optimisation off
  bool normalise;               // mean/std standardisation of the input
  bool raise_score;             // scores raised by 0.1 (capped at 1.0) before the threshold
  std::vector<std::string> catalogue;            // accepted model names, without prefix
  std::string (*download)(const std::string&);   // model file name -> local path
};

// Parts of a model name ("v14_pico_320p_fp32" -> pico, 320p, fp32). The
// size is empty for generations without one.
struct ModelNameParts {
  std::string size, resolution, precision;
};

// The ZANTREL_VERBOSE level as an integer; a text that is not one gives 0.
int verbose_level();
// One green console line with the generation's prefix.
void print_detector(const Generation& gen, const std::string& message);

// The name without the generation's prefix when it is in the catalogue.
bool is_accepted_model_name(const Generation& gen, const std::string& name);
ModelNameParts parse_model_string(const Generation& gen, const std::string& name);
// File name asked of the download entry point: size_resolution_precision, or
// for "trt" size_resolution_trt_<fp8|fp16> (other precisions become fp16).
// An absent part is written "None"; generations without size leave it out.
std::string model_filename(const Generation& gen, const OptText& size, const OptText& resolution,
                           const std::string& backend, const std::string& precision);
// Input edge from the resolution: "320p" -> 320, "480p" -> 480 where the
// generation has it, anything else -> 640.
int input_size_for(const Generation& gen, const OptText& resolution);
// Precision after resolving "auto" for the back end.
std::string resolve_precision(const Generation& gen, const std::string& backend, const OptText& precision);

// The factory's steps before a class is chosen: checks the name against the
// catalogue (ValueError "Invalid model: <name>"), splits it, resolves the
// back end and, when verbose, prints the six introduction lines.
struct FactoryPlan {
  ModelNameParts parts;
  std::string backend;  // "cpu", "cuda", "dml", "trt" or "trt_onnx"
};
FactoryPlan plan_factory(const Generation& gen, const std::string& model_name, const std::string& backend,
                         double conf_thres, double iou_thres);

// Back-end classes of the ONNX Runtime family (their session settings:
// detection/backends/onnx_backend.h).
enum class OnnxBackend { Cpu, Cuda, Dml };

class PlateDetector : public DetectorModel {
 public:
  ~PlateDetector() override;

  // Plate boxes of an H x W x 3 BGR array in its pixel space. An empty
  // array gives no boxes. Safe to call from several threads at once on an
  // ONNX Runtime back end (no per-call state is kept in the object).
  // Throws RuntimeError "Detector not initialized" before the model loaded,
  // TypeError for a model without the expected input or output, and the
  // runtime's own Ort::Exception (a std::exception) when a run fails.
  std::vector<Detection> detector(const cv::Mat& image) final;

 protected:
  // Steps up to the model file name; the most-derived class calls load()
  // at the end of its constructor, once its back end can be reached.
  PlateDetector(const Generation& gen, const OptText& size, const OptText& resolution, const OptText& backend,
                const OptText& precision, double conf_thres, double iou_thres);
  void load() { _download_and_load_model(model_filename_); }

  virtual void _download_and_load_model(const std::string& file_name);
  virtual void _initialize_backend() = 0;
  // The network input, in arrays the calling thread keeps from picture to
  // picture (valid until its next call).
  virtual const Tensor& _preprocess(const cv::Mat& image) const;
  virtual Tensor _run_inference(const Tensor& input) = 0;
  virtual std::vector<Detection> _postprocess(const Tensor& output, std::pair<int, int> height_width) const;

  // The ONNX Runtime back ends' two operations.
  void initialize_onnx_session(OnnxBackend backend);
  Tensor run_onnx_session(const Tensor& input) const;

  const Generation& generation() const { return gen_; }
  const std::string& model_data() const { return model_data_; }
  int input_height() const { return input_height_; }
  int input_width() const { return input_width_; }

 private:
  const Generation& gen_;
  std::unique_ptr<ort::Session> session_;  // absent until an ONNX Runtime back end creates it
  std::string backend_;
  std::string precision_;
  OptText resolution_;
  int input_height_ = 640;
  int input_width_ = 640;
  float conf_thres_ = 0.25f;
  float iou_thres_ = 0.5f;
  std::string model_data_;
  bool initialized_ = false;
  int verbose_ = 0;
  std::string model_filename_;
};

}  // namespace zantrel::detection
