// POST /api/anpr throughput of the za-anpr-server program (started by this
// bench with its own process set-up, driven over loopback) with saved images
// on, on pictures where the detector finds plates: eight 1920x1080 JPEGs
// made from the test kit's picture (each with its own offset, so no two
// files are alike), the test kit's fixture detector set to find 8 plates in
// every picture (or the convolutional one, BENCH_CONV_DETECTOR=1) and the
// scripted recogniser. Every upload stores a row and writes its full
// picture, thumbnail and 8 crops, as the server does by default.
//
// Two modes:
//
//   bench_recognition --paired [ROUNDS, default 5] [--floor PROGRAM] [--server PROGRAM]
//                     [--server-env NAME=VALUE]...
//
// The server against its floor on 8 workers, paired: each round runs the
// floor (8 read floor processes side by side, one runtime thread each, 100
// pictures each) and the server (800 uploads from 16 keep-alive clients, 50
// each) one after the other, the order swapped every round so that a change
// of load on a shared machine falls on both; prints each round's pictures
// per second, the processor time and page faults per picture of each, the
// detector's time per picture as the server reports it, the load average,
// and the medians and the median of the per-round ratios (goal: server >=
// 0.8x the floor). The server's resident size is read idle before any
// upload, after the last round and 30 s later (goal: <= 1.5x idle), in the
// same run. --server-env sets a variable for the server only (a
// configuration under test: MALLOC_CONF, ZANTREL_ORT_ARENA, ...); --server
// runs another build of the program (the build before a change).
//
//   bench_recognition --batches [ROUNDS, default 5] --server PROGRAM
//
// Batches on this build's program against another build (PROGRAM, the
// build before a change), paired: both started with 8 workers, each in a
// HOME of its own, and each round has 4 keep-alive clients post 4 batches
// each of 25 pictures (POST /api/anpr/batch, the bench's pictures in turn)
// to one program and then to the other, the order swapped every round
// (each client from a loopback address of its own, 127.0.0.2 on);
// prints each round's pictures per second of each (items read with their
// plates; any other is a failure), the processor time per picture of each,
// and the medians and the median of the per-round ratios (goal: >= 1).
//
//   bench_recognition [seconds per pool size, default 8] [--floor PROGRAM]
//
// Recognition pools of 1, 2, 4 and 8 workers, 16 clients each for the given
// seconds, each pool a server program of its own (the program sizes the
// runtime's threads from its workers: cores / workers); after each, the
// floor with as many processes as workers. Then, on one thread of this
// process (set up for serving as the program is, on the program's heap), the
// work of a recognition outside the pipeline (decode, store, image files,
// log, watchlist) against the pipeline's own time and against decoding and
// writing the same image files alone.
//
// PROGRAM is the read floor (bench/read_floor.cpp, the one built beside this
// bench by default): it shares no code with the recognition road, and is
// started with posix_spawn.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <opencv2/imgproc.hpp>

#include "bench_server.h"
#include "bench_support.h"
#include "common/files.h"
#include "detection/backends/box_codec.h"
#include "fixtures/anpr_models.h"
#include "fixtures/detector_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "imaging/picture.h"
#include "net/http_client.h"
#include "server/core/detection_images.h"
#include "server/core/services.h"
#include "server/app/create_app.h"
#include "server/app/serving_process.h"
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

// Picture i of the set: the test kit's 1920x1080 picture with every value
// shifted by 17 i (mod 256), as a JPEG of quality 90.
std::string test_picture_jpeg(int i) {
  cv::Mat m = testkit::synthetic_bgr(1920, 1080);
  m.forEach<cv::Vec3b>([i](cv::Vec3b& p, const int*) {
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] + 17 * i);
  });
  return imaging::encode_jpeg(imaging::from_bgr(m), 90);
}

constexpr int kPictures = 8;
constexpr int kPlates = 8;

std::vector<std::string> test_pictures() {
  std::vector<std::string> out;
  for (int i = 0; i < kPictures; ++i) out.push_back(test_picture_jpeg(i));
  return out;
}

// 8 plates of 10% x 5% of the picture, in two rows of four: from the test
// kit's fixture detector (a head on the picture's first pixel, almost no
// work of its own, so the rest of the road is what is measured), or with
// BENCH_CONV_DETECTOR=1 from the convolutional one (about 3.5 G
// multiply-adds per picture, which dwarfs the rest).
std::string plate_finding_detector() {
  std::vector<testkit::DetectorRow> rows;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 4; ++c)
      rows.push_back(testkit::DetectorRow::constant(0.15f + 0.233f * c, 0.35f + 0.35f * r, 0.1f, 0.05f, 0.9f));
  if (rows.size() != kPlates) std::abort();
  if (std::getenv("BENCH_CONV_DETECTOR")) return testkit::conv_detector_model_bytes(640, rows);
  return testkit::detector_fixture_bytes(640, rows);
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

// The processor time and page faults of this process's children that ended.
bench::ProcessTimes children_times() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  bench::ProcessTimes t;
  t.cpu_seconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                  static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  t.minor_faults = u.ru_minflt;
  t.major_faults = u.ru_majflt;
  return t;
}

bench::ProcessTimes operator-(const bench::ProcessTimes& a, const bench::ProcessTimes& b) {
  return {a.cpu_seconds - b.cpu_seconds, a.minor_faults - b.minor_faults, a.major_faults - b.major_faults};
}

// A client on one kept connection: sends a request and reads the answer
// (a head and a body of Content-Length bytes), again and again.
class KeepAliveClient {
 public:
  // `from`: the loopback address it sends from (127.0.0.1 by default), the
  // client the server counts it as.
  explicit KeepAliveClient(int port, uint32_t from = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    if ((from != INADDR_LOOPBACK && ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KeepAliveClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status and body of one exchange; status 0 when the connection failed.
  std::pair<int, std::string> exchange(const std::string& request) {
    if (fd_ < 0) return {0, {}};
    for (std::size_t done = 0; done < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return {0, {}};
      done += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {0, {}};
    const std::string head = buffer_.substr(0, head_end);
    const int status = std::atoi(head.c_str() + head.find(' ') + 1);
    std::size_t length = 0;
    for (const char* name : {"content-length: ", "Content-Length: "})
      if (auto at = head.find(name); at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    while (buffer_.size() < head_end + 4 + length)
      if (!fill()) return {0, {}};
    std::string body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return {status, std::move(body)};
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

std::string upload_request(const std::string& body) {
  return "POST /api/anpr?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the server reported over a load: its detector's time summed.
struct Reported {
  double detector_sec = 0;
  long answers = 0;
};

// `uploads` uploads from kClients keep-alive clients, each sending its share
// of the pictures in turn; pictures per second (answers with plates only:
// a failure or an answer without kPlates plates counts in `failures`).
double keep_alive_load(int port, const std::vector<std::string>& requests, int uploads, long& failures,
                       Reported* reported = nullptr) {
  std::atomic<long> failed{0};
  std::mutex mutex;
  Reported total;
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Reported mine;
      KeepAliveClient client(port);
      for (int i = c; i < uploads; i += kClients) {
        const auto [status, body] = client.exchange(requests[static_cast<std::size_t>(i) % requests.size()]);
        std::size_t plates = 0;
        for (std::size_t at = 0; (at = body.find("\"plate_text\"", at)) != std::string::npos; ++at) ++plates;
        if (status != 200 || plates != kPlates) {
          if (failed++ == 0 && std::getenv("BENCH_SHOW_FAILURE"))
            std::fprintf(stderr, "status %d, %zu plates: %.400s\n", status, plates, body.c_str());
        }
        if (const auto at = body.find("\"detector_sec\":"); at != std::string::npos) {
          mine.detector_sec += std::strtod(body.c_str() + at + 15, nullptr);
          ++mine.answers;
        }
      }
      std::lock_guard lock(mutex);
      total.detector_sec += mine.detector_sec;
      total.answers += mine.answers;
    });
  }
  for (auto& t : clients) t.join();
  const double wall = ms_between(start, Clock::now()) / 1000.0;
  failures = failed;
  if (reported) *reported = total;
  return uploads / wall;
}

double load_average() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One thread: a picture recognised and stored (the service without its
// queues) outside its pipeline call, against decoding and
// writing the same files alone.
void outside_the_pipeline(Services& services, FILE* report, const std::string& jpeg) {
  const int rounds = 30;
  double total = 0, pipeline = 0, alone = 0;
  std::size_t plates = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    const ProcessImageResult r =
        store_recognition(services.recognition, recognise_picture(services.recognition, jpeg, "bench"));
    total += ms_between(t, Clock::now());
    pipeline += r.processing_sec * 1000.0;
    plates += r.results.size();

    Json boxes = Json::array();
    for (const auto& p : r.results) boxes.push_back(p["ltrb"]);
    t = Clock::now();
    const cv::Mat bgr = imaging::decode_bgr(jpeg);
    _save_detection_images(services.log, services.records.results_dir(), bgr, boxes, 1000000 + i, jpeg);
    alone += ms_between(t, Clock::now());
  }
  const double outside = (total - pipeline) / rounds;
  std::fprintf(report, "\none thread, ms per image (%.1f plates per image):\n", static_cast<double>(plates) / rounds);
  std::fprintf(report, "  recognised and stored:        %8.2f\n", total / rounds);
  std::fprintf(report, "  of which the pipeline call:   %8.2f\n", pipeline / rounds);
  std::fprintf(report, "  outside the pipeline:         %8.2f\n", outside);
  std::fprintf(report, "  decode + image files alone:   %8.2f\n", alone / rounds);
  std::fprintf(report, "  ratio (goal <= 1.2):          %8.2f\n", outside / (alone / rounds));
  std::fprintf(report, "  outside / pipeline (goal <= 0.5): %4.2f\n", outside / (pipeline / rounds));
}

// One thread, ms per picture of the steps of saving images beside the
// decode (bench_recognition --parts): where the time over the floor goes.
int run_parts() {
  const std::vector<std::string> jpegs = test_pictures();
  const int rounds = 40;
  double decode = 0, area = 0, lanczos = 0, thumb_jpeg = 0, crops = 0, files = 0, resample = 0, prepare = 0;
  cv::Mat detector_input, detector_scratch;
  detection::InputBuffers input_buffers;
  std::size_t bytes = 0;
  imaging::DecodeBuffers buffers;
  testkit::TempHome home;
  Services services;
  ResultsFolders folders;
  folders.folder = home.path();
  services.records.set_results(folders);
  Json boxes = Json::array();
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 4; ++c) {
      const int cx = static_cast<int>((0.15 + 0.233 * c) * 1920), cy = static_cast<int>((0.35 + 0.35 * r) * 1080);
      boxes.push_back({cx - 96, cy - 27, cx + 96, cy + 27});
    }
  for (int i = 0; i < rounds; ++i) {
    const std::string& jpeg = jpegs[static_cast<std::size_t>(i) % jpegs.size()];
    bytes += jpeg.size();
    auto t = Clock::now();
    const cv::Mat bgr = imaging::decode_bgr(jpeg.data(), jpeg.size(), buffers);
    auto u = Clock::now();
    decode += ms_between(t, u);
    cv::Mat reduced;
    cv::resize(bgr, reduced, cv::Size(960, 540), 0, 0, cv::INTER_AREA);
    t = Clock::now();
    area += ms_between(u, t);
    const cv::Mat thumb = imaging::resize(reduced, 480, 270, imaging::Filter::Lanczos);
    u = Clock::now();
    lanczos += ms_between(t, u);
    const std::string encoded = imaging::encode_bgr(thumb, ".jpg", 80);
    t = Clock::now();
    thumb_jpeg += ms_between(u, t);
    for (const auto& b : boxes) {
      const int m = 19;
      const cv::Rect area_of(b[0].get<int>() - m, b[1].get<int>() - m, 192 + 2 * m, 54 + 2 * m);
      const std::string crop = imaging::encode_bgr(bgr(area_of), ".jpg", 85);
    }
    u = Clock::now();
    crops += ms_between(t, u);
    {
      DetectionImageFiles saved(services.log, services.records.results_dir(), bgr, boxes, jpeg);
      saved.place(1000 + i);
    }
    t = Clock::now();
    files += ms_between(u, t);
    imaging::resize_into(bgr, 640, 640, imaging::Filter::Bilinear, detector_input, detector_scratch);
    u = Clock::now();
    resample += ms_between(t, u);
    const detection::Tensor& tensor = detection::prepare_input(bgr, 640, false, input_buffers);
    prepare += ms_between(u, Clock::now());
    if (tensor.data.empty()) std::abort();
  }
  std::printf("one thread, ms per 1920x1080 picture (%.0f KB JPEG), mean of %d:\n", bytes / 1024.0 / rounds, rounds);
  std::printf("  decode                      %6.2f\n", decode / rounds);
  std::printf("  thumbnail: area reduction   %6.2f\n", area / rounds);
  std::printf("  thumbnail: Lanczos          %6.2f\n", lanczos / rounds);
  std::printf("  thumbnail: JPEG             %6.2f\n", thumb_jpeg / rounds);
  std::printf("  8 crops: JPEG               %6.2f\n", crops / rounds);
  std::printf("  all image files, written    %6.2f\n", files / rounds);
  std::printf("  detector input: resample    %6.2f\n", resample / rounds);
  std::printf("  detector input: all         %6.2f\n", prepare / rounds);
  return 0;
}

// The server floor: `processes` copies of the read floor (a program that
// shares no code with the recognition road: libjpeg-turbo, OpenCV, ONNX
// Runtime's C++ API) side by side, each with one runtime thread, over
// `pictures` copies of the bench's JPEG, on the model files the server
// loaded. Pictures per second of them all; 0 without a floor program.
double server_floor(const std::string& program, const std::filesystem::path& home,
                    const std::vector<std::string>& jpegs, int processes, int pictures,
                    bench::ProcessTimes* floor_times = nullptr) {
  if (program.empty()) return 0;
  namespace fs = std::filesystem;
  const fs::path cache = home / ".zantrel" / "zantrel_anpr_data" / "v16";
  const Json config = parse_json(read_file(cache / "zantrel_anpr_r_v16_fp32_config.dat"));
  const fs::path folder = home / "floor-pictures";
  fs::create_directories(folder);
  for (int i = 0; i < pictures; ++i)
    testkit::write_file(folder / ("p" + std::to_string(1000 + i) + ".jpg"), jpegs[static_cast<std::size_t>(i) % jpegs.size()]);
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
  const bench::ProcessTimes before = children_times();
  const auto start = Clock::now();
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<pid_t> children;
  bool failed = false;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &quiet, nullptr, args.data(), environ) != 0) {
      failed = true;
      continue;
    }
    children.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&quiet);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  const double wall = ms_between(start, Clock::now()) / 1000.0;
  if (floor_times) *floor_times = children_times() - before;
  if (failed) {
    std::fprintf(stderr, "the floor program failed: %s\n", program.c_str());
    return 0;
  }
  return processes * pictures / wall;
}

// The models of the bench: the pipeline fixtures, with the detector that
// finds kPlates plates.
void serve_models(testkit::ModelService& service) {
  testkit::serve_v16_pipeline_models(service);
  service.add(testkit::detector_v16_remote_name("640p_fp32"), plate_finding_detector());
}

// One thread of this process, set up for serving as the program is: the
// work of a recognition outside its pipeline (outside_the_pipeline), on an
// application that is started (folders, store, models) but not served.
void one_thread_figures(FILE* report, const std::string& jpeg) {
  settings::ServerConfig config = settings::get_default_config();
  config["server"]["threads"] = 1;
  config["mmc"]["enabled"] = false;
  config["health"]["enabled"] = false;
  auto app = create_app(config);
  app->startup();
  outside_the_pipeline(app->services(), report, jpeg);
  app->shutdown();
}

// Standard output to /dev/null (the in-process application logs a line per
// request there); the report goes to the original standard output.
FILE* report_stream() {
  std::fflush(stdout);
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
  return report;
}

// The pools of 1, 2, 4 and 8 workers (see the top of this file).
int run_pools(double seconds, const std::string& floor_program) {
  FILE* report = report_stream();
  testkit::TempHome home;
  testkit::ModelService service;
  serve_models(service);
  const std::vector<std::string> jpegs = test_pictures();
  std::fprintf(report,
               "POST /api/anpr to za-anpr-server, 1920x1080 JPEG with 8 plates, %d clients, %.0f s per pool size, "
               "%u cores, load %s\n",
               kClients, seconds, std::thread::hardware_concurrency(), bench::load_average().c_str());
  if (floor_program.empty()) std::fprintf(report, "(no floor program: --floor PATH to the read floor for the server floor)\n");
  std::fprintf(report, "  workers   requests/s   p50 ms   p99 ms   speed-up   failures   floor pictures/s   server/floor\n");
  std::fflush(report);
  double one = 0;
  const std::string body = upload_body(jpegs[0]);
  for (int workers : {1, 2, 4, 8}) {
    Figures f;
    {
      bench::BenchServer server(workers);
      if (!server.up()) {
        std::fprintf(report, "  %7d   the server did not start with its models\n", workers);
        continue;
      }
      load(server.port(), body, 1.0);  // warm-up
      f = load(server.port(), body, seconds);
    }
    // Each floor process loads its two models once, then decodes and
    // recognises 80 pictures (a few seconds).
    const double floor_rate = server_floor(floor_program, home.path(), jpegs, workers, 80);
    if (workers == 1) one = f.rate;
    std::fprintf(report, "  %7d   %10.2f   %6.1f   %6.1f   %7.2fx   %8ld   %16.2f   %12.2f\n", workers, f.rate, f.p50,
                 f.p99, one ? f.rate / one : 0.0, f.failures, floor_rate, floor_rate > 0 ? f.rate / floor_rate : 0.0);
    std::fflush(report);
  }
  prepare_for_serving(1);
  one_thread_figures(report, jpegs[0]);
  std::fflush(report);
  return 0;
}

// A batch of `count` of the pictures, from `first` on (in turn).
std::string batch_request(const std::vector<std::string>& jpegs, int first, int count) {
  std::string body;
  for (int i = 0; i < count; ++i)
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"images\"; filename=\"car" +
            std::to_string(i) + ".jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
            jpegs[static_cast<std::size_t>(first + i) % jpegs.size()] + "\r\n";
  body += std::string("--") + kBoundary + "--\r\n";
  return "POST /api/anpr/batch?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `clients` keep-alive clients each posting `each` of `requests` (in turn,
// from its own offset): pictures per second, items read with all their
// plates; any other item or answer counts in `failures`.
double batch_load(int port, const std::vector<std::string>& requests, int clients, int each, int per_batch,
                  long& failures) {
  std::atomic<long> failed{0};
  std::atomic<long> read{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      // Each from an address of its own (127.0.0.2 on): a client's batches
      // would otherwise take each other's places in its recognition queue.
      KeepAliveClient client(port, INADDR_LOOPBACK + 1 + static_cast<uint32_t>(c));
      for (int i = 0; i < each; ++i) {
        const auto [status, body] = client.exchange(requests[static_cast<std::size_t>(c + i) % requests.size()]);
        long items = 0;
        if (status == 200) {
          const Json answer = parse_json(body);
          for (const Json& item : answer["results"])
            if (item.value("success", false) && item["results"].size() == kPlates) ++items;
        }
        if (items < per_batch && failed.fetch_add(per_batch - items) == 0 && std::getenv("BENCH_SHOW_FAILURE"))
          std::fprintf(stderr, "status %d: %.400s\n", status, body.c_str());
        read += items;
      }
    });
  }
  for (auto& t : threads) t.join();
  failures = failed;
  return read / (ms_between(start, Clock::now()) / 1000.0);
}

// Batches paired between this build and `other` (see the top of this file).
int run_batches(int rounds, const std::string& other) {
  constexpr int kWorkers = 8, kClientsPosting = 4, kEach = 4, kPerBatch = 25;
  if (other == ZANTREL_SERVER_PROGRAM) {
    std::fprintf(stderr, "--batches needs the other build (--server PROGRAM)\n");
    return 2;
  }
  testkit::TempHome home;
  testkit::TempDir other_home;
  testkit::ModelService service;
  serve_models(service);
  const std::vector<std::string> jpegs = test_pictures();
  std::vector<std::string> requests;
  for (int i = 0; i < kPictures; ++i) requests.push_back(batch_request(jpegs, i, kPerBatch));
  bench::BenchServer mine(kWorkers);
  bench::BenchServer before(kWorkers, {{"HOME", other_home.path().string()}}, {}, other);
  if (!mine.up() || !before.up()) {
    std::fprintf(stderr, "a server did not start with its models\n");
    return 1;
  }
  std::printf("POST /api/anpr/batch, %d clients x %d batches of %d pictures of 1920x1080 with %d plates each, 8 "
              "workers, saved images on; this build against %s; %u cores\n",
              kClientsPosting, kEach, kPerBatch, kPlates, other.c_str(), std::thread::hardware_concurrency());
  long failures = 0;
  batch_load(mine.port(), requests, kClientsPosting, 1, kPerBatch, failures);  // warm-up
  batch_load(before.port(), requests, kClientsPosting, 1, kPerBatch, failures);
  std::printf("  round   first    this build pictures/s   before pictures/s   ratio   CPU ms per picture: this  before"
              "   failures   load avg\n");
  std::fflush(stdout);
  std::vector<double> now_rates, before_rates, ratios, now_cpu, before_cpu;
  const int pictures = kClientsPosting * kEach * kPerBatch;
  for (int round = 0; round < rounds; ++round) {
    const double load_before = load_average();
    const bool mine_first = round % 2 == 0;
    double rate[2] = {0, 0}, cpu[2] = {0, 0};
    long failed = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (turn == 0) == mine_first ? 0 : 1;
      const bench::BenchServer& server = which == 0 ? mine : before;
      const bench::ProcessTimes t = server.times();
      long f = 0;
      rate[which] = batch_load(server.port(), requests, kClientsPosting, kEach, kPerBatch, f);
      cpu[which] = (server.times().cpu_seconds - t.cpu_seconds) * 1000 / pictures;
      failed += f;
    }
    now_rates.push_back(rate[0]);
    before_rates.push_back(rate[1]);
    ratios.push_back(rate[1] > 0 ? rate[0] / rate[1] : 0);
    now_cpu.push_back(cpu[0]);
    before_cpu.push_back(cpu[1]);
    std::printf("  %5d   %-6s   %21.1f   %17.1f   %5.2f   %24.2f  %6.2f   %8ld   %4.1f-%.1f\n", round + 1,
                mine_first ? "this" : "before", rate[0], rate[1], ratios.back(), cpu[0], cpu[1], failed, load_before,
                load_average());
    std::fflush(stdout);
  }
  std::printf("  median           %21.1f   %17.1f   %5.2f   %24.2f  %6.2f   (medians of the rounds; goal >= 1)\n",
              median(now_rates), median(before_rates), median(ratios), median(now_cpu), median(before_cpu));
  return 0;
}

// The paired comparison on 8 workers (see the top of this file).
int run_paired(int rounds, const std::string& floor_program, const process::EnvChanges& server_env,
               const std::string& server_program) {
  constexpr int kWorkers = 8, kUploads = 800;
  constexpr auto kSettle = std::chrono::seconds(30);
  if (floor_program.empty()) {
    std::fprintf(stderr, "--paired needs the read floor (--floor PROGRAM)\n");
    return 2;
  }
  testkit::TempHome home;
  testkit::ModelService service;
  serve_models(service);
  const std::vector<std::string> jpegs = test_pictures();
  std::vector<std::string> requests;
  for (const auto& jpeg : jpegs) requests.push_back(upload_request(upload_body(jpeg)));

  bench::BenchServer server(kWorkers, server_env, {}, server_program);
  if (!server.up()) {
    std::fprintf(stderr, "the server did not start with its models\n");
    return 1;
  }
  std::printf("za-anpr-server, 8 workers, %d uploads from %d keep-alive clients, against 8 read floor processes x %d "
              "pictures; %d pictures of 1920x1080 with %d plates each, saved images on; %u cores\n",
              kUploads, kClients, kUploads / kWorkers, kPictures, kPlates, std::thread::hardware_concurrency());
  if (server_program != ZANTREL_SERVER_PROGRAM) std::printf("server program: %s\n", server_program.c_str());
  for (const auto& [name, value] : server_env) std::printf("server environment: %s=%s\n", name.c_str(), value ? value->c_str() : "(unset)");
  std::printf("the server's set-up (za-anpr-server --print-setup):\n%s", server.setup().c_str());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle_mib = server.rss_kib() / 1024.0;
  long failures = 0;
  keep_alive_load(server.port(), requests, 2 * kClients, failures);  // warm-up: every worker has run
  const double warm_mib = server.rss_kib() / 1024.0;
  std::printf("resident size idle before any upload %.1f MiB, after %d warm-up uploads %.1f MiB\n", idle_mib,
              2 * kClients, warm_mib);
  std::printf("  round   first    floor pictures/s   server pictures/s   server/floor   CPU ms per picture: floor  server"
              "  clients   faults per picture: floor  server   detector ms   failures   load avg\n");
  std::fflush(stdout);
  std::vector<double> floors, servers, ratios, floor_cpus, server_cpus, client_cpus, floor_faults, server_faults,
      detector;
  for (int round = 0; round < rounds; ++round) {
    const double load_before = load_average();
    double floor_rate = 0, server_rate = 0;
    bench::ProcessTimes floor_times, server_times;
    double clients_cpu = 0;
    Reported reported;
    long failed = 0;
    const bool floor_first = round % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == floor_first) {
        floor_rate = server_floor(floor_program, home.path(), jpegs, kWorkers, kUploads / kWorkers, &floor_times);
      } else {
        const bench::ProcessTimes before = server.times(), clients_before = bench::process_times(getpid());
        server_rate = keep_alive_load(server.port(), requests, kUploads, failed, &reported);
        server_times = server.times() - before;
        clients_cpu = bench::process_times(getpid()).cpu_seconds - clients_before.cpu_seconds;
      }
    }
    floors.push_back(floor_rate);
    servers.push_back(server_rate);
    ratios.push_back(floor_rate > 0 ? server_rate / floor_rate : 0);
    floor_cpus.push_back(floor_times.cpu_seconds * 1000 / kUploads);
    server_cpus.push_back(server_times.cpu_seconds * 1000 / kUploads);
    client_cpus.push_back(clients_cpu * 1000 / kUploads);
    floor_faults.push_back(static_cast<double>(floor_times.minor_faults) / kUploads);
    server_faults.push_back(static_cast<double>(server_times.minor_faults) / kUploads);
    detector.push_back(reported.answers ? reported.detector_sec * 1000 / reported.answers : 0);
    std::printf(
        "  %5d   %-6s   %16.1f   %17.1f   %12.2f   %25.2f  %6.2f  %7.2f   %25.0f  %6.0f   %11.2f   %8ld   %4.1f-%.1f\n",
        round + 1, floor_first ? "floor" : "server", floor_rate, server_rate, ratios.back(), floor_cpus.back(),
        server_cpus.back(), client_cpus.back(), floor_faults.back(), server_faults.back(), detector.back(), failed,
        load_before, load_average());
    std::fflush(stdout);
  }
  // The last round ended with the server's uploads (rounds alternate, the
  // floor first in odd ones): the resident size right after, and once the
  // server has been idle a while.
  const double after_mib = server.rss_kib() / 1024.0;
  std::this_thread::sleep_for(kSettle);
  const double later_mib = server.rss_kib() / 1024.0;
  std::printf("  median  %-6s   %16.1f   %17.1f   %12.2f   %25.2f  %6.2f  %7.2f   %25.0f  %6.0f   %11.2f   (medians of "
              "the rounds; goal >= 0.80)\n",
              "", median(floors), median(servers), median(ratios), median(floor_cpus), median(server_cpus),
              median(client_cpus), median(floor_faults), median(server_faults), median(detector));
  std::printf("resident size: idle %.1f MiB, after the last round %.1f MiB, %lld s later %.1f MiB: %.2fx idle "
              "(goal <= 1.5); load %s\n",
              idle_mib, after_mib, static_cast<long long>(kSettle.count()), later_mib, later_mib / idle_mib,
              bench::load_average().c_str());
  std::fflush(stdout);
  return 0;
}

// The command line after its mode: --floor PROGRAM, --server-env NAME=VALUE
// and one value (rounds or seconds, `fallback` when not given).
struct Options {
  std::string floor;
  std::string value;
  process::EnvChanges server_env;
  std::string server = ZANTREL_SERVER_PROGRAM;
};
Options parse_options(int argc, char** argv, int first, const char* fallback) {
  Options o;
#ifdef ZANTREL_FLOOR_PATH
  o.floor = ZANTREL_FLOOR_PATH;
#endif
  o.value = fallback;
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--floor") == 0 && i + 1 < argc) {
      o.floor = argv[++i];
    } else if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
      o.server = argv[++i];
    } else if (std::strcmp(argv[i], "--server-env") == 0 && i + 1 < argc) {
      const std::string pair = argv[++i];
      const auto eq = pair.find('=');
      if (eq == std::string::npos)
        o.server_env[pair] = std::nullopt;
      else
        o.server_env[pair.substr(0, eq)] = pair.substr(eq + 1);
    } else {
      o.value = argv[i];
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--parts") == 0) {
    prepare_for_serving(1);
    return run_parts();
  }
  if (argc >= 2 && std::strcmp(argv[1], "--batches") == 0) {
    const Options options = parse_options(argc, argv, 2, "5");
    return run_batches(std::max(1, std::atoi(options.value.c_str())), options.server);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--paired") == 0) {
    const Options options = parse_options(argc, argv, 2, "5");
    return run_paired(std::max(1, std::atoi(options.value.c_str())), options.floor, options.server_env, options.server);
  }
  const Options options = parse_options(argc, argv, 1, "8");
  const int rc = run_pools(std::atof(options.value.c_str()), options.floor);
  std::_Exit(rc);
}
