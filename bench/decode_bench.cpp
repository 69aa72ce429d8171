// Decoding and encoding a full-HD photo-like picture in each format, single
// threaded: the picture (decode), the BGR array the pipeline wants by the
// road through the picture (to_bgr(convert(decode(...)))) and straight
// (decode_bgr), and saving a BGR array by its suffix.
//
//   build/bin/bench_decode [--benchmark_filter=Decode]
//
// Decode and DecodeThenToBgr call only functions the earlier OpenCV-based
// picture layer had too: built against it (with the inputs made by OpenCV's
// writers), they give the figures this layer is compared with.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>

#include "imaging/picture.h"

namespace {

using namespace zantrel::imaging;

// A street-like picture: smooth shading, blocks with edges, sensor noise.
const Picture& photo() {
  static const Picture p = [] {
    Picture pic(1920, 1080, Mode::RGB);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (int y = 0; y < pic.height(); ++y) {
      uint8_t* row = pic.data() + y * pic.stride();
      for (int x = 0; x < pic.width(); ++x) {
        const bool block = ((x / 97) + (y / 61)) % 3 == 0;
        for (int c = 0; c < 3; ++c) {
          int v = (x * (c + 1) / 9 + y / (c + 2)) % 256 + noise(rng);
          if (block) v = 255 - v;
          row[x * 3 + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
      }
    }
    return pic;
  }();
  return p;
}

const std::string& file_bytes(int format) {
  static const std::string files[] = {
      encode_jpeg(photo(), 90),
      encode_png(photo()),
      encode_bgr(to_bgr(photo()), ".bmp", 0),
      encode_bgr(to_bgr(photo()), ".tif", 0),
  };
  return files[format];
}

const char* kFormats[] = {"Jpeg", "Png", "Bmp", "Tiff"};

void Decode(benchmark::State& state) {
  const std::string& bytes = file_bytes(static_cast<int>(state.range(0)));
  state.SetLabel(kFormats[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(decode(bytes));
}
BENCHMARK(Decode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void DecodeThenToBgr(benchmark::State& state) {
  const std::string& bytes = file_bytes(static_cast<int>(state.range(0)));
  state.SetLabel(kFormats[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(to_bgr(convert(decode(bytes), Mode::RGB)));
}
BENCHMARK(DecodeThenToBgr)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void DecodeBgr(benchmark::State& state) {
  const std::string& bytes = file_bytes(static_cast<int>(state.range(0)));
  state.SetLabel(kFormats[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(decode_bgr(bytes));
}
BENCHMARK(DecodeBgr)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Saving an annotated picture: JPEG at quality 75 by way of a picture (the
// old road) and straight from the array.
void SaveJpegThroughPicture(benchmark::State& state) {
  const cv::Mat bgr = to_bgr(photo());
  for (auto _ : state) benchmark::DoNotOptimize(encode_jpeg(from_bgr(bgr), 75));
}
BENCHMARK(SaveJpegThroughPicture)->Unit(benchmark::kMillisecond);

void SaveBgr(benchmark::State& state) {
  static const char* suffixes[] = {".jpg", ".png", ".bmp", ".tif"};
  const cv::Mat bgr = to_bgr(photo());
  state.SetLabel(suffixes[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(encode_bgr(bgr, suffixes[state.range(0)], 75));
}
BENCHMARK(SaveBgr)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
