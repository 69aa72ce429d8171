// The on-device client's own work per plate, outside the model: crop around
// the plate, resize to the long side, JPEG, Base64 and the JSON body, on a
// noisy 1920 x 1080 picture with the default settings (margin 12, long side
// 1280, quality 90). Also the once-per-call picture conversion, the reading
// of a reply, and one whole enrich() against a loopback server that answers
// at once. Run on one core: taskset -c 0 bench_mmc_local
#include <benchmark/benchmark.h>

#include "common/json.h"
#include "fixtures/http_stub.h"
#include "vehicle_attributes/local/mmc_local.h"

namespace {

using zantrel::Json;
using zantrel::za_anpr_mmc_local;
namespace imaging = zantrel::imaging;
namespace mmc = zantrel::mmc_local;

cv::Mat noisy(int w, int h, int amplitude) {
  cv::Mat base(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) base.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / w, y * 255 / h, (x + y) % 256);
  cv::Mat noise(h, w, CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(amplitude));
  return base + noise;
}

const cv::Mat& image() {
  static const cv::Mat m = noisy(1920, 1080, 40);
  return m;
}

const imaging::Picture& picture() {
  static const imaging::Picture p = imaging::from_bgr(image());
  return p;
}

za_anpr_mmc_local& client() {
  static za_anpr_mmc_local c({.server_url = ""});  // attached to nothing: no traffic
  return c;
}

// Plate boxes as fractions of 1920 x 1080, by plate width in pixels.
std::array<double, 4> box(int plate_width) {
  const double w = plate_width, h = plate_width / 4.0;
  return {(960 - w / 2) / 1920, (600 - h / 2) / 1080, (960 + w / 2) / 1920, (600 + h / 2) / 1080};
}

void BM_PictureConversion(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(imaging::from_bgr(image()));
}

void BM_CropResize(benchmark::State& state) {
  const auto b = box(static_cast<int>(state.range(0)));
  imaging::Picture crop;
  for (auto _ : state) crop = mmc::_expand_crop(picture(), b, client()._expand10, client()._target_long);
  state.SetLabel(std::to_string(crop.width()) + "x" + std::to_string(crop.height()));
}

void BM_Jpeg(benchmark::State& state) {
  const auto crop = mmc::_expand_crop(picture(), box(static_cast<int>(state.range(0))), 120, 1280);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = imaging::encode_jpeg(crop, 90).size();
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

// Crop, resize, JPEG, Base64 and JSON: everything per plate before sending.
void BM_PerPlate(benchmark::State& state) {
  const auto b = box(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto crop = mmc::_expand_crop(picture(), b, client()._expand10, client()._target_long);
    bytes = client()._request_body(crop).size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

// A whole picture (no box): shrunk by bicubic in place of the crop.
void BM_WholePicture(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(client()._request_body(picture()));
}

void BM_ReadAnswer(benchmark::State& state) {
  const Json content =
      "Sure. {\"make\": \"Toyota\", \"make_conf\": 0.91, \"model\": \"Corolla\", \"model_conf\": 0.82, "
      "\"color\": \"white\", \"color_conf\": 0.95, \"type\": \"sedan\", \"type_conf\": 0.9, "
      "\"plate\": \"AB123CD\", \"plate_conf\": 0.88, \"plate_nation\": \"DE\", \"plate_nation_conf\": 0.7, "
      "\"vehicle_side\": \"front\", \"vehicle_side_conf\": 0.93}";
  for (auto _ : state) benchmark::DoNotOptimize(mmc::_to_mmc(mmc::_extract_json(content)));
}

// One plate through enrich(), the loopback server answering at once: the
// conversion, the per-plate work, the HTTP exchange and the reading.
void BM_EnrichOnePlateLoopback(benchmark::State& state) {
  zantrel::testkit::StubServer stub;
  stub.on("POST", "/v1/chat/completions",
          {.status = 200,
           .body = R"({"choices": [{"message": {"content": "{\"make\": \"Kia\", \"make_conf\": 0.9}"}}]})",
           .content_type = "application/json"});
  za_anpr_mmc_local c({.server_url = stub.url()});
  const auto b = box(120);
  const Json queries = Json::array({Json{{"ltrb", Json::array({b[0], b[1], b[2], b[3]})}}});
  for (auto _ : state) benchmark::DoNotOptimize(c.enrich(image(), queries));
}

}  // namespace

BENCHMARK(BM_PictureConversion)->Unit(benchmark::kMillisecond);
// Plate widths: 40 px (crop 1000 x 250, enlarged), 120 px (1920 x 750, cut
// at the edges, shrunk), 200 px (whole width).
BENCHMARK(BM_CropResize)->Arg(40)->Arg(120)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Jpeg)->Arg(40)->Arg(120)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerPlate)->Arg(40)->Arg(120)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholePicture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAnswer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnrichOnePlateLoopback)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
