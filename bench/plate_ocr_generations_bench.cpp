// Generation-16 recogniser on a fixture model (input 3 x 64 x 256, 25 steps
// over 48 token scores): predict of 1, 8 and 32 crops of 200 x 64, batched
// and one by one, against the preparation alone and the session run alone.
// Preparation + decoding per crop = (predict - session) / crops.
#include <benchmark/benchmark.h>

#include <random>

#include "inference/onnx_runtime.h"
#include "inference/run.h"
#include "fixtures/model_service.h"
#include "fixtures/recogniser_models.h"
#include "fixtures/temp_home.h"
#include "recognition/generations/plate_ocr_v16.h"

namespace {

// The fixture model has 25 steps of 48 scores each and takes a 64 x 256 input.
constexpr int64_t kSteps = 25, kWidth = 48, kHeight = 64, kInputWidth = 256;

struct Setup {
  zantrel::testkit::TempHome home;
  zantrel::testkit::ModelService service;
  std::string model;
  std::unique_ptr<zantrel::za_anpr_ocr_v16_base> ocr;
  zantrel::ort::Session session;  // the same model, for the session-only figure
  cv::Mat crop;

  Setup() {
    // The fixed seed gives the same scripted scores, and so the same model, on every run.
    std::mt19937 rng(3);
    std::normal_distribution<float> score(0.0f, 3.0f);
    std::vector<float> scores(kSteps * kWidth);
    for (auto& s : scores) s = score(rng);
    model = zantrel::testkit::scripted_recogniser_model(kSteps, kWidth, scores);
    zantrel::testkit::RecogniserConfig config;
    // The vocabulary has 48 entries: ids 0 to 3 are "<0>" to "<3>", and each later id is '0' + i %
    // 43, so id 43 is '0' and id 47 is '4'.
    for (int i = 0; i < kWidth; ++i) config.vocab.push_back(i < 4 ? "<" + std::to_string(i) + ">" : std::string(1, char('0' + i % 43)));
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    // Ids 4 to 39 (36 of them) form the "kr" mapping.
    for (int i = 4; i < 40; ++i) ids.push_back(i);
    config.national_mappings = {{"kr", ids}};
    config.input_size = {kHeight, kInputWidth};
    // The recogniser below is created after the fixture service has been given this generation-16
    // fp32 model and its config.
    zantrel::testkit::serve_recogniser(service, 16, "fp32", model, config.text());
    ocr = zantrel::za_anpr_ocr_v16("fp32", "korea", "cpu");
    // A second session, built from the same model bytes, that the session-only benchmark runs
    // directly.
    session = zantrel::ort::create_session(model.data(), model.size());
    crop = cv::Mat(64, 200, CV_8UC3);
    cv::randu(crop, 0, 256);
  }
};

Setup& setup() {
  // Built once, on first use by whichever benchmark runs first, and shared by all of them.
  static Setup s;
  return s;
}

// Copies of a cv::Mat share the pixel buffer, so the n crops hold identical data.
std::vector<cv::Mat> crops(int n) { return std::vector<cv::Mat>(n, setup().crop); }

void per_crop(benchmark::State& state, int n) {
  state.SetItemsProcessed(state.iterations() * n);
  // kIsRate divides iterations x n by the elapsed seconds, and kInvert turns that into seconds per
  // crop: 8,000 crops in 0.4 s is 50e-6 s, shown as 50u.
  state.counters["us_per_crop"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                         benchmark::Counter::kIs1000);
}

void BM_PredictBatched(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto batch = crops(n);
  for (auto _ : state) benchmark::DoNotOptimize(setup().ocr->predict(batch));
  per_crop(state, n);
}

void BM_PredictOneByOne(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto batch = crops(n);
  for (auto _ : state)
    for (const auto& c : batch) benchmark::DoNotOptimize(setup().ocr->predict(c));
  per_crop(state, n);
}

void BM_PreparationOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto batch = crops(n);
  // Prepares the same n crops that predict gets, without running the session.
  for (auto _ : state) benchmark::DoNotOptimize(setup().ocr->preprocess_batch(batch));
  per_crop(state, n);
}

void BM_SessionOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // A constant 0.5 tensor, because values do not matter here. For n = 32 it holds 32 x 3 x 64 x
  // 256 = 1,572,864 floats.
  std::vector<float> tensor(static_cast<std::size_t>(n) * 3 * kHeight * kInputWidth, 0.5f);
  const zantrel::inference::Input input(tensor, {n, 3, kHeight, kInputWidth});
  auto& s = setup().session;
  for (auto _ : state) benchmark::DoNotOptimize(zantrel::inference::run_first(s, {input}));
  per_crop(state, n);
}

}  // namespace

BENCHMARK(BM_PredictBatched)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PredictOneByOne)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreparationOnly)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionOnly)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
