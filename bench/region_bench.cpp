// Recognition throughput with 4 threads, each request pinning its region and
// reading 2 plate crops one by one (as the pipeline does for generation 16):
// all requests in one region, against requests alternating between two
// regions (every request switches the shared recogniser).
#include <benchmark/benchmark.h>

#include <random>

#include "fixtures/model_service.h"
#include "fixtures/recogniser_models.h"
#include "fixtures/temp_home.h"
#include "recognition/generations/plate_ocr_v16.h"
#include "server/core/administration.h"
#include "server/core/model_slots.h"

namespace {

// Measures how recognition throughput and the region lookup alone change when requests stay in one
// region versus alternating between two, all sharing one model set. Setup serves a scripted
// generation-16 recogniser with fixed scores and installs it for "korea". Each request fetches a
// reader and predicts twice on one random crop, while region_step times only reader_for.
constexpr int64_t kSteps = 25, kWidth = 48;

// Shared by every benchmark and thread through setup()'s function-local static, so it is built
// once and its construction is thread-safe under the language rules.
struct Setup {
  zantrel::testkit::TempHome home;
  zantrel::testkit::ModelService service;
  cv::Mat crop;
  zantrel::server::ServerLog log;
  zantrel::server::ModelSlots models{log};

  Setup() {
    // The fixed seed 3 keeps the scripted scores, 25 x 48 = 1200 values, identical from run to
    // run.
    std::mt19937 rng(3);
    std::normal_distribution<float> score(0.0f, 3.0f);
    std::vector<float> scores(kSteps * kWidth);
    for (auto& s : scores) s = score(rng);
    zantrel::testkit::RecogniserConfig config;
    // Indices 0..3 become "<0>".."<3>" and the rest one character '0' + i % 43, e.g. i = 47 gives
    // '4'.
    for (int i = 0; i < kWidth; ++i)
      config.vocab.push_back(i < 4 ? "<" + std::to_string(i) + ">" : std::string(1, char('0' + i % 43)));
    nlohmann::ordered_json digits = nlohmann::ordered_json::array(), letters = nlohmann::ordered_json::array();
    // Digits take indices 4..23 (20) and letters 24..47 (24), together covering every non-special
    // vocabulary index.
    for (int i = 4; i < 24; ++i) digits.push_back(i);
    for (int i = 24; i < 48; ++i) letters.push_back(i);
    config.national_mappings = {{"kr", digits}, {"EU+", letters}};
    config.input_size = {64, 256};
    zantrel::testkit::serve_recogniser(service, 16, "fp32",
                                       zantrel::testkit::scripted_recogniser_model(kSteps, kWidth, scores), config.text());
    models.install({nullptr, zantrel::za_anpr_ocr_v16("fp32", "korea", "cpu")}, "korea");
    crop = cv::Mat(64, 200, CV_8UC3);
    cv::randu(crop, 0, 256);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void requests(benchmark::State& state, bool alternate) {
  const cv::Mat& crop = setup().crop;
  // Seeding from the thread index staggers alternation: threads 0 and 2 start on "korea", 1 and 3
  // on "euplus".
  int i = static_cast<int>(state.thread_index());
  for (auto _ : state) {
    const char* region = alternate && (i++ % 2) ? "euplus" : "korea";
    auto reader = setup().models.reader_for(region);
    for (int plate = 0; plate < 2; ++plate) benchmark::DoNotOptimize(reader->predict(crop));
  }
  // One item per iteration, that is one request of two crops.
  state.SetItemsProcessed(state.iterations());
}

void BM_OneRegion(benchmark::State& state) { requests(state, false); }
void BM_TwoRegionsAlternating(benchmark::State& state) { requests(state, true); }

// The region step alone: a matching region (snapshot, no lock) against a switch.
void region_step(benchmark::State& state, bool alternate) {
  // Building the shared setup here keeps that one-time cost out of the first timed iteration.
  setup();
  int i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        setup().models.reader_for(alternate && (i++ % 2) ? "euplus" : "korea"));
}
void BM_RegionStepMatching(benchmark::State& state) { region_step(state, false); }
void BM_RegionStepSwitching(benchmark::State& state) { region_step(state, true); }

}  // namespace

BENCHMARK(BM_OneRegion)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TwoRegionsAlternating)->Threads(4)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RegionStepMatching);
BENCHMARK(BM_RegionStepSwitching);
BENCHMARK_MAIN();
