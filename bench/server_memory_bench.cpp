// The za-anpr-server program's memory and its heap under load, one fresh
// server process per configuration (8 recognition workers, saved images and
// history on, test-kit models whose detector finds 8 plates in every
// picture, pictures made from the test kit's 1920x1080 picture):
//   - resident size idle, right after 800 uploads from 16 clients and 30 s
//     later (goal: 30 s later <= 1.5x idle), and the uploads' rate;
//   - 64 history pages of 1,000 rows fetched by 8 clients at once, the
//     median of 3 rounds (goal: within 1.2x of the figure with the C
//     library's heap arenas uncapped).
// Configurations: the server program as built (on jemalloc) and the same
// program on the C library's allocator, with its arena cap (MALLOC_ARENA_MAX)
// or mimalloc put in front (LD_PRELOAD of Debian's libmimalloc), and the
// runtime's arena use (ZANTREL_ORT_ARENA). They run interleaved, round
// after round, so that each round's configurations see the same load.
//
//   bench_server_memory [rounds] [configuration names...]
// (ZANTREL_BENCH_SERVER_ERR=file keeps the servers' standard error: see
// bench_server.h.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "fixtures/anpr_models.h"
#include "fixtures/detector_models.h"
#include "fixtures/temp_home.h"
#include "imaging/picture.h"
#include "net/http_client.h"

using namespace zantrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kWorkers = 8;
constexpr int kUploads = 800;
constexpr int kUploadClients = 16;
constexpr int kPages = 64;
constexpr int kPageClients = 8;
constexpr int kPageRows = 1000;

struct Configuration {
  const char* name;
  process::EnvChanges env;
  // The server program as built (on jemalloc), or the same program on the
  // C library's allocator.
  bool glibc = false;
};

const char* const kMimalloc = "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2";

const std::vector<Configuration>& configurations() {
  static const std::vector<Configuration> all = {
      {"server", {}},
      {"glibc-2-arenas", {{"MALLOC_ARENA_MAX", "2"}}, true},
      {"glibc-uncapped", {{"MALLOC_ARENA_MAX", "64"}}, true},
      {"glibc-mimalloc-preloaded", {{"LD_PRELOAD", kMimalloc}}, true},
      {"glibc-mimalloc-reset",
       {{"LD_PRELOAD", kMimalloc}, {"MIMALLOC_PAGE_RESET", "1"}, {"MIMALLOC_RESET_DELAY", "1000"}},
       true},
      {"server-no-background", {{"MALLOC_CONF", "background_thread:false"}}},
      {"server-stats", {{"MALLOC_CONF", "stats_print:true"}}},
      {"server-small-tcache", {{"MALLOC_CONF", "tcache_max:1024"}}},
      {"server-8-arenas", {{"MALLOC_CONF", "narenas:8"}}},
      {"server-ort-kept", {{"ZANTREL_ORT_ARENA", "kept"}}},
      {"server-ort-shrunk", {{"ZANTREL_ORT_ARENA", "shrunk"}}},
      {"server-ort-none", {{"ZANTREL_ORT_ARENA", "none"}}},
      {"server-oversize-0", {{"MALLOC_CONF", "oversize_threshold:0"}}},
  };
  return all;
}

// Eight plates in every picture, spread over it, each read by the fixture
// recogniser.
std::string eight_plate_detector() {
  std::vector<testkit::DetectorRow> rows;
  for (int i = 0; i < 8; ++i)
    rows.push_back(testkit::DetectorRow::constant(0.12f + 0.25f * static_cast<float>(i % 4),
                                                  i < 4 ? 0.3f : 0.7f, 0.1f, 0.04f, 0.9f));
  return testkit::detector_fixture_bytes(640, rows);
}

http::Response request(int port, const char* method, const std::string& target, std::string body = {}) {
  http::Request r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + target;
  r.body = std::move(body);
  r.read_timeout = std::chrono::seconds(120);
  return http::send(r);
}

// `total` requests from `clients` threads; the wall seconds, and the count
// of answers other than 200.
std::pair<double, int> hammer(int clients, int total, const std::function<int()>& one) {
  std::atomic<int> next{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        try {
          if (one() != 200) ++failed;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  for (auto& t : threads) t.join();
  return {std::chrono::duration<double>(Clock::now() - start).count(), failed.load()};
}

struct Figures {
  double idle_mb = 0, after_mb = 0, later_mb = 0, upload_rate = 0, pages_s = 0;
  int failures = 0;
  std::size_t plates = 0;  // in the answer to one upload
};

std::optional<Figures> run(const Configuration& config, const std::string& jpeg) {
  testkit::TempHome home;  // a fresh store and results folder each time
  bench::BenchServer server(kWorkers, config.env, "storage:\n  max_history: 2000\n",
                            config.glibc ? ZANTREL_GLIBC_SERVER_PROGRAM : ZANTREL_SERVER_PROGRAM);
  if (!server.up()) {
    std::fprintf(stderr, "%s: the server did not start\n", config.name);
    return std::nullopt;
  }
  const int port = server.port();
  Figures f;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  f.idle_mb = server.rss_kib() / 1024.0;
  const auto upload = [&] { return request(port, "POST", "/api/anpr/binary", jpeg).status; };
  {
    const Json first = parse_json(request(port, "POST", "/api/anpr/binary", jpeg).body);
    if (first.contains("results")) f.plates = first["results"].size();
  }
  const auto [upload_s, upload_failures] = hammer(kUploadClients, kUploads, upload);
  f.upload_rate = kUploads / upload_s;
  f.after_mb = server.rss_kib() / 1024.0;
  std::this_thread::sleep_for(std::chrono::seconds(30));
  f.later_mb = server.rss_kib() / 1024.0;
  // 1,000 rows and more for the pages.
  const auto [more_s, more_failures] = hammer(kUploadClients, kPageRows + 50 - kUploads, upload);
  f.failures = upload_failures + more_failures;
  const std::string page = "/api/history?limit=" + std::to_string(kPageRows) + "&pretty=false";
  std::vector<double> rounds;
  for (int round = 0; round < 3; ++round) {
    const auto [pages_s, page_failures] =
        hammer(kPageClients, kPages, [&] { return request(port, "GET", page).status; });
    rounds.push_back(pages_s);
    f.failures += page_failures;
  }
  f.pages_s = bench::median(rounds);
  (void)more_s;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  std::vector<Configuration> chosen;
  for (int i = 2; i < argc; ++i)
    for (const auto& c : configurations())
      if (c.name == std::string(argv[i])) chosen.push_back(c);
  if (chosen.empty()) chosen = configurations();

  testkit::TempHome models_home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  service.add(testkit::detector_v16_remote_name("640p_fp32"), eight_plate_detector());
  const std::string jpeg = imaging::encode_jpeg(imaging::from_bgr(testkit::synthetic_bgr(1920, 1080)), 90);

  std::printf("za-anpr-server, %d workers, %d uploads of a 1920x1080 JPEG (%zu bytes) from %d clients, "
              "%d history pages of %d rows from %d clients; %u cores, load %s\n",
              kWorkers, kUploads, jpeg.size(), kUploadClients, kPages, kPageRows, kPageClients,
              std::thread::hardware_concurrency(), bench::load_average().c_str());
  std::printf("%-26s %8s %8s %8s %7s %9s %9s %5s %6s\n", "configuration", "idle MB", "after MB", "+30s MB", "ratio",
              "uploads/s", "pages s", "fail", "plates");
  for (int round = 0; round < rounds; ++round) {
    for (const auto& config : chosen) {
      const auto f = run(config, jpeg);
      if (!f) return 1;
      std::printf("%-26s %8.1f %8.1f %8.1f %7.2f %9.1f %9.3f %5d %6zu\n", config.name, f->idle_mb, f->after_mb,
                  f->later_mb, f->later_mb / f->idle_mb, f->upload_rate, f->pages_s, f->failures, f->plates);
      std::fflush(stdout);
    }
    std::printf("(round %d done, load %s)\n", round + 1, bench::load_average().c_str());
  }
  return 0;
}
