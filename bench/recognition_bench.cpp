// POST /api/anpr throughput on a real server on 127.0.0.1: a 1920x1080 JPEG
// uploaded by 16 clients at once, with recognition pools of 1, 2, 4 and 8
// workers (the convolutional detector fixture, about 3.5 G multiply-adds per
// image, and the scripted recogniser). Reports requests per second and the
// 50th and 99th percentile latency per pool size, and the speed-up over one
// worker.
//
// Then, on one thread, the work of one recognition outside the pipeline
// (decode, store, image files, log, watchlist) against decoding and writing
// the same image files alone.
//
//   bench_recognition [seconds per pool size, default 8]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fixtures/anpr_models.h"
#include "fixtures/detector_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "imaging/picture.h"
#include "net/http_client.h"
#include "server/core/detection_images.h"
#include "server/core/model_loading.h"
#include "server/core/recognition_pool.h"
#include "server/core/recognition_service.h"
#include "server/core/server_state.h"
#include "server/endpoints/registry.h"
#include "server/http/server.h"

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
        const http::Response a = http::send(r);
        if (a.status != 200 || a.body.find("\"success\":true") == std::string::npos) ++failures;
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
  f.rate = all.size() / elapsed;
  f.p50 = all[all.size() / 2];
  f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.failures = failures;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
  // The server logs a line per request on standard output: the report goes
  // to the original standard output, the log to /dev/null.
  std::fflush(stdout);
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
  testkit::TempHome home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  service.add(testkit::detector_v16_remote_name("640p_fp32"), testkit::conv_detector_model_bytes(640));

  settings::ServerConfig config = settings::get_default_config();
  config["mmc"]["enabled"] = false;
  state.config.replace(config);
  const auto dir = home.zantrel_dir();
  std::filesystem::create_directories(dir / "results");
  state.db.store(std::make_shared<store::ANPRDatabase>(dir / "server_history.db"));
  state.results_dir.set(dir / "results");
  if (!init_models(config)) {
    std::fprintf(stderr, "models did not load\n");
    return 1;
  }
  executor.store(std::make_shared<RecognitionPool>(1));

  web::RouteTable routes;
  register_recognition_routes(routes);
  web::ServerOptions options;
  options.port = 0;
  options.docs = false;
  web::Server server(std::move(routes), options);
  server.start();

  const std::string jpeg = photo_jpeg();
  const std::string body = upload_body(jpeg);
  std::fprintf(report, "POST /api/anpr, 1920x1080 JPEG (%zu bytes), %d clients, %.0f s per pool size, %u cores\n",
              jpeg.size(), kClients, seconds, std::thread::hardware_concurrency());
  std::fprintf(report, "  workers   requests/s   p50 ms   p99 ms   speed-up   failures\n");
  double one = 0;
  for (int workers : {1, 2, 4, 8}) {
    executor.resize(workers);
    load(server.port(), body, 1.0);  // warm-up
    const Figures f = load(server.port(), body, seconds);
    if (workers == 1) one = f.rate;
    std::fprintf(report, "  %7d   %10.2f   %6.1f   %6.1f   %7.2fx   %8ld\n", workers, f.rate, f.p50, f.p99, f.rate / one,
                f.failures);
  }
  server.stop();

  // One thread: process_image outside its pipeline call, against decoding
  // and writing the same files alone.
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
    _save_detection_images(bgr, boxes, 1000000 + i);
    alone += ms_between(t, Clock::now());
  }
  // The store's part: one detection row and its image names (two commits).
  double stored = 0;
  const auto db = state.db.load();
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    store::NewDetection d;
    d.processing_time = 0.05;
    const int64_t id = db->add_detection(d);
    db->update_image_paths(id, std::to_string(id) + "_full.jpg", std::to_string(id) + "_thumb.jpg");
    stored += ms_between(t, Clock::now());
  }
  const double outside = (total - pipeline) / rounds;
  std::fprintf(report, "\none thread, ms per image (%.1f plates per image):\n", static_cast<double>(plates) / rounds);
  std::fprintf(report, "  process_image:                       %8.2f\n", total / rounds);
  std::fprintf(report, "  of which the pipeline call:          %8.2f\n", pipeline / rounds);
  std::fprintf(report, "  outside the pipeline:                %8.2f\n", outside);
  std::fprintf(report, "  decode + image files alone:          %8.2f\n", alone / rounds);
  std::fprintf(report, "  ratio (goal <= 1.2):                 %8.2f\n", outside / (alone / rounds));
  std::fprintf(report, "  the store's two writes alone:        %8.2f\n", stored / rounds);
  std::fflush(report);
  executor.load()->shutdown(true);
  return 0;
}
