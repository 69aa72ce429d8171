// Legacy engine costs on a 1920x1080 picture at a 640x640 network input:
// detect_objects with a convolutional model (whole call) and with a model
// that does almost nothing (image preparation, the call into the runtime and
// decoding), each with and without candidates above the threshold.
#include <benchmark/benchmark.h>

#include <string>

#include "detection/legacy/legacy_engine.h"
#include "fixtures/detector_models.h"
#include "fixtures/legacy_detector_models.h"

namespace {

using zantrel::testkit::synthetic_bgr;


const cv::Mat& image() {
  static const cv::Mat m = synthetic_bgr(1920, 1080);
  return m;
}

void BM_LegacyDetectConvModel(benchmark::State& state) {
  // 1 x 50 x 5 output read by the v13 decoder; threshold 0 lets every row through nms.
  zantrel::za_anpr_d engine(zantrel::ModelBytes{zantrel::testkit::conv_detector_model_bytes(640)},
                            static_cast<double>(state.range(0)) / 100.0, 0.5, "v13_small");
  for (auto _ : state) benchmark::DoNotOptimize(engine.detect_objects(image()));
}
BENCHMARK(BM_LegacyDetectConvModel)->Arg(0)->Arg(99)->Unit(benchmark::kMillisecond);

void BM_LegacyDetectTrivialModel(benchmark::State& state) {
  std::vector<zantrel::testkit::LegacyCandidate> rows;
  for (int i = 0; i < state.range(0); ++i)
    rows.push_back(zantrel::testkit::LegacyCandidate::constant(
        {static_cast<float>(i * 2), static_cast<float>(i), static_cast<float>(i * 2 + 40), static_cast<float>(i + 20),
         0.9f - 0.001f * i, 0}));
  zantrel::za_anpr_d engine(zantrel::ModelBytes{zantrel::testkit::legacy_v10_v11_model_bytes(rows)}, 0.7, 0.5,
                            "v11_small");
  for (auto _ : state) benchmark::DoNotOptimize(engine.detect_objects(image()));
}
BENCHMARK(BM_LegacyDetectTrivialModel)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
