// The floor of `za-anpr read`: the work `read` cannot avoid for each picture
// of a folder, written apart from the recognition road (this program links
// none of the project's libraries):
//  - libjpeg-turbo decodes each file straight to BGR into one buffer kept
//    from picture to picture (the file's bytes, too, go to a kept buffer);
//  - OpenCV stretches the picture to the detector's square input and each
//    plate crop to the recogniser's input (bilinear), into kept buffers, and
//    writes the planes as float32 (x / 255, R, G, B) into kept tensors;
//  - the same two models run through ONNX Runtime's C++ API with the
//    session options and thread count `read` uses (the environment's shared
//    pools: N intra-op threads, one inter-op thread, no spinning; every
//    graph optimisation on; the runtime's telemetry off);
//  - every box the detector keeps (score >= 0.25, clamped to the picture,
//    overlaps above 0.5 suppressed) is one recogniser call, as in `read`,
//    and each call's scores are read as text (the best id per step up to
//    the end id, the product of their probabilities).
//
//   read_floor <detector model> <recogniser model> <recogniser height>
//              <recogniser width> <intra-op threads> <folder>
//
// Prints "<calls> recogniser calls, <characters> characters from <N>
// pictures" and the mean confidence. The ONNX Runtime library is linked directly (the copy the
// build uses), not opened at run time as the programs do.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "floor_jpeg.h"

namespace fs = std::filesystem;

namespace {

constexpr float kScoreThreshold = 0.25f;
constexpr float kOverlapThreshold = 0.5f;
constexpr int64_t kEndId = 3;

std::vector<char> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  in.seekg(0, std::ios::end);
  std::vector<char> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A model's input: a kept 1 x 3 x H x W float32 tensor and the scratch that
// fills it from a BGR array.
class PlanarInput {
 public:
  PlanarInput(int height, int width)
      : height_(height), width_(width), values_(static_cast<size_t>(3) * height * width) {
    for (int c = 0; c < 3; ++c)
      planes_[c] = cv::Mat(height, width, CV_32F, values_.data() + static_cast<size_t>(c) * height * width);
  }

  // Stretches `bgr` to the input size and writes R, G, B planes of x / 255.
  void fill(const cv::Mat& bgr) {
    cv::resize(bgr, resized_, cv::Size(width_, height_), 0, 0, cv::INTER_LINEAR);
    cv::split(resized_, bytes_);
    for (int c = 0; c < 3; ++c) bytes_[2 - c].convertTo(planes_[c], CV_32F, 1.0 / 255.0);
  }

  Ort::Value tensor(const Ort::MemoryInfo& memory) {
    const int64_t shape[4] = {1, 3, height_, width_};
    return Ort::Value::CreateTensor<float>(memory, values_.data(), values_.size(), shape, 4);
  }

 private:
  int height_, width_;
  std::vector<float> values_;
  cv::Mat planes_[3];
  cv::Mat resized_;
  std::vector<cv::Mat> bytes_;
};

struct Model {
  Ort::Session session;
  std::string input, output;

  Model(Ort::Env& env, const fs::path& path, const Ort::SessionOptions& options)
      : session(nullptr) {
    const std::vector<char> bytes = read_bytes(path);
    session = Ort::Session(env, bytes.data(), bytes.size(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    input = session.GetInputNameAllocated(0, alloc).get();
    output = session.GetOutputNameAllocated(0, alloc).get();
  }

  Ort::Value run(Ort::Value& in) {
    const char* in_name = input.c_str();
    const char* out_name = output.c_str();
    auto out = session.Run(Ort::RunOptions{nullptr}, &in_name, &in, 1, &out_name, 1);
    return std::move(out.front());
  }
};

struct Box {
  float x1, y1, x2, y2, score;
};

float overlap(const Box& a, const Box& b) {
  const float w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  const float h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  if (w <= 0 || h <= 0) return 0;
  const float inter = w * h;
  return inter / ((a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter);
}

// Boxes from rows of (cx, cy, w, h, score) as fractions of the picture.
void find_boxes(const Ort::Value& output, int width, int height, std::vector<Box>& candidates,
                std::vector<Box>& kept) {
  const auto shape = output.GetTensorTypeAndShapeInfo().GetShape();
  const int64_t rows = shape[shape.size() - 2], cols = shape.back();
  const float* v = output.GetTensorData<float>();
  candidates.clear();
  for (int64_t i = 0; i < rows; ++i, v += cols) {
    if (cols < 5 || v[4] < kScoreThreshold) continue;
    const float x1 = std::clamp((v[0] - v[2] / 2) * width, 0.0f, float(width));
    const float x2 = std::clamp((v[0] + v[2] / 2) * width, 0.0f, float(width));
    const float y1 = std::clamp((v[1] - v[3] / 2) * height, 0.0f, float(height));
    const float y2 = std::clamp((v[1] + v[3] / 2) * height, 0.0f, float(height));
    if (x1 < x2 && y1 < y2) candidates.push_back({x1, y1, x2, y2, v[4]});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Box& a, const Box& b) { return a.score > b.score; });
  kept.clear();
  for (const Box& c : candidates)
    if (std::none_of(kept.begin(), kept.end(), [&](const Box& k) { return overlap(c, k) > kOverlapThreshold; }))
      kept.push_back(c);
}

// The text length and confidence of N x T x V scores (the first crop).
std::pair<int, float> read_scores(const Ort::Value& output) {
  const auto shape = output.GetTensorTypeAndShapeInfo().GetShape();
  const int64_t steps = shape[1], width = shape[2];
  const float* v = output.GetTensorData<float>();
  int characters = 0;
  float confidence = 1;
  for (int64_t t = 0; t < steps; ++t, v += width) {
    const int64_t best = std::max_element(v, v + width) - v;
    float total = 0;
    for (int64_t j = 0; j < width; ++j) total += std::exp(v[j] - v[best]);
    confidence *= 1 / total;
    if (best == kEndId) break;
    if (best > kEndId) ++characters;
  }
  return {characters, confidence};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: %s <detector model> <recogniser model> <recogniser height> <recogniser width> "
                 "<intra-op threads> <folder>\n",
                 argv[0]);
    return 2;
  }
  const int rec_height = std::atoi(argv[3]), rec_width = std::atoi(argv[4]), threads = std::atoi(argv[5]);
  cv::setNumThreads(0);

  // The runtime as the programs set it up: its usage telemetry off unless
  // the caller's environment says otherwise.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  Ort::ThreadingOptions pools;
  pools.SetGlobalIntraOpNumThreads(threads);
  pools.SetGlobalInterOpNumThreads(1);
  pools.SetGlobalSpinControl(0);
  Ort::Env env(pools, ORT_LOGGING_LEVEL_ERROR, "floor");
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.DisablePerSessionThreads();
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.AddConfigEntry("session.inter_op.allow_spinning", "0");
  Model detector(env, argv[1], options), recogniser(env, argv[2], options);
  const auto det_shape = detector.session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(argv[6]))
    if (e.path().extension() == ".jpg") files.push_back(e.path());
  std::sort(files.begin(), files.end());

  zantrel::bench::FloorJpegReader jpeg;
  PlanarInput det_input(static_cast<int>(det_shape[2]), static_cast<int>(det_shape[3]));
  PlanarInput rec_input(rec_height, rec_width);
  std::vector<Box> candidates, boxes;
  long calls = 0, characters = 0;
  double confidence = 0;
  for (const auto& f : files) {
    const cv::Mat& bgr = jpeg.read(f);
    det_input.fill(bgr);
    Ort::Value in = det_input.tensor(memory);
    const Ort::Value found = detector.run(in);
    find_boxes(found, bgr.cols, bgr.rows, candidates, boxes);
    for (const Box& b : boxes) {
      const cv::Rect r(cv::Point(int(b.x1), int(b.y1)), cv::Point(int(b.x2), int(b.y2)));
      if (r.empty()) continue;
      rec_input.fill(bgr(r));
      Ort::Value crop = rec_input.tensor(memory);
      const auto [count, conf] = read_scores(recogniser.run(crop));
      characters += count;
      confidence += conf;
      ++calls;
    }
  }
  std::printf("%ld recogniser calls, %ld characters from %zu pictures, mean confidence %.3f\n", calls, characters,
              files.size(), calls ? confidence / calls : 0.0);
  return 0;
}
