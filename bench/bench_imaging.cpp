// Resize speed against the reference library (python3-pil), side by side in
// one run, single-threaded, with a byte-for-byte check of the outputs.
//
//   build/bin/bench_imaging [repeats] [plain]
//
// "plain" runs the resampler's plain loops (what processors without AVX2 get).
//
// Needs /usr/bin/python3 with python3-pil for the reference column; without
// it only our own times are printed.
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "imaging/picture.h"
#include "imaging/resample_kernels.h"

namespace fs = std::filesystem;
using zantrel::imaging::Filter;
using zantrel::imaging::Mode;
using zantrel::imaging::Picture;

namespace {

// A street-like test picture: smooth shading, edges and noise.
Picture make_input() {
  // The generator is seeded with a fixed 7, so every run builds the same picture and the outputs
  // can be compared from run to run.
  Picture p(1920, 1080, Mode::RGB);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-20, 20);
  for (int y = 0; y < p.height(); ++y) {
    uint8_t* row = p.data() + y * p.stride();
    for (int x = 0; x < p.width(); ++x) {
      // This marks one tile in three, on diagonals of 97x61 tiles, for inversion, which gives hard
      // edges. For example, x=0,y=0 gives 0 and is inverted, while x=97,y=0 gives 1 and is not.
      const bool block = ((x / 97) + (y / 61)) % 3 == 0;
      for (int c = 0; c < 3; ++c) {
        // Each channel has its own slopes. For example, x=900,y=0,c=0 gives 900/9=100 plus noise,
        // which can go below 0 or above 255 until the clamp.
        int v = (x * (c + 1) / 9 + y / (c + 2)) % 256 + noise(rng);
        if (block) v = 255 - v;
        row[x * 3 + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
  }
  return p;
}

struct Case {
  std::string name;
  const Picture* src;
  int w, h;
  Filter filter;
};

// One untimed call warms the resizer and leaves its result in *out for the byte check. The timed
// results are thrown away. With an even count the median is the upper middle one (t[size/2]). main
// keeps repeats at least 1, so t is never empty.
double median_ms(const Case& c, int repeats, Picture* out) {
  *out = zantrel::imaging::resize(*c.src, c.w, c.h, c.filter);
  std::vector<double> t;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    Picture r = zantrel::imaging::resize(*c.src, c.w, c.h, c.filter);
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A zero or non-numeric argument (atoi gives 0) still leaves one repeat.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  // This is set before any resize, so every case, including the warm-up calls, uses the plain
  // loops.
  if (argc > 2 && std::string(argv[2]) == "plain") zantrel::imaging::detail::force_plain_loops(true);
  cv::setNumThreads(1);
  const Picture input = make_input();
  // Read as a box, 900-700 by 564-500 gives the 200x64 source that the third case enlarges.
  const Picture plate = zantrel::imaging::crop(input, 700, 500, 900, 564);
  const std::vector<Case> cases = {
      {"bilinear_1920x1080_to_640x640", &input, 640, 640, Filter::Bilinear},
      {"lanczos_1920x1080_to_640x640", &input, 640, 640, Filter::Lanczos},
      {"lanczos_200x64_to_384x384", &plate, 384, 384, Filter::Lanczos},
  };

  // ours[c.name] default-constructs an entry, and median_ms then assigns the first output into it.
  std::map<std::string, Picture> ours;
  std::map<std::string, double> our_ms;
  for (const auto& c : cases) our_ms[c.name] = median_ms(c, repeats, &ours[c.name]);

  // The reference library on the same picture.
  const fs::path dir = fs::temp_directory_path() / ("zantrel_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    const std::string png = zantrel::imaging::encode_png(input);
    std::ofstream(dir / "input.png", std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
  }
  std::map<std::string, double> ref_ms;
  // The script gets the input PNG, the output directory and the repeat count. main reads back
  // "name ms" lines and the file <name>.raw from that directory.
  const std::string cmd = "/usr/bin/python3 '" ZANTREL_PIL_BENCH_SCRIPT "' '" + (dir / "input.png").string() +
                          "' '" + dir.string() + "' " + std::to_string(repeats);
  // Parsing stops at the first line that is not a name and a number. If the interpreter or library
  // is missing, ref_ms stays empty and every case prints n/a.
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char name[128];
    double ms = 0;
    while (std::fscanf(pipe, "%127s %lf", name, &ms) == 2) ref_ms[name] = ms;
    ::pclose(pipe);
  }

  std::printf("%-32s %10s %10s %8s  %s\n", "case (RGB, median of runs)", "ours ms", "PIL ms", "ratio", "output");
  for (const auto& c : cases) {
    const Picture& o = ours[c.name];
    std::string same = "-";
    double ratio = 0;
    if (ref_ms.count(c.name)) {
      std::ifstream in(dir / (c.name + ".raw"), std::ios::binary);
      std::string ref((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The check covers stride × height bytes, so any row padding must match the reference's raw
      // bytes too.
      const std::string mine(reinterpret_cast<const char*>(o.data()), o.stride() * o.height());
      same = ref == mine ? "identical" : "DIFFERENT";
      // A ratio above 1 means ours is faster. For example, PIL 12 ms against ours 4 ms gives
      // 3.00x.
      ratio = ref_ms[c.name] / our_ms[c.name];
      std::printf("%-32s %10.3f %10.3f %7.2fx  %s\n", c.name.c_str(), our_ms[c.name], ref_ms[c.name], ratio,
                  same.c_str());
    } else {
      std::printf("%-32s %10.3f %10s %8s  %s\n", c.name.c_str(), our_ms[c.name], "n/a", "", same.c_str());
    }
  }
  // This removes the PNG and the reference outputs along with the directory.
  fs::remove_all(dir);
  return 0;
}
