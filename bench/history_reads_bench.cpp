// The reads of large history answers on the za-anpr-server program, the one
// users start, paired with another build of it: each program on its own
// copy of one store of 12,000 detections of eight plates each (with boxes,
// confidences and vehicle attributes, tests/fixtures/busy_history.h), and
// these reads timed in pairs, one request to each program:
//   - GET /api/history?limit=1000&offset=10000 (1,000 rows, deep in the
//     history),
//   - GET /api/history/search?q=FL&limit=1000 (1,000 rows found).
// A round sends a read `requests` times to each program, A then B and B then
// A in turn, over new connections from 127.0.0.1, timing each from the
// request sent to the answer read whole; it gives the median time of each
// program, the median of the pairs' ratios A/B (a pair's two requests meet
// the same load, which drifts on a shared machine), and the processor time
// each program spent on the round's requests (all its threads, from
// /proc), whose ratio a busy machine moves less than the times. Every
// answer is checked: status 200 and the same bytes from both.
//
//   bench_history_reads [--server PROGRAM_A] [--vs PROGRAM_B] [--rounds N]
//                       [--requests K] [--detections D] [--store FILE]
//
// A is this build's za-anpr-server unless --server names another; without
// --vs, B is the same program as A (the spread between two of its own
// runs). The store is written through the
// store's own functions, a detection at a time, which takes minutes: with
// --store it is made in FILE when FILE is missing and copied from FILE when
// it is there (a store made for another number of detections is the
// caller's to remove); without, it is made in the temporary folder
// (ZANTREL_BENCH_DIR when set) for this run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "common/process.h"
#include "fixtures/anpr_models.h"
#include "fixtures/busy_history.h"
#include "fixtures/free_ports.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"

using namespace zantrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Read {
  const char* name;
  const char* target;
};
const Read kReads[] = {
    {"history page of 1,000 at offset 10,000", "/api/history?limit=1000&offset=10000"},
    {"search of 1,000 rows", "/api/history/search?q=FL&limit=1000"},
};

// A program serving its own copy of the store from its own folder.
class Side {
 public:
  Side(std::string name, std::string program, const fs::path& root, const fs::path& store)
      : name_(std::move(name)), root_(root) {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "store");
    fs::copy_file(store, root_ / "store" / "history.db");
    const fs::path settings = root_ / "settings.yaml";
    testkit::write_file(settings, "health:\n  enabled: false\nmmc:\n  enabled: false\nserver:\n  threads: 2\n"
                                  "storage:\n  database: " + (root_ / "store" / "history.db").string() + "\n");
    port_ = testkit::port_for_later();
    process::EnvChanges env;
    env["HOME"] = (root_ / "home").string();
    env["ANPR_MMC_ENABLED"] = "false";
    env["ZANTREL_MMC_URL"] = std::nullopt;
    child_.emplace(process::spawn(
        {program, "--host", "127.0.0.1", "--port", std::to_string(port_), "--config", settings.string()},
        {.env = std::move(env), .new_session = true, .in = process::Stream::null(), .out = process::Stream::null(),
         .err = process::Stream::truncate_to(root_ / "err.txt")}));
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until && child_->running()) {
      try {
        const http::Response health = get("/api/health?pretty=false");
        if (health.status == 200 && health.body.find("\"models_loaded\":true") != std::string::npos) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error(name_ + " did not start: " + testkit::read_file(root_ / "err.txt"));
  }
  ~Side() {
    if (child_) child_->terminate_then_kill(std::chrono::seconds(20));
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  // The processor time the program has used so far, in seconds.
  double cpu_seconds() const { return bench::process_times(child_->pid()).cpu_seconds; }

  http::Response get(const std::string& target) const {
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    r.read_timeout = std::chrono::seconds(60);
    return http::send(r);
  }

  // The time of one read of `target` in ms, its answer checked against
  // `expected` (set by the first answer when empty).
  double read_ms(const std::string& target, std::string& expected) const {
    const auto start = Clock::now();
    const http::Response answer = get(target);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (answer.status != 200) throw std::runtime_error(name_ + " answered " + std::to_string(answer.status) + " to " + target);
    if (expected.empty()) expected = answer.body;
    if (answer.body != expected) throw std::runtime_error(name_ + " answered other bytes to " + target);
    return ms;
  }

 private:
  std::string name_;
  fs::path root_;
  int port_ = 0;
  std::optional<process::Child> child_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string program_a = ZANTREL_SERVER_PROGRAM, program_b;
  int rounds = 7, requests = 15, detections = 12000;
  std::string store_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--server") program_a = value;
    else if (flag == "--vs") program_b = value;
    else if (flag == "--rounds") rounds = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--requests") requests = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--detections") detections = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--store") store_file = value;
    else {
      std::fprintf(stderr,
                   "usage: %s [--server PROGRAM_A] [--vs PROGRAM_B] [--rounds N] [--requests K] [--detections D] "
                   "[--store FILE]\n",
                   argv[0]);
      return 2;
    }
  }
  if (program_b.empty()) program_b = program_a;
  try {
    const char* bench_dir = std::getenv("ZANTREL_BENCH_DIR");
    if (bench_dir) setenv("TMPDIR", bench_dir, 1);
    testkit::TempDir dir("bench-history-reads");
    testkit::ModelService service;
    testkit::serve_v16_pipeline_models(service);

    const fs::path store = store_file.empty() ? dir / "template.db" : fs::path(store_file);
    std::string made = "copied from " + store.string();
    if (!fs::exists(store)) {
      const auto fill_start = Clock::now();
      testkit::fill_busy_history(store, detections, 8);
      char took[64];
      std::snprintf(took, sizeof took, "made in %.1f s", std::chrono::duration<double>(Clock::now() - fill_start).count());
      made = took;
    }
    std::printf("A %s\nB %s\nstore: %d detections of 8 plates, %s; %d rounds of %d requests per read; "
                "%u cores, load average %s\n\n",
                program_a.c_str(), program_b.c_str(), detections, made.c_str(), rounds, requests,
                std::thread::hardware_concurrency(), bench::load_average().c_str());

    const Side a("A", program_a, dir / "srv-a", store);
    const Side b("B", program_b, dir / "srv-b", store);
    std::vector<std::string> expected(std::size(kReads));
    for (std::size_t r = 0; r < std::size(kReads); ++r) {
      // Warm both (page caches, the file in the kernel's cache), and check
      // that both give the same answer.
      for (int i = 0; i < 3; ++i) {
        a.read_ms(kReads[r].target, expected[r]);
        b.read_ms(kReads[r].target, expected[r]);
      }
      std::printf("%s: %zu bytes\n", kReads[r].name, expected[r].size());
    }
    std::printf("\n");

    for (std::size_t r = 0; r < std::size(kReads); ++r) {
      std::printf("%s, each round: median ms of A, of B, median A/B of its pairs; processor ms per request of A, "
                  "of B, A/B:\n",
                  kReads[r].name);
      std::vector<double> ratios, cpu_ratios;
      for (int round = 0; round < rounds; ++round) {
        std::vector<double> ta, tb, pairs;
        const double cpu_a = a.cpu_seconds(), cpu_b = b.cpu_seconds();
        for (int i = 0; i < requests; ++i) {
          double one = 0, other = 0;
          if ((round * requests + i) % 2 == 0) {
            one = a.read_ms(kReads[r].target, expected[r]);
            other = b.read_ms(kReads[r].target, expected[r]);
          } else {
            other = b.read_ms(kReads[r].target, expected[r]);
            one = a.read_ms(kReads[r].target, expected[r]);
          }
          ta.push_back(one);
          tb.push_back(other);
          pairs.push_back(one / other);
        }
        const double used_a = (a.cpu_seconds() - cpu_a) * 1000 / requests;
        const double used_b = (b.cpu_seconds() - cpu_b) * 1000 / requests;
        ratios.push_back(bench::median(pairs));
        cpu_ratios.push_back(used_a / used_b);
        std::printf("  round %d: %.2f  %.2f  %.3f;  %.1f  %.1f  %.3f\n", round + 1, bench::median(ta),
                    bench::median(tb), ratios.back(), used_a, used_b, cpu_ratios.back());
      }
      std::printf("  A/B of the times: median %.3f, min %.3f, max %.3f\n", bench::median(ratios),
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
      std::printf("  A/B of the processor time: median %.3f, min %.3f, max %.3f\n\n", bench::median(cpu_ratios),
                  *std::min_element(cpu_ratios.begin(), cpu_ratios.end()),
                  *std::max_element(cpu_ratios.begin(), cpu_ratios.end()));
    }
    std::printf("load average at the end %s\n", bench::load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_history_reads: %s\n", e.what());
    return 1;
  }
  return 0;
}
