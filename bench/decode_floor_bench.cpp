// A 12-megapixel photo-like JPEG (4000 x 3000) decoded to BGR by the
// picture layer against its floor: libjpeg-turbo straight into a buffer
// kept from call to call (bench/floor_jpeg.h, written apart from the
// layer). Each round decodes once with each way, in turn:
//   floor          libjpeg-turbo into the kept buffer
//   buffers        decode_bgr(bytes, DecodeBuffers): the layer, memory kept
//   new array      decode_bgr(bytes): the layer, a new array per call
//   new picture    decode(bytes): the layer, a new RGB picture per call
//
//   bench_decode_floor [--rounds R] [--file JPEG]
//
// (--file: that JPEG instead of the generated one.)
//
// Prints the median milliseconds of each over R rounds (default 21), the
// median of each round's ratio to the floor, and the load average before
// and after. Goal: buffers <= 1.3 x floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bench_support.h"
#include "floor_jpeg.h"
#include "imaging/picture.h"

namespace {

using Clock = std::chrono::steady_clock;



// Smooth light across the frame, blocks of other colours and sensor noise.
std::string photo_jpeg(int width, int height) {
  cv::Mat m(height, width, CV_8UC3);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x)
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 180 / width, y * 180 / height, ((x + y) / 4) % 180);
  cv::RNG rng(12);
  for (int k = 0; k < 40; ++k) {
    const cv::Rect r(rng.uniform(0, width - 400), rng.uniform(0, height - 300), rng.uniform(40, 400),
                     rng.uniform(40, 300));
    m(r) = m(r) * 0.4 + cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)) * 0.6;
  }
  cv::Mat noise(m.size(), CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 20);
  m += noise;
  return zantrel::imaging::encode_bgr(m, ".jpg", 90);
}

double ms(const std::function<void()>& f) {
  const auto t = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::string(argv[i]) == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--rounds R] [--file JPEG]\n", argv[0]);
      return 2;
    }
  }
  namespace imaging = zantrel::imaging;
  std::string jpeg;
  if (file.empty()) {
    jpeg = photo_jpeg(4000, 3000);
  } else {
    std::ifstream in(file, std::ios::binary);
    jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  const imaging::ImageHeader header = imaging::probe(jpeg);
  std::printf("%d x %d JPEG of %zu bytes, %d rounds; load average before: %s\n", header.width, header.height,
              jpeg.size(), rounds, zantrel::bench::load_average().c_str());

  zantrel::bench::FloorJpegReader floor;
  imaging::DecodeBuffers buffers;
  size_t check = 0;  // keeps every result in use
  const std::vector<std::pair<const char*, std::function<void()>>> ways = {
      {"floor", [&] { check += floor.decode(bytes, jpeg.size()).at<uint8_t>(header.height / 2, header.width); }},
      {"buffers", [&] { check += imaging::decode_bgr(jpeg.data(), jpeg.size(), buffers).at<uint8_t>(header.height / 2, header.width); }},
      {"new array", [&] { check += imaging::decode_bgr(jpeg).at<uint8_t>(header.height / 2, header.width); }},
      {"new picture", [&] { check += imaging::decode(jpeg).data()[header.height / 2 * header.width * 3 + header.width]; }},
  };
  for (const auto& w : ways) w.second();  // warm-up: libraries, kept buffers

  std::vector<std::vector<double>> times(ways.size()), ratios(ways.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < ways.size(); ++i) times[i].push_back(ms(ways[i].second));
    for (size_t i = 0; i < ways.size(); ++i) ratios[i].push_back(times[i].back() / times[0].back());
  }
  std::printf("%-12s %10s %14s\n", "", "median ms", "x floor, paired");
  for (size_t i = 0; i < ways.size(); ++i)
    std::printf("%-12s %10.1f %14.2f%s\n", ways[i].first, zantrel::bench::median(times[i]), zantrel::bench::median(ratios[i]),
                i == 1 ? "  (goal <= 1.3)" : "");
  std::printf("load average after: %s (check %zu)\n", zantrel::bench::load_average().c_str(), check);
  return 0;
}
