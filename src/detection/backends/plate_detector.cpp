/*
 * Holds the steps shared by the generation-14/16 plate detectors, each parameterised by a
 * Generation record. Free functions check and split model names, derive the download file name,
 * input edge and precision, and build the ONNX Runtime session settings. plan_factory runs the
 * name checks and the back-end choice before a class is picked. PlateDetector's constructor fixes
 * the back end, precision, input size and file name; load then downloads and reads the model and
 * initialises the back end, setting initialized_ only when every step succeeds. detector chains
 * _preprocess, _run_inference and _postprocess. The first of these writes into per-thread buffers,
 * so concurrent calls never share input arrays.
 */
#include "detection/backends/plate_detector.h"

#include <algorithm>
#include <cstdlib>

#include "common/ascii.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/kept_memory.h"
#include "common/stopwatch.h"
#include "common/text_format.h"
#include "detection/backends/backend_choice.h"
#include "detection/backends/box_codec.h"
#include "detection/backends/onnx_backend.h"
#include "inference/providers.h"
#include "inference/run.h"
#include "models/anpr_models.h"

namespace zantrel::detection {
namespace {

// Absent text is written "None", so a missing resolution yields a file name such as
// "pico_None_fp32".
std::string text_or_none(const OptText& t) { return t ? *t : std::string("None"); }

// A model name in an error: it may be anyone's text (a client's switch of
// the server's models), so control characters are escaped and it is cut.
std::string shown_name(const std::string& name) { return escape_controls(name, 200); }

// One set per thread: detectors may run on several threads at once, and a
// thread's pictures reuse its arrays instead of taking fresh memory. Given
// back when the thread releases its kept memory (common/kept_memory.h).
thread_local InputBuffers t_input_buffers;
// Assigning an empty set frees this thread's arrays; its next prepare_input allocates them again.
void release_input_buffers() { t_input_buffers = InputBuffers{}; }
// Initialising this constant registers the release hook once, while static objects are set up.
const bool kInputBuffersReleasable = register_kept_memory(&release_input_buffers);

}  // namespace

int verbose_level() { return verbosity_level(); }

void print_detector(const Generation& gen, const std::string& message) {
  print_coloured_line(ansi::green, std::string(gen.console_prefix) + message);
}

bool is_accepted_model_name(const Generation& gen, const std::string& name) {
  const std::string prefix = std::string(gen.tag) + "_";
  // rfind at position 0 tests for a prefix. "v14_pico_320p_fp32" is looked up as "pico_320p_fp32",
  // and a name without the prefix is looked up as given.
  const std::string clean = name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
  return std::find(gen.catalogue.begin(), gen.catalogue.end(), clean) != gen.catalogue.end();
}

ModelNameParts parse_model_string(const Generation& gen, const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at every underscore and keeps empty pieces: "a__b" gives "a", "", "b", and an empty
  // name gives one empty piece.
  while (true) {
    const std::size_t cut = name.find('_', start);
    parts.push_back(name.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  // Only a leading tag is dropped, so prefixed and bare names both parse. Exactly 3 or 2 parts
  // must remain; for example, "v14_pico_320p_fp32" gives pico, 320p and fp32.
  if (!parts.empty() && parts.front() == gen.tag) parts.erase(parts.begin());
  const std::size_t need = gen.has_size ? 3 : 2;
  if (parts.size() != need) throw ValueError("Invalid model: " + shown_name(name));
  ModelNameParts out;
  std::size_t i = 0;
  if (gen.has_size) out.size = parts[i++];
  out.resolution = parts[i++];
  out.precision = parts[i];
  return out;
}

std::string model_filename(const Generation& gen, const OptText& size, const OptText& resolution,
                           const std::string& backend, const std::string& precision) {
  std::string head = gen.has_size ? text_or_none(size) + "_" + text_or_none(resolution) : text_or_none(resolution);
  if (backend == "trt") {
    // TensorRT files exist only as fp8 or fp16, so "fp32" on "trt" asks for head_trt_fp16.
    const std::string p = (precision == "fp8" || precision == "fp16") ? precision : "fp16";
    return head + "_trt_" + p;
  }
  return head + "_" + precision;
}

int input_size_for(const Generation& gen, const OptText& resolution) {
  // An absent optional compares unequal to any text, so a missing resolution gives 640.
  if (resolution == "320p") return 320;
  if (gen.has_480p && resolution == "480p") return 480;
  return 640;
}

std::string resolve_precision(const Generation& gen, const std::string& backend, const OptText& precision) {
  // An absent precision is not "auto", so it is returned as "None".
  if (precision != "auto") return text_or_none(precision);
  // "trt_onnx" is not "trt", so it resolves to fp32 unless it is requested otherwise.
  const bool fp16 = backend == "trt" || (gen.auto_fp16_on_cuda && backend == "cuda");
  return fp16 ? "fp16" : "fp32";
}

ort::SessionConfig onnx_session_config(const Generation& gen, OnnxBackend backend, const std::string& precision) {
  ort::SessionConfig config;
  switch (backend) {
    case OnnxBackend::Cpu: config.providers = inference::providers_for("cpu"); break;
    case OnnxBackend::Cuda: config.providers = inference::providers_for("cuda"); break;
    case OnnxBackend::Dml: config.providers = inference::providers_for("dml"); break;
  }
  // Otherwise the runtime's defaults (every optimisation on).
  config.optimization =
      (gen.fp16_disables_optimisation && precision == "fp16") ? ORT_DISABLE_ALL : ORT_ENABLE_ALL;
  return config;
}

FactoryPlan plan_factory(const Generation& gen, const std::string& model_name, const std::string& backend,
                         double conf_thres, double iou_thres) {
  const int verbose = verbose_level();
  if (!is_accepted_model_name(gen, model_name)) throw ValueError("Invalid model: " + shown_name(model_name));
  FactoryPlan plan;
  plan.parts = parse_model_string(gen, model_name);
  // The precision parsed from the name is only printed here; the back end is resolved from the
  // request alone.
  plan.backend = get_best_backend(backend);
  if (verbose > 0) {
    print_detector(gen, gen.title);
    print_detector(gen, "Model: " + model_name);
    print_detector(gen, "Backend: " + ascii_upper(plan.backend));
    print_detector(gen, "Precision: " + plan.parts.precision);
    print_detector(gen, "Confidence threshold: " + format_float(conf_thres));
    print_detector(gen, "IoU threshold: " + format_float(iou_thres));
  }
  return plan;
}

PlateDetector::PlateDetector(const Generation& gen, const OptText& size, const OptText& resolution,
                             const OptText& backend, const OptText& precision, double conf_thres,
                             double iou_thres)
    : gen_(gen),
      resolution_(resolution),
      conf_thres_(static_cast<float>(conf_thres)),
      iou_thres_(static_cast<float>(iou_thres)) {
  verbose_ = verbose_level();
  initialized_ = false;
  // The back end is resolved first because an "auto" precision depends on it, and both values go
  // into the file name.
  backend_ = get_best_backend(backend);
  precision_ = resolve_precision(gen, backend_, precision);
  // One square edge fills both dimensions. The ONNX input and the TensorRT buffers are sized from
  // it.
  input_height_ = input_width_ = input_size_for(gen, resolution);
  model_filename_ = detection::model_filename(gen, size, resolution, backend_, precision_);
}

PlateDetector::~PlateDetector() = default;

void PlateDetector::_download_and_load_model(const std::string& file_name) {
  try {
    Stopwatch watch;
    if (verbose_ > 0) print_detector(gen_, "Downloading model: " + file_name);
    // A ModelNotFetched failure keeps its cause in the final message. Every other failure is
    // reduced to gen_.load_error.
    const std::string path = gen_.download(file_name);
    if (verbose_ > 0) print_detector(gen_, "Model downloaded in " + format_fixed(watch.seconds(), 2) + " seconds");
    // A cached file that cannot be read as a model is removed from the
    // cache, so the next run fetches it again.
    try {
      // A read error and an empty file share one handler: the cached file is discarded with the
      // reason, and the error is rethrown to the outer handlers.
      model_data_ = read_file(path);  // a failure to read is a failure to load
      if (model_data_.empty()) throw RuntimeError("the file is empty");
    } catch (const std::exception& e) {
      models::discard_cached_file(path, e.what());
      throw;
    }
    if (verbose_ > 0) {
      print_detector(gen_, "Initializing " + ascii_upper(backend_) + " backend...");
      watch.restart();
    }
    try {
      // Only Ort::Exception discards the cached file. Other back-end failures still end the load,
      // but they leave the file in place.
      _initialize_backend();
    } catch (const Ort::Exception& e) {  // the runtime refused the model
      models::discard_cached_file(path, e.what());
      throw;
    }
    if (verbose_ > 0) {
      print_detector(gen_, "Backend initialized in " + format_fixed(watch.seconds(), 2) + " seconds");
      print_detector(gen_, "Model ready for inference");
    }
    // Set last, so any failed step leaves detector() refusing with "Detector not initialized".
    initialized_ = true;
  } catch (const models::ModelNotFetched& e) {
    // A file not obtained says which, from where and why.
    throw RuntimeError(std::string(gen_.load_error) + ": " + e.cause());
  } catch (const std::exception&) {
    // The cause of a failed load is not part of the message.
    throw RuntimeError(gen_.load_error);
  }
}

std::vector<Detection> PlateDetector::detector(const cv::Mat& image) {
  if (!initialized_) throw RuntimeError("Detector not initialized");
  if (image.empty()) return {};
  // The reference points into this thread's buffers. It stays valid through _run_inference because
  // nothing else on this thread prepares an input before the run ends.
  const Tensor& input = _preprocess(image);
  const Tensor output = _run_inference(input);
  // The original rows and cols, not the input edge, scale the fractional boxes back to the
  // picture's pixels.
  return _postprocess(output, {image.rows, image.cols});
}

const Tensor& PlateDetector::_preprocess(const cv::Mat& image) const {
  // input_width_ serves as the square edge; the constructor makes the height equal to it.
  return prepare_input(image, input_width_, gen_.normalise, t_input_buffers);
}

std::vector<Detection> PlateDetector::_postprocess(const Tensor& output, std::pair<int, int> height_width) const {
  return decode_boxes(output, height_width.first, height_width.second, conf_thres_, iou_thres_, gen_.raise_score);
}

void PlateDetector::initialize_onnx_session(OnnxBackend backend) {
  // The session is built from the bytes in model_data_, using the providers and optimisation level
  // for this back end and precision.
  session_ = std::make_unique<ort::Session>(
      ort::create_session(model_data_.data(), model_data_.size(), onnx_session_config(gen_, backend, precision_)));
}

Tensor PlateDetector::run_onnx_session(const Tensor& input) const {
  // Checked on each call, because the session exists only after initialize_onnx_session has run.
  if (!session_ || !session_->session) throw RuntimeError("Detector not initialized");
  if (session_->input_names.empty() || session_->output_names.empty())
    throw TypeError("Detector model has no input or no output");
  const inference::Output output = inference::run_first(*session_, {inference::Input(input)});
  if (!output.is_tensor()) throw TypeError("Detector model output is not a tensor");
  // Only a floating-point tensor reaches to_float_tensor, which gives the float32 Tensor that
  // decode_boxes reads.
  if (!output.is_floating()) throw TypeError("Detector model output is not a floating-point tensor");
  return output.to_float_tensor();
}

}  // namespace zantrel::detection
