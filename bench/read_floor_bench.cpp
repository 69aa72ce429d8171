// `za-anpr read` over a folder of photos against its floor, the separate
// program read_floor (bench/read_floor.cpp): the same decode, preparation,
// two models and recogniser calls, written apart from the recognition road
// with libjpeg-turbo, OpenCV and ONNX Runtime's C++ API, every buffer kept
// from picture to picture. Both run as whole processes, in turn, in the
// same call, so a machine whose speed drifts affects both alike.
//
//   bench_read_floor [--images N] [--rounds R] [--conv] [--hold]
//
// N generated 1920x1080 photo-like JPEGs (default 100), R paired rounds
// (default 3). The models are the test kit's generation-16 pair served by
// the loopback model-service stand-in into a temporary HOME (the floor
// reads the same files from the model cache); --conv serves the
// convolutional detector fixture instead (realistic detector compute).
// Before timing, the floor's recogniser calls are checked against the
// plates `read` reports. Each round also runs four `za-anpr read`
// processes over a quarter of the images each, at once, against one
// process over all of them, and the same for the floor (what the machine
// allows at best).
//
// Printed: wall and CPU seconds (user + system, from the kernel's account
// of each finished child), medians over the rounds, the ratios the goals
// are stated in, the intra-op thread count in force (the console's choice,
// or ZANTREL_ORT_THREADS; the floor is given the same) and the load
// average before and after.
//
// --hold sets up the same (HOME, stand-in, pictures), prints how to reach
// them and the floor's command line, and waits for Enter, for timing other
// command lines by hand.
//
// Goals: read <= 1.15 x floor wall; read CPU <= 1.2 x wall x intra-op
// threads; four processes over a quarter each >= 3 x faster than one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "cli/read_command.h"
#include "fixtures/anpr_models.h"
#include "fixtures/detector_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "imaging/picture.h"
#include "inference/onnx_runtime.h"

extern char** environ;

using namespace zantrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- Timing of child processes ----

struct Run {
  double wall = 0, cpu = 0;
};

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

pid_t start(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
    std::exit(1);
  }
  return pid;
}

// Waits for one child; returns its CPU seconds and checks its status.
double reap(pid_t pid) {
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %d failed (status %d)\n", static_cast<int>(pid), status);
    std::exit(1);
  }
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the command lines at once; wall time until the last ends, CPU of all.
Run run_together(const std::vector<std::vector<std::string>>& lines) {
  const auto t0 = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& argv : lines) pids.push_back(start(argv));
  Run r;
  for (pid_t pid : pids) r.cpu += reap(pid);
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}



// ---- Pictures ----

// A photo-like 1920x1080 picture: smooth light falling across the frame,
// shapes of varied colour, a bright plate-like box and sensor noise; each
// index gives another picture.
std::string photo_jpeg(int index) {
  cv::RNG rng(1000 + index);
  cv::Mat m(1080, 1920, CV_8UC3);
  const int dx = index * 37 % 200, dy = index * 53 % 200;
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x)
      m.at<cv::Vec3b>(y, x) = cv::Vec3b((x + dx) * 180 / 2120, (y + dy) * 180 / 1280, ((x + y) / 4 + dx) % 180);
  for (int k = 0; k < 12; ++k) {
    const cv::Point p(rng.uniform(0, 1800), rng.uniform(0, 1000));
    const cv::Size s(rng.uniform(40, 600), rng.uniform(40, 400));
    const cv::Scalar colour(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255));
    cv::Mat roi = m(cv::Rect(p, s) & cv::Rect(0, 0, m.cols, m.rows));
    roi = roi * 0.4 + colour * 0.6;
  }
  m(cv::Rect(880 + dx, 700 + dy / 2, 240, 60)).setTo(cv::Scalar(235, 235, 235));
  cv::Mat noise(m.size(), CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 20);
  m += noise;
  return imaging::encode_jpeg(imaging::from_bgr(m), 90);
}

}  // namespace

int main(int argc, char** argv) {
  int images = 100, rounds = 3;
  bool conv = false, hold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--images" && i + 1 < argc) images = std::max(4, std::atoi(argv[++i]));
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--conv") conv = true;
    else if (a == "--hold") hold = true;
    else {
      std::fprintf(stderr, "usage: %s [--images N] [--rounds R] [--conv] [--hold]\n", argv[0]);
      return 2;
    }
  }

  testkit::TempHome home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  if (conv) service.add(testkit::detector_v16_remote_name("640p_fp32"), testkit::conv_detector_model_bytes(640));
  testkit::TempDir dir("za-anpr-floor");
  const fs::path all = dir / "all";
  for (int i = 0; i < images; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img%03d.jpg", i);
    testkit::write_file(all / name, photo_jpeg(i));
    const fs::path quarter = dir / ("q" + std::to_string(i % 4));
    fs::create_directories(quarter);
    fs::create_hard_link(all / name, quarter / name);
  }

  auto read_line = [&](const fs::path& folder, const std::string& json) {
    return std::vector<std::string>{ZANTREL_CLI_PATH, "read", folder.string(), "--json", (dir / json).string()};
  };
  // Fills the model cache (and the page cache), so the floor can read the
  // same model files.
  run_together({read_line(all, "warm.json")});

  const int configured = ort::resolve_intra_op_threads(std::getenv("ZANTREL_ORT_THREADS"), cli::console_ort_threads());
  const int threads = configured > 0 ? configured : static_cast<int>(std::thread::hardware_concurrency());
  const fs::path cache = home.path() / ".zantrel" / "zantrel_anpr_data" / "v16";
  const nlohmann::json config = nlohmann::json::parse(testkit::read_file(cache / "zantrel_anpr_r_v16_fp32_config.dat"));
  auto floor_line = [&](const fs::path& folder) {
    return std::vector<std::string>{ZANTREL_FLOOR_PATH,
                                    (cache / "zantrel_anpr_d_v16_640p_fp32.dat").string(),
                                    (cache / "zantrel_anpr_r_v16_fp32.dat").string(),
                                    std::to_string(config["input_size"][0].get<int>()),
                                    std::to_string(config["input_size"][1].get<int>()),
                                    std::to_string(configured),
                                    folder.string()};
  };
  auto shown = [](const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return line;
  };

  if (hold) {
    std::printf("export HOME=%s ZANTREL_MODEL_BASE_URL=%s\npictures: %s (and q0..q3 beside it)\nfloor: %s\n",
                home.path().c_str(), service.base_url().c_str(), all.c_str(), shown(floor_line(all)).c_str());
    std::printf("press Enter to end\n");
    std::fflush(stdout);
    std::getchar();
    return 0;
  }

  // The floor must make as many recogniser calls as `read` reports plates.
  const size_t plates = nlohmann::json::parse(testkit::read_file(dir / "warm.json")).size();
  std::string floor_said;
  {
    FILE* p = popen(shown(floor_line(all)).c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) floor_said += buf;
    if (!p || pclose(p) != 0) {
      std::fprintf(stderr, "the floor failed: %s\n", floor_said.c_str());
      return 1;
    }
  }
  const long calls = std::atol(floor_said.c_str());
  std::printf("%d pictures of 1920x1080, %s detector, %d rounds; intra-op threads %d%s; %u processors\n", images,
              conv ? "convolutional" : "fixture", rounds, configured, configured ? "" : " (runtime's choice)",
              std::thread::hardware_concurrency());
  std::printf("read: %zu plates; floor: %s", plates, floor_said.c_str());
  if (calls != static_cast<long>(plates)) {
    std::fprintf(stderr, "the floor's recogniser calls (%ld) differ from read's plates (%zu)\n", calls, plates);
    return 1;
  }
  std::printf("load average before: %s\n", bench::load_average().c_str());

  std::vector<double> floor_wall, floor_cpu, read_wall, read_cpu, ratio, one_wall, four_wall, four_cpu, speedup,
      floor_speedup;
  for (int r = 0; r < rounds; ++r) {
    const Run f = run_together({floor_line(all)});
    const Run c = run_together({read_line(all, "all.json")});
    floor_wall.push_back(f.wall), floor_cpu.push_back(f.cpu);
    read_wall.push_back(c.wall), read_cpu.push_back(c.cpu);
    ratio.push_back(c.wall / f.wall);

    // Four processes over a quarter each against one over all, for `read`
    // and, as the machine's own ceiling, for the floor (the first floor run
    // of the round is the "one").
    std::vector<std::vector<std::string>> quarters, floor_quarters;
    for (int q = 0; q < 4; ++q) {
      const fs::path folder = dir / ("q" + std::to_string(q));
      quarters.push_back(read_line(folder, "q" + std::to_string(q) + ".json"));
      floor_quarters.push_back(floor_line(folder));
    }
    const Run one = run_together({read_line(all, "one.json")});
    const Run four = run_together(quarters);
    one_wall.push_back(one.wall), four_wall.push_back(four.wall), four_cpu.push_back(four.cpu);
    speedup.push_back(one.wall / four.wall);
    floor_speedup.push_back(f.wall / run_together(floor_quarters).wall);
  }

  const double rw = bench::median(read_wall), rc = bench::median(read_cpu);
  std::printf("medians over %d rounds (seconds)\n", rounds);
  std::printf("  floor           wall %7.3f  cpu %7.3f  (%.1f ms per picture)\n", bench::median(floor_wall),
              bench::median(floor_cpu), 1000 * bench::median(floor_wall) / images);
  std::printf("  za-anpr read    wall %7.3f  cpu %7.3f  (%.1f ms per picture)\n", rw, rc, 1000 * rw / images);
  std::printf("  read / floor wall, paired:      %.3f  (goal <= 1.15)\n", bench::median(ratio));
  std::printf("  read cpu / wall:                 %.3f\n", rc / rw);
  std::printf("  read cpu / (wall x %d threads):  %.3f  (goal <= 1.2)\n", threads, rc / (rw * threads));
  std::printf("  one process over %d          wall %7.3f\n", images, bench::median(one_wall));
  std::printf("  four processes over %d each   wall %7.3f  cpu %7.3f\n", images / 4, bench::median(four_wall),
              bench::median(four_cpu));
  std::printf("  speed-up of four, paired:       %.2f  (goal >= 3)\n", bench::median(speedup));
  std::printf("  the floor's own speed-up of four: %.2f\n", bench::median(floor_speedup));
  std::printf("load average after: %s\n", bench::load_average().c_str());
  return 0;
}
