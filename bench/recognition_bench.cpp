// POST /api/anpr throughput of the server application (create_app on a real
// HTTP server on 127.0.0.1): a 1920x1080 JPEG uploaded by 16 clients at
// once, with recognition pools of 1, 2, 4 and 8 workers, the convolutional
// detector fixture (about 3.5 G multiply-adds per image) and the scripted
// recogniser. Each pool size runs in a process of its own, because the
// server sizes the runtime's threads once per process (cores / workers).
// Reports requests per second, the 50th and 99th percentile latency and the
// speed-up over one worker.
//
// After each pool size of N workers, the same process measures the server
// floor: N processes of the read floor (bench/read_floor.cpp, which shares
// no code with the recognition road) side by side, one runtime thread each,
// on the same model files and copies of the same JPEG, in pictures per
// second; and the server's rate against it.
//
// With one worker it also measures, on one thread, the work of a
// recognition outside the pipeline (decode, store, image files, log,
// watchlist) against the pipeline's own time and against decoding and
// writing the same image files alone.
//
//   bench_recognition [seconds per pool size, default 8] [--floor PROGRAM]
//
// PROGRAM is the read floor (the one built beside this bench by default).
// One worker already runs the models on all the runtime threads the server
// gives it (cores / workers); ZANTREL_ORT_THREADS=1 gives every pool size one
// runtime thread per worker, which shows how the pool itself scales, and is
// how the server is compared with its floor.
// Goals (ZANTREL_ORT_THREADS=1): 8 workers >= 0.7x the floor of 8
// processes; N workers >= 0.8 x N x one worker; outside / pipeline <= 0.5.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "common/files.h"
#include "fixtures/anpr_models.h"
#include "fixtures/detector_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "imaging/picture.h"
#include "net/http_client.h"
#include "server/core/detection_images.h"
#include "server/core/memory_return.h"
#include "server/core/recognition_service.h"

using namespace zantrel;
using namespace zantrel::server;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 16;
const char* const kBoundary = "bench-boundary";

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A photo-like picture: smooth gradients with mild sensor noise.
std::string photo_jpeg() {
  cv::Mat m(1080, 1920, CV_8UC3), noise(1080, 1920, CV_8UC3);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) m.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 200 / 1920, y * 200 / 1080, (x + y) % 200);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(24));
  m += noise;
  return imaging::encode_jpeg(imaging::from_bgr(m), 90);
}

std::string upload_body(const std::string& jpeg) {
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"car.jpg\"\r\n"
         "Content-Type: image/jpeg\r\n\r\n" +
         jpeg + "\r\n--" + kBoundary + "--\r\n";
}

struct Figures {
  double rate = 0, p50 = 0, p99 = 0;
  long failures = 0;
};

Figures load(int port, const std::string& body, double seconds) {
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<long> failures{0};
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      http::Request r;
      r.method = "POST";
      r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/anpr?pretty=false";
      r.body = body;
      r.headers = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};
      r.read_timeout = std::chrono::seconds(120);
      while (!stop.load()) {
        const auto t = Clock::now();
        try {
          const http::Response a = http::send(r);
          if (a.status != 200 || a.body.find("\"success\":true") == std::string::npos) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
        latencies[c].push_back(ms_between(t, Clock::now()));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  const double elapsed = ms_between(start, Clock::now()) / 1000.0;
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  if (all.empty()) return f;
  f.rate = all.size() / elapsed;
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.failures = failures;
  return f;
}

// One thread: process_image outside its pipeline call, against decoding and
// writing the same files alone.
void outside_the_pipeline(FILE* report, const std::string& jpeg) {
  const int rounds = 30;
  double total = 0, pipeline = 0, alone = 0;
  std::size_t plates = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    const ProcessImageResult r = process_image(jpeg, "bench");
    total += ms_between(t, Clock::now());
    pipeline += r.processing_sec * 1000.0;
    plates += r.results.size();

    Json boxes = Json::array();
    for (const auto& p : r.results) boxes.push_back(p["ltrb"]);
    t = Clock::now();
    const cv::Mat bgr = imaging::decode_bgr(jpeg);
    _save_detection_images(bgr, boxes, 1000000 + i, jpeg);
    alone += ms_between(t, Clock::now());
  }
  const double outside = (total - pipeline) / rounds;
  std::fprintf(report, "\none thread, ms per image (%.1f plates per image):\n", static_cast<double>(plates) / rounds);
  std::fprintf(report, "  process_image:                %8.2f\n", total / rounds);
  std::fprintf(report, "  of which the pipeline call:   %8.2f\n", pipeline / rounds);
  std::fprintf(report, "  outside the pipeline:         %8.2f\n", outside);
  std::fprintf(report, "  decode + image files alone:   %8.2f\n", alone / rounds);
  std::fprintf(report, "  ratio (goal <= 1.2):          %8.2f\n", outside / (alone / rounds));
  std::fprintf(report, "  outside / pipeline (goal <= 0.5): %4.2f\n", outside / (pipeline / rounds));
}

// The server floor: `processes` copies of the read floor (a program that
// shares no code with the recognition road: libjpeg-turbo, OpenCV, ONNX
// Runtime's C++ API) side by side, each with one runtime thread, over
// `pictures` copies of the bench's JPEG, on the model files the server
// loaded. Pictures per second of them all; 0 without a floor program.
double server_floor(const std::string& program, const std::filesystem::path& home, const std::string& jpeg,
                    int processes, int pictures) {
  if (program.empty()) return 0;
  namespace fs = std::filesystem;
  const fs::path cache = home / ".zantrel" / "zantrel_anpr_data" / "v16";
  const Json config = parse_json(read_file(cache / "zantrel_anpr_r_v16_fp32_config.dat"));
  const fs::path folder = home / "floor-pictures";
  fs::create_directories(folder);
  for (int i = 0; i < pictures; ++i) testkit::write_file(folder / ("p" + std::to_string(1000 + i) + ".jpg"), jpeg);
  const std::vector<std::string> argv{program,
                                      (cache / "zantrel_anpr_d_v16_640p_fp32.dat").string(),
                                      (cache / "zantrel_anpr_r_v16_fp32.dat").string(),
                                      std::to_string(config["input_size"][0].get<int>()),
                                      std::to_string(config["input_size"][1].get<int>()),
                                      "1",
                                      folder.string()};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDOUT_FILENO);
      execv(args[0], args.data());
      std::_Exit(127);
    }
    children.push_back(pid);
  }
  bool failed = false;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  const double wall = ms_between(start, Clock::now()) / 1000.0;
  if (failed) {
    std::fprintf(stderr, "the floor program failed: %s\n", program.c_str());
    return 0;
  }
  return processes * pictures / wall;
}

// One pool size in this process; prints its row ("workers rate p50 p99
// failures floor") on the report stream: the server's requests per second,
// then the server floor with as many processes as workers.
int run_pool(int workers, double seconds, const std::string& floor_program, FILE* report) {
  testkit::TempHome home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  service.add(testkit::detector_v16_remote_name("640p_fp32"), testkit::conv_detector_model_bytes(640));

  const std::string jpeg = photo_jpeg();
  {
    bench::BenchServer server(workers);
    if (!server.up()) {
      std::fprintf(stderr, "the server did not start with its models\n");
      return 1;
    }
    const std::string body = upload_body(jpeg);
    load(server.port(), body, 1.0);  // warm-up
    const Figures f = load(server.port(), body, seconds);
    std::fprintf(report, "%d %.4f %.2f %.2f %ld", workers, f.rate, f.p50, f.p99, f.failures);
  }
  // Each floor process loads its two models once, then decodes and
  // recognises 80 pictures (a few seconds).
  std::fprintf(report, " %.4f\n", server_floor(floor_program, home.path(), jpeg, workers, 80));
  if (workers == 1) outside_the_pipeline(report, jpeg);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zantrel::server::share_heap_arenas();  // as the server program does first
  // Child mode: bench_recognition --workers N SECONDS [FLOOR PROGRAM]
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--workers") == 0) {
    // The server logs a line per request on standard output: the report
    // goes to the original standard output, the log to /dev/null.
    std::fflush(stdout);
    FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
    const int rc = run_pool(std::atoi(argv[2]), std::atof(argv[3]), argc == 5 ? argv[4] : "", report);
    std::fflush(report);
    std::_Exit(rc);
  }

  std::string seconds = "8";
#ifdef ZANTREL_FLOOR_PATH
  std::string floor = ZANTREL_FLOOR_PATH;
#else
  std::string floor;
#endif
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--floor") == 0 && i + 1 < argc)
      floor = argv[++i];
    else
      seconds = argv[i];
  }
  std::printf("POST /api/anpr through create_app, 1920x1080 JPEG, %d clients, %s s per pool size, %u cores, "
              "runtime threads per worker: %s\n",
              kClients, seconds.c_str(), std::thread::hardware_concurrency(),
              std::getenv("ZANTREL_ORT_THREADS") ? std::getenv("ZANTREL_ORT_THREADS") : "cores / workers");
  if (floor.empty()) std::printf("(no floor program: --floor PATH to the read floor for the server floor)\n");
  std::printf("  workers   requests/s   p50 ms   p99 ms   speed-up   failures   floor pictures/s   server/floor\n");
  std::fflush(stdout);
  double one = 0;
  std::string tail;
  for (int workers : {1, 2, 4, 8}) {
    int out[2];
    if (pipe(out) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string n = std::to_string(workers);
      std::vector<const char*> args{argv[0], "--workers", n.c_str(), seconds.c_str()};
      if (!floor.empty()) args.push_back(floor.c_str());
      args.push_back(nullptr);
      execv("/proc/self/exe", const_cast<char* const*>(args.data()));
      std::_Exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    int w = 0;
    double rate = 0, p50 = 0, p99 = 0, floor_rate = 0;
    long failures = 0;
    if (std::sscanf(text.c_str(), "%d %lf %lf %lf %ld %lf", &w, &rate, &p50, &p99, &failures, &floor_rate) != 6) {
      std::printf("  %7d   failed (status %d)\n", workers, status);
      continue;
    }
    if (workers == 1) {
      one = rate;
      tail = text.substr(text.find('\n') + 1);
    }
    std::printf("  %7d   %10.2f   %6.1f   %6.1f   %7.2fx   %8ld   %16.2f   %12.2f\n", workers, rate, p50, p99,
                one ? rate / one : 0.0, failures, floor_rate, floor_rate > 0 ? rate / floor_rate : 0.0);
    std::fflush(stdout);
  }
  std::printf("%s", tail.c_str());
  return 0;
}
