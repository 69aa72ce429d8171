// Writers of the detection store at a steady rate: 8 threads storing
// detections (random arrivals, R per second in all) for D seconds, through
// the store's grouped commits and, for comparison, one transaction per
// detection taking turns on the store's write mutex (how every write went
// before grouping). Per detection it records the wait for the write turn
// (from the call until its statement starts) and the time until the call
// returns (its transaction committed), and prints their 50th and 99th
// percentiles and maxima, and the machine's load.
//
//   bench_store_writers [rate per second, default 100] [seconds, default 10]
//
// The file is a fresh store in the temporary folder (or ZANTREL_BENCH_DIR),
// rollback journal and synchronous FULL as the server keeps it.
// Goal: p99 wait for the write turn <= 5 ms at 100 detections/s.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/text_format.h"
#include "common/timestamps.h"
#include "server/store/anpr_database.h"
#include "server/store/sqlite_connection.h"

using namespace zantrel;
using namespace zantrel::store;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 8;
constexpr const char* kInsert =
    "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time, "
    "detector_time, ocr_time, image_path, thumbnail_path, success, detection_confidences) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::vector<SqlValue> row_values(int n) {
  return {iso_now(),     int64_t{1},   dump_compact(Json::array({"AB" + std::to_string(n)})),
          "[91]",        "[[100, 200, 220, 240]]",
          0.123,         0.045,        0.067,
          nullptr,       nullptr,      int64_t{1},
          "[88]"};
}

struct Figures {
  std::vector<double> turn, answer;
};

// One run: every thread calls `store_one(n, called)` at its arrival times;
// the call returns when its statement started (for the turn figure).
template <class StoreOne>
Figures run(double rate, double seconds, StoreOne store_one) {
  Figures all;
  std::mutex mutex;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      std::exponential_distribution<double> gap(rate / kThreads);
      std::vector<double> turn, answer;
      auto next = start;
      for (int i = 0;; ++i) {
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap(rng)));
        if (next >= end) break;
        std::this_thread::sleep_until(next);
        const auto called = Clock::now();
        const Clock::time_point began = store_one(t * 1000000 + i);
        turn.push_back(ms(began - called));
        answer.push_back(ms(Clock::now() - called));
      }
      std::lock_guard lock(mutex);
      all.turn.insert(all.turn.end(), turn.begin(), turn.end());
      all.answer.insert(all.answer.end(), answer.begin(), answer.end());
    });
  }
  for (auto& t : threads) t.join();
  return all;
}

void print(const char* name, const Figures& f, double seconds) {
  std::printf("  %-30s %5.0f/s  turn p50 %6.2f  p99 %6.2f  max %7.2f   answer p50 %6.2f  p99 %6.2f  max %7.2f",
              name, static_cast<double>(f.turn.size()) / seconds, percentile(f.turn, 0.5), percentile(f.turn, 0.99),
              *std::max_element(f.turn.begin(), f.turn.end()), percentile(f.answer, 0.5),
              percentile(f.answer, 0.99), *std::max_element(f.answer.begin(), f.answer.end()));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const double rate = argc > 1 ? std::atof(argv[1]) : 100;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const char* base = std::getenv("ZANTREL_BENCH_DIR");
  const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                       ("zantrel-store-writers-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::printf("%d writer threads, %.0f detections/s in all (random arrivals), %.0f s per way; ms; load %s\n", kThreads,
              rate, seconds, load_average().c_str());

  for (int round = 0; round < 2; ++round) {
    {
      const fs::path file = dir / ("grouped" + std::to_string(round) + ".db");
      ANPRDatabase schema(file);
      store::detail::ConnectionPool pool(file);
      const Figures f = run(rate, seconds, [&](int n) {
        Clock::time_point began{};
        const auto values = row_values(n);
        pool.write([&](store::detail::Connection& c) {
          began = Clock::now();
          c.change(kInsert, values);
        });
        return began;
      });
      print("grouped commits", f, seconds);
    }
    {
      const fs::path file = dir / ("single" + std::to_string(round) + ".db");
      ANPRDatabase schema(file);
      store::detail::ConnectionPool pool(file);
      const Figures f = run(rate, seconds, [&](int n) {
        const auto values = row_values(n);
        store::detail::Session session(pool, store::detail::Session::Kind::write);
        const auto began = Clock::now();
        session.change(kInsert, values);
        session.commit();
        return began;
      });
      print("one transaction per detection", f, seconds);
    }
  }
  std::printf("load after: %s\n", load_average().c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
