// The reads of large history answers on the za-anpr-server program, the one
// users start, paired with another build of it: each program on its own
// copy of one store of 12,000 detections of eight plates each (with boxes,
// confidences and vehicle attributes, tests/fixtures/busy_history.h), and
// these reads timed in pairs, one request to each program:
//   - GET /api/history?limit=1000&offset=10000 (1,000 rows, deep in the
//     history),
//   - GET /api/history/search?q=FL&limit=1000 (1,000 rows found),
//   - the same search with a date bound that every row passes, which
//     makes each request one the program has not answered before (the
//     reads above are answered again from the text they shared for up to
//     2 s while nothing was written, records.h shared_answer),
//   - GET /api/history/search?q=ZZ&limit=1000 with such a bound (none
//     found: every row's plates looked at).
// Each round starts both programs afresh (a process's own luck, such as
// where its heap lies, is not carried from round to round), sends each
// read three times to each to warm them, then `requests` times to each, A
// then B and B then A in turn, over new connections from 127.0.0.1, timing
// each from the request sent to the answer read whole. A round gives, per
// read, the median time of each program and the median of the pairs'
// ratios A/B (a pair's two requests meet the same load, which drifts on a
// shared machine); the fastest request of each program and their ratio
// (the one least slowed by the rest of a busy machine); and the processor
// time each program spent on the requests (all its threads, from /proc)
// and its ratio. Every answer is checked: status 200 and the same bytes
// from both programs in every round.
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
#include <cstdint>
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
    // "{n}": a number of its own for each pair of requests.
    {"search of 1,000 rows, each request new", "/api/history/search?q=FL&limit=1000&date_to=2999-{n}"},
    {"search that finds none, each request new", "/api/history/search?q=ZZ&limit=1000&date_to=2999-{n}"},
};

// A program serving its own copy of the store from its own folder.
class Side {
 public:
  Side(std::string name, std::string program, const fs::path& root, const fs::path& store)
      : name_(std::move(name)), program_(std::move(program)), root_(root) {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "store");
    fs::copy_file(store, root_ / "store" / "history.db");
    testkit::write_file(root_ / "settings.yaml",
                        "health:\n  enabled: false\nmmc:\n  enabled: false\nserver:\n  threads: 2\n"
                        "storage:\n  database: " + (root_ / "store" / "history.db").string() + "\n");
  }
  ~Side() { stop(); }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  // Starts the program; serving with its models loaded when it returns.
  void start() {
    port_ = testkit::port_for_later();
    process::EnvChanges env;
    env["HOME"] = (root_ / "home").string();
    env["ANPR_MMC_ENABLED"] = "false";
    env["ZANTREL_MMC_URL"] = std::nullopt;
    child_.emplace(process::spawn(
        {program_, "--host", "127.0.0.1", "--port", std::to_string(port_), "--config",
         (root_ / "settings.yaml").string()},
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
  // Stops the program (SIGTERM, its orderly shut-down).
  void stop() {
    if (child_) child_->terminate_then_kill(std::chrono::seconds(20));
    child_.reset();
  }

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
    if (answer.status != 200)
      throw std::runtime_error(name_ + " answered " + std::to_string(answer.status) + " to " + target);
    if (expected.empty()) expected = answer.body;
    if (answer.body != expected) throw std::runtime_error(name_ + " answered other bytes to " + target);
    return ms;
  }

 private:
  std::string name_;
  std::string program_;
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
      std::snprintf(took, sizeof took, "made in %.1f s",
                    std::chrono::duration<double>(Clock::now() - fill_start).count());
      made = took;
    }
    std::printf("A %s\nB %s\nstore: %d detections of 8 plates, %s; %d rounds of %d requests per read; "
                "%u cores, load average %s\n\n",
                program_a.c_str(), program_b.c_str(), detections, made.c_str(), rounds, requests,
                std::thread::hardware_concurrency(), bench::load_average().c_str());

    Side a("A", program_a, dir / "srv-a", store);
    Side b("B", program_b, dir / "srv-b", store);
    // Per read: each round's line, and its ratios of the times and of the
    // processor time.
    struct Figures {
      std::vector<std::string> lines;
      std::vector<double> ratios, fastest_ratios, cpu_ratios;
    };
    std::vector<Figures> figures(std::size(kReads));
    std::vector<std::string> expected(std::size(kReads));
    uint64_t requests_made = 0;
    for (int round = 0; round < rounds; ++round) {
      a.start();
      b.start();
      for (std::size_t r = 0; r < std::size(kReads); ++r) {
        std::string target;
        const auto next_target = [&] {
          target = kReads[r].target;
          if (const std::size_t n = target.find("{n}"); n != std::string::npos)
            target.replace(n, 3, std::to_string(++requests_made));
        };
        for (int i = 0; i < 3; ++i) {
          next_target();
          a.read_ms(target, expected[r]);
          b.read_ms(target, expected[r]);
        }
        std::vector<double> ta, tb, pairs;
        const double cpu_a = a.cpu_seconds(), cpu_b = b.cpu_seconds();
        for (int i = 0; i < requests; ++i) {
          next_target();
          double one = 0, other = 0;
          if (i % 2 == 0) {
            one = a.read_ms(target, expected[r]);
            other = b.read_ms(target, expected[r]);
          } else {
            other = b.read_ms(target, expected[r]);
            one = a.read_ms(target, expected[r]);
          }
          ta.push_back(one);
          tb.push_back(other);
          pairs.push_back(one / other);
        }
        const double used_a = (a.cpu_seconds() - cpu_a) * 1000 / requests;
        const double used_b = (b.cpu_seconds() - cpu_b) * 1000 / requests;
        Figures& f = figures[r];
        const double fastest_a = *std::min_element(ta.begin(), ta.end());
        const double fastest_b = *std::min_element(tb.begin(), tb.end());
        f.ratios.push_back(bench::median(pairs));
        f.fastest_ratios.push_back(fastest_a / fastest_b);
        f.cpu_ratios.push_back(used_a / used_b);
        char line[200];
        std::snprintf(line, sizeof line, "  round %d: %.1f  %.1f  %.3f;  %.1f  %.1f  %.3f;  %.1f  %.1f  %.3f (load %s)",
                      round + 1, bench::median(ta), bench::median(tb), f.ratios.back(), fastest_a, fastest_b,
                      f.fastest_ratios.back(), used_a, used_b, f.cpu_ratios.back(), bench::load_average().c_str());
        f.lines.push_back(line);
      }
      a.stop();
      b.stop();
    }

    for (std::size_t r = 0; r < std::size(kReads); ++r) {
      const Figures& f = figures[r];
      std::printf("%s (%zu bytes), each round: median ms of A, of B, median A/B of its pairs; fastest ms of A, of "
                  "B, A/B; processor ms per request of A, of B, A/B:\n",
                  kReads[r].name, expected[r].size());
      for (const std::string& line : f.lines) std::printf("%s\n", line.c_str());
      const auto summary = [](const char* what, const std::vector<double>& v) {
        std::printf("  A/B of the %s: median %.3f, min %.3f, max %.3f\n", what, bench::median(v),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
      };
      summary("times (pairs)", f.ratios);
      summary("fastest", f.fastest_ratios);
      summary("processor time", f.cpu_ratios);
      std::printf("\n");
    }
    std::printf("load average at the end %s\n", bench::load_average().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_history_reads: %s\n", e.what());
    return 1;
  }
  return 0;
}
