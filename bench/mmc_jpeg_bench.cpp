// JPEG preparation for the vehicle-attribute service on a noisy full-HD
// image: the common case (one encode after the 640-pixel bound) and the worst
// case (every quality too large: full search and last-resort downscale).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "vehicle_attributes/cloud/mmc_cloud.h"

namespace {

// Counts encodes; with `inflate`, reports every real encoding as too large,
// so each call walks the whole quality search and the last-resort downscale.
class CountingClient : public zantrel::za_anpr_mmc {
 public:
  using za_anpr_mmc::za_anpr_mmc;
  mutable int encodes = 0;
  bool inflate = false;
  std::string _jpeg_encode(const zantrel::imaging::Picture& p, int q) const override {
    ++encodes;
    std::string bytes = za_anpr_mmc::_jpeg_encode(p, q);
    if (inflate && bytes.size() < 300000) bytes.resize(300000, '\0');
    return bytes;
  }
};

cv::Mat noisy(int w, int h, int amplitude) {
  cv::Mat base(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) base.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / w, y * 255 / h, (x + y) % 256);
  cv::Mat noise(h, w, CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(amplitude));
  return base + noise;
}

CountingClient& client() {
  ::setenv("ZANTREL_MMC_URL", "http://127.0.0.1:9/v1/mmc", 0);
  static CountingClient c(std::string("bench"), std::string("bench"));
  return c;
}

void run(benchmark::State& state, const cv::Mat& image, bool inflate) {
  auto& c = client();
  c.inflate = inflate;
  std::size_t bytes = 0;
  c.encodes = 0;
  for (auto _ : state) {
    bytes = c._to_jpeg_bytes(image).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["encodes_per_call"] = static_cast<double>(c.encodes) / static_cast<double>(state.iterations());
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

void BM_CommonCase(benchmark::State& state) { run(state, noisy(1920, 1080, 40), false); }
void BM_WorstCase(benchmark::State& state) { run(state, noisy(1920, 1080, 40), true); }

}  // namespace

BENCHMARK(BM_CommonCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorstCase)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
