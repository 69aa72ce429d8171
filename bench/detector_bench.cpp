// Detector costs on a 1920x1080 picture and a convolutional detector-shaped
// model at 640x640: input preparation and box decoding against the session
// run, and preparation against the Pillow + NumPy reference (run at the end,
// when /usr/bin/python3 is there).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "inference/onnx_runtime.h"
#include "inference/run.h"
#include "detection/backends/box_codec.h"
#include "detection/v16/detector_v16.h"
#include "fixtures/detector_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"

namespace {

using zantrel::detection::Tensor;
using zantrel::testkit::synthetic_bgr;


// The picture is built once on first use and shared, so making it is never part of a timed loop.
const cv::Mat& image() {
  static const cv::Mat m = synthetic_bgr(1920, 1080);
  return m;
}

// The session is created once from the in-memory 640 detector model and reused by every run()
// call.
zantrel::ort::Session& session() {
  static zantrel::ort::Session s = [] {
    const std::string bytes = zantrel::testkit::conv_detector_model_bytes(640);
    return zantrel::ort::create_session(bytes.data(), bytes.size());
  }();
  return s;
}

// This takes the session's first output as a float tensor.
Tensor run(const Tensor& input) {
  return zantrel::inference::run_first(session(), {zantrel::inference::Input(input)}).to_float_tensor();
}

// A decoding workload with every row a candidate and real overlaps.
Tensor busy_output() {
  // The first column steps 0.016 per row while the third holds 0.08, so neighbouring rows overlap.
  // The last column runs from 0.3 to 0.79 (r%50 is r here), all above the 0.25 passed to
  // decode_boxes, so every row is a candidate.
  Tensor t({1, 50, 5});
  for (int r = 0; r < 50; ++r) {
    float* row = t.data.data() + r * 5;
    row[0] = 0.1f + 0.016f * r;
    row[1] = 0.5f + 0.002f * (r % 7);
    row[2] = 0.08f;
    row[3] = 0.05f;
    row[4] = 0.3f + 0.01f * (r % 50);
  }
  return t;
}

// The two preparation benchmarks differ only in prepare_input's third argument.
void BM_Preprocess_v14(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zantrel::detection::prepare_input(image(), 640, true));
}
void BM_Preprocess_v16(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zantrel::detection::prepare_input(image(), 640, false));
}
void BM_Postprocess_50_candidates(benchmark::State& state) {
  const Tensor out = busy_output();
  // 1080 and 1920 are the picture's height and width. The arguments match compare_with_reference
  // so both sets of figures agree.
  for (auto _ : state) benchmark::DoNotOptimize(zantrel::detection::decode_boxes(out, 1080, 1920, 0.25f, 0.5f, true));
}
void BM_SessionRun_conv640(benchmark::State& state) {
  // The input is prepared once outside the loop, so only the session run is timed.
  const Tensor input = zantrel::detection::prepare_input(image(), 640, false);
  for (auto _ : state) benchmark::DoNotOptimize(run(input));
}
void BM_Detector_v16_whole_call(benchmark::State& state) {
  // The temporary home and model service live only for this benchmark. The detector is fetched and
  // built before the loop, so download and construction are not timed.
  zantrel::testkit::TempHome home;
  zantrel::testkit::ModelService service;
  service.add(zantrel::testkit::detector_v16_remote_name("640p_fp32"), zantrel::testkit::conv_detector_model_bytes(640));
  auto det = zantrel::za_anpr_detector_v16("640p_fp32");
  for (auto _ : state) benchmark::DoNotOptimize(det->detector(image()));
}

BENCHMARK(BM_Preprocess_v14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preprocess_v16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Postprocess_50_candidates)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionRun_conv640)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detector_v16_whole_call)->Unit(benchmark::kMillisecond);

template <class Fn>
double best_ms(Fn&& fn, int rounds = 30) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto t = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  return best;
}

void compare_with_reference() {
  const double prep14 = best_ms([] { benchmark::DoNotOptimize(zantrel::detection::prepare_input(image(), 640, true)); });
  const double prep16 = best_ms([] { benchmark::DoNotOptimize(zantrel::detection::prepare_input(image(), 640, false)); });
  const Tensor out = busy_output();
  const double post = best_ms([&] { benchmark::DoNotOptimize(zantrel::detection::decode_boxes(out, 1080, 1920, 0.25f, 0.5f, true)); });
  const Tensor input = zantrel::detection::prepare_input(image(), 640, false);
  // Only 10 rounds are used here, since a session run costs far more than preparation.
  const double infer = best_ms([&] { benchmark::DoNotOptimize(run(input)); }, 10);
  std::printf("\nbest of runs: prep v14 %.3f ms, prep v16 %.3f ms, decode %.4f ms, session run %.3f ms\n", prep14,
              prep16, post, infer);
  // For example, prep 2 ms plus decode 0.05 ms over inference 40 ms gives 5.1%.
  std::printf("preparation + decoding = %.1f%% of inference (v14)\n", 100.0 * (prep14 + post) / infer);

  // Standard error is merged, so error text is read too, but its first non-numeric second word
  // ends the scan below.
  const std::string cmd = "/usr/bin/python3 " ZANTREL_BENCH_DIR "/detector_prep_reference.py 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return;
  char name[128];
  double ms = 0;
  while (std::fscanf(p, "%127s %lf", name, &ms) == 2) {
    // A reference line whose name contains v14 is set against the v14 preparation, and any other
    // against v16.
    const double ours = std::string(name).find("v14") != std::string::npos ? prep14 : prep16;
    std::printf("%s %.3f ms -> ours %.3f ms, %.1fx faster\n", name, ms, ours, ms / ours);
  }
  pclose(p);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // This runs after the library's report, so its lines print after the benchmark table.
  compare_with_reference();
  return 0;
}
