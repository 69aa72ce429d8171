// Encoder-decoder recogniser: image preparation of one plate crop at the
// usual encoder size (384 x 384), and greedy / beam reading with the tiny
// scripted models of the test kit (so the figures show the engine's own
// overhead per decoder step, not a real model's cost).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "fixtures/encoder_decoder_models.h"
#include "recognition/encoder_decoder/engine.h"
#include "recognition/image_prep/custom_image_processor.h"

namespace {

using zantrel::Json;
using zantrel::imaging::Mode;
using zantrel::imaging::Picture;

// Builds a 200 x 60 RGB gradient through stride(), so any row padding is skipped; row y's byte x
// holds (x*7 + y*3) mod 256, e.g. x=40, y=1 gives 283, stored as 27.
Picture plate() {
  Picture p(200, 60, Mode::RGB);
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width() * 3; ++x) p.data()[y * p.stride() + x] = static_cast<uint8_t>(x * 7 + y * 3);
  return p;
}

void BM_ImagePrep384(benchmark::State& state) {
  // The rescale_factor is 1/255; resizing to 384 x 384 is requested and centre cropping is off.
  Json cfg = Json::parse(R"({"crop_size": 384, "do_center_crop": false, "do_normalize": true,
    "do_rescale": true, "do_resize": true, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
    "resample": 2, "rescale_factor": 0.00392156862745098, "size": {"height": 384, "width": 384}})");
  zantrel::image_prep::CustomImageProcessor processor(cfg);
  const Picture p = plate();
  // The processor and the picture are made before the loop, so each iteration times only the
  // preparation call.
  for (auto _ : state) benchmark::DoNotOptimize(processor(p));
}
BENCHMARK(BM_ImagePrep384)->Unit(benchmark::kMillisecond);

std::unique_ptr<zantrel::plate_ocr::za_anpr_r> scripted_engine(int64_t num_beams) {
  using zantrel::testkit::ScriptedOcrModels;
  // Static, so the scripted models are built once and shared by both decoding benchmarks.
  static ScriptedOcrModels m = [] {
    ScriptedOcrModels s({"A", "B", "C", "1", "2", "3"}, 9);
    // Steps 1 to 8 score "A" on odd steps and "1" on even ones at 1.0, with "B" at 0.5 behind
    // each.
    for (int step = 1; step <= 8; ++step) s.at(step, {{s.id(step % 2 ? "A" : "1"), 1.0f}, {s.id("B"), 0.5f}});
    return s;
  }();
  using zantrel::plate_ocr::Source;
  // All four sources are in-memory bytes, and only the config changes with num_beams.
  return std::make_unique<zantrel::plate_ocr::za_anpr_r>(
      Source::bytes(m.config_yaml(9, num_beams)), Source::bytes(ScriptedOcrModels::preprocessor_yaml()),
      Source::bytes(m.encoder_bytes()), Source::bytes(m.decoder_bytes()));
}

void BM_GreedyNineSteps(benchmark::State& state) {
  auto engine = scripted_engine(1);
  const Picture p = plate();
  for (auto _ : state) benchmark::DoNotOptimize(engine->predict(p));
}
BENCHMARK(BM_GreedyNineSteps)->Unit(benchmark::kMicrosecond);

// Uses the same scripted models as the greedy case, but with four beams through predict_beam.
void BM_BeamWidth4EightSteps(benchmark::State& state) {
  auto engine = scripted_engine(4);
  const Picture p = plate();
  for (auto _ : state) benchmark::DoNotOptimize(engine->predict_beam(p));
}
BENCHMARK(BM_BeamWidth4EightSteps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
