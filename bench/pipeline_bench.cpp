// Pipeline overhead outside the models: crops, wrapping, records and the
// vehicle-attribute merge for a 1920x1080 image with 5 plates. The detector,
// recogniser and client answer at once, so the time is the pipeline's own.
#include <benchmark/benchmark.h>

#include "pipeline/pipeline.h"

using namespace zantrel;

namespace {

class InstantDetector : public DetectorModel {
 public:
  std::vector<Detection> detector(const cv::Mat&) override {
    std::vector<Detection> out;
    for (int i = 0; i < 5; ++i) {
      Detection d;
      d.box = {100.0 + 300 * i, 500.5, 300.0 + 300 * i, 564.5};
      d.score = 0.9f;
      out.push_back(d);
    }
    return out;
  }
  std::string type_name() const override { return "instant_detector"; }
};

class InstantOcr : public OcrModel {
 public:
  PlateReading predict(const imaging::Picture& p) override { return {"AB" + std::to_string(p.width()), 97}; }
  std::string type_name() const override { return "instant_ocr_v16"; }
};

class InstantClient : public VehicleAttributeClient {
 public:
  Json enrich(const cv::Mat&, const Json& queries) override {
    Json results = Json::array();
    for (size_t i = 0; i < queries.size(); ++i)
      results.push_back(Json{{"mmc_make", "Kia"}, {"mmc_make_conf", 0.9}, {"mmc_color", "red"}, {"mmc_color_conf", 0.8}});
    return Json{{"results", results}, {"mmc_model_sec", 0.1}, {"mmc_request_sec", 0.2}};
  }
};

void BM_PipelineOverhead(benchmark::State& state) {
  cv::Mat image(1080, 1920, CV_8UC3, cv::Scalar(90, 120, 150));
  InstantDetector d;
  InstantOcr r;
  InstantClient c;
  const bool with_client = state.range(0) != 0;
  for (auto _ : state) {
    Json out = zantrel_anpr_from_cv2(&d, &r, image, with_client ? &c : nullptr);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_PipelineOverhead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
