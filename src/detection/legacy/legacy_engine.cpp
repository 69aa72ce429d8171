/*
 * Runs one legacy detector model through ONNX Runtime. The constructor loads the session and reads
 * the input and output details. detect_objects passes one image through prepare_input, inference
 * and the legacy decoding, then copies the result into Detection records. Preparation writes the
 * image size into members that decoding reads, which is why all three steps run under one lock.
 * The input size comes from the model when its height and width are fixed, and from the 640 x 640
 * defaults otherwise.
 */
#include "detection/legacy/legacy_engine.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <limits>

#include "detection/nms.h"
#include "inference/onnx_runtime.h"
#include "inference/providers.h"
#include "inference/run.h"
#include "imaging/picture.h"

namespace zantrel {

namespace detection::legacy {

void check_image_array(const cv::Mat& image, const char* argument) {
  const std::string name(argument);
  // A cv::Mat keeps its channels apart from its dims, so height x width x channels means dims 2
  // with two or more channels. A one-channel image is reported as two-dimensional, and a
  // three-dimensional Mat by its dimension and channel counts.
  if (image.dims != 2 || image.channels() < 2)
    throw ValueError(name + ": expected a three-dimensional array (height x width x channels), got " +
                     (image.dims == 2 ? std::string("a two-dimensional one") :
                                        std::to_string(image.dims) + " dimensions of " +
                                            std::to_string(image.channels()) + " channel(s)"));
  if (image.depth() != CV_8U) throw ValueError(name + ": expected an array of 8-bit unsigned values");
}

}  // namespace detection::legacy

namespace {

bool is_empty_model(const ModelPathOrBytes& model) {
  if (const auto* path = std::get_if<std::string>(&model)) return path->empty();
  return std::get<ModelBytes>(model).data.empty();
}

}  // namespace

za_anpr_d::za_anpr_d(const ModelPathOrBytes& model_path_byte, double conf_thres, double iou_thres,
                     const std::string& version)
    : conf_threshold_(static_cast<float>(conf_thres)),
      iou_threshold_(static_cast<float>(iou_thres)),
      session_(std::make_unique<ort::Session>()),
      version_(version.empty() ? "vxx" : version) {
  if (is_empty_model(model_path_byte)) throw LegacyEngineError("INVALID_DATA");
  // initialize_model fills the session created in the initializer list, so session_ must exist
  // before this call; a non-empty code becomes the error message.
  const std::string code = initialize_model(model_path_byte);
  if (!code.empty()) throw LegacyEngineError(code);
}

za_anpr_d::~za_anpr_d() = default;

std::string za_anpr_d::initialize_model(const ModelPathOrBytes& model) {
  // CUDA, DirectML and CPU, as the runtime offers them. A runtime that cannot
  // even list its providers fails the caller as it is.
  ort::SessionConfig config;
  config.providers = inference::usable_providers(inference::providers_for("auto"), ort::available_providers());

  try {
    if (const auto* path = std::get_if<std::string>(&model)) {
      *session_ = ort::create_session(std::filesystem::path(*path), config);
    } else {
      const std::string& bytes = std::get<ModelBytes>(model).data;
      *session_ = ort::create_session(bytes.data(), bytes.size(), config);
    }
  } catch (const std::exception&) {
    // Every loading error, whether a missing file or bytes that hold no model, collapses into this
    // one code, and the cause is not kept.
    return "MODEL_LOAD_FAILED";
  }
  if (!get_input_details()) return "MODEL_DETAILS_FAILED";
  if (!get_output_details()) return "MODEL_DETAILS_FAILED";
  return "";
}

bool za_anpr_d::get_input_details() {
  try {
    if (!session_->session) throw RuntimeError("no session");
    const ort::Session& session = *session_;
    const std::size_t count = session->GetInputCount();
    if (count == 0) throw RuntimeError("the model has no inputs");
    Ort::AllocatorWithDefaultOptions alloc;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.emplace_back(session->GetInputNameAllocated(i, alloc).get());
    input_names_ = std::move(names);
    input_shape_ = ort::input_shape(*session, 0);

    input_height_ = default_input_height_;
    input_width_ = default_input_width_;
    // Height and width are read from positions 2 and 3 of the first input's shape. [1, 3, 320,
    // 320] gives 320 x 320, while [1, 3, -1, -1] or a shape of another rank keeps 640 x 640.
    if (input_shape_.size() == 4) {
      const int64_t h = input_shape_[2];
      const int64_t w = input_shape_[3];
      if (h >= 0 && w >= 0) {  // both fixed; a symbolic one keeps the defaults
        constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
        if (h > kMax || w > kMax) throw RuntimeError("input size does not fit 32 bits");
        input_height_ = static_cast<int32_t>(h);
        input_width_ = static_cast<int32_t>(w);
      }
    }
    return true;
  } catch (const std::exception&) {
    // On failure the size goes back to the defaults, so no half-read size remains.
    input_height_ = default_input_height_;
    input_width_ = default_input_width_;
    return false;
  }
}

bool za_anpr_d::get_output_details() {
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    std::vector<std::string> names;
    const ort::Session& session = *session_;
    for (std::size_t i = 0; i < session->GetOutputCount(); ++i)
      names.emplace_back(session->GetOutputNameAllocated(i, alloc).get());
    output_names_ = std::move(names);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

detection::Tensor za_anpr_d::prepare_input(const cv::Mat& image) {
  // The image size is recorded before any check, and decoding uses it to scale the boxes back.
  img_height_ = image.rows;
  img_width_ = image.cols;
  // Only three-channel pictures fit a detector network: refuse anything else
  // before it reaches the model.
  if (image.channels() != 3)
    throw ValueError("expected 3 colour channels, got " + std::to_string(image.channels()));

  // The whole image stretched to the network input (no borders, nothing cut
  // off); each channel is resampled by itself, so BGR order does not matter.
  const cv::Mat resized = imaging::resize(image, input_width_, input_height_, imaging::Filter::Bilinear);

  // A table of the 256 byte values divided by 255, built once: 0 gives 0.0, 51 gives 0.2 and 255
  // gives 1.0.
  static const std::array<float, 256> kScale = [] {
    std::array<float, 256> t{};
    for (int p = 0; p < 256; ++p) t[p] = static_cast<float>(p) / 255.0f;
    return t;
  }();

  const int64_t h = input_height_, w = input_width_;
  detection::Tensor out({1, 3, h, w});
  const std::size_t plane = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
  float* r = out.data.data();
  float* g = r + plane;
  float* b = g + plane;
  // Writes planar RGB: the R plane takes BGR channel 2 and the B plane channel 0, each at offset y
  // * w + x within its plane of h * w floats.
  for (int y = 0; y < resized.rows; ++y) {
    const uint8_t* row = resized.ptr<uint8_t>(y);
    const std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    for (int x = 0; x < resized.cols; ++x) {
      r[base + x] = kScale[row[3 * x + 2]];
      g[base + x] = kScale[row[3 * x + 1]];
      b[base + x] = kScale[row[3 * x + 0]];
    }
  }
  return out;
}

std::vector<detection::legacy::OutputArray> za_anpr_d::inference(detection::Tensor& input) {
  const std::vector<inference::Output> results = inference::run(*session_, {inference::Input(input)});

  // Decoding reads the first output only, so only that one is copied out.
  std::vector<detection::legacy::OutputArray> outputs(1);
  // A first result that is not a tensor still leaves one entry, with no shape and not float, which
  // decoding refuses. An empty result list leaves no entries. Both cases end in no detections.
  if (!results.empty() && results.front().is_tensor()) {
    auto& first = outputs.front();
    first.shape = results.front().shape();
    first.is_float32 = results.front().element_type() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    // A tensor of another element type keeps its shape but gets no values.
    if (first.is_float32) {
      const std::span<const float> data = results.front().floats();
      first.values.assign(data.begin(), data.end());
    }
  } else if (results.empty()) {
    outputs.clear();
  }
  return outputs;
}

std::optional<detection::legacy::DecodedBoxes> za_anpr_d::smart_process_output(
    const std::vector<detection::legacy::OutputArray>& outputs) const {
  detection::legacy::DecodeContext context;
  context.version = version_;
  // The thresholds are read once into the context, so one decoding uses a single pair even if a
  // setter runs meanwhile.
  context.conf_threshold = conf_threshold_.load();
  context.iou_threshold = iou_threshold_.load();
  context.scale = {input_width_, input_height_, img_width_, img_height_};
  context.nms = &detection::nms;
  return detection::legacy::smart_process_output(outputs, context);
}

std::vector<Detection> za_anpr_d::detect_objects(const cv::Mat& image) {
  if (image.empty()) throw LegacyEngineError("INVALID_INPUT_IMAGE");
  // These checks run outside the lock and the try, so their errors reach the caller unwrapped. A
  // four-channel image passes them and then fails in prepare_input as PROCESSING_FAILED.
  detection::legacy::check_image_array(image, "image");

  std::lock_guard lock(call_mutex_);
  try {
    detection::Tensor input = prepare_input(image);
    const auto outputs = inference(input);
    const auto decoded = smart_process_output(outputs);
    std::vector<Detection> records;
    if (!decoded) return records;
    records.reserve(decoded->boxes.size());
    for (std::size_t i = 0; i < decoded->boxes.size(); ++i) {
      const auto& b = decoded->boxes[i];
      Detection d;
      d.box = {b[0], b[1], b[2], b[3]};
      d.score = decoded->scores[i];
      d.class_id = decoded->class_ids[i];
      records.push_back(d);
    }
    return records;
  } catch (const std::exception&) {
    std::throw_with_nested(LegacyEngineError("PROCESSING_FAILED"));
  }
}

}  // namespace zantrel
