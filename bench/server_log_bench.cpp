// add_log against a bare print_line: 8 threads writing at once, standard
// output on /dev/null, per-call latency percentiles. Subscriber cases: none;
// 100 streams in threads of their own draining every 0.5 s, as the event
// stream does; and 100 streams woken by the first record after each drain
// (which, at these rates, drain without pause). Cases run interleaved, median
// of several rounds.
//
//   build/bin/bench_server_log [calls per thread, default 20000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "server/core/server_log.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 8;

struct Figures {
  double p50, p99, p999, calls_per_sec;
};

template <class F>
Figures measure(int calls, F&& write) {
  std::vector<std::vector<double>> per_thread(kThreads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto& lat = per_thread[t];
      lat.reserve(calls);
      const std::string message = "10.0.0." + std::to_string(t) + " - Detected: AB123, XY789 (0.48s) [MMC: 42/1000]";
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) {
        const auto a = Clock::now();
        write(message);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  while (ready < kThreads) std::this_thread::yield();
  const auto begin = Clock::now();
  go = true;
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  (void)start;
  std::vector<double> all;
  for (auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all[static_cast<std::size_t>(q * static_cast<double>(all.size() - 1))]; };
  return {at(0.50), at(0.99), at(0.999), static_cast<double>(all.size()) / seconds};
}

void report(const char* name, const Figures& f, const Figures& base) {
  std::fprintf(stderr, "%-34s p50 %6.2f us  p99 %7.2f us  p99.9 %7.2f us  %9.0f calls/s  p99 ratio %.2f\n", name, f.p50,
               f.p99, f.p999, f.calls_per_sec, f.p99 / base.p99);
}

Figures median(std::vector<Figures> runs) {
  auto pick = [&](auto field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {pick(&Figures::p50), pick(&Figures::p99), pick(&Figures::p999), pick(&Figures::calls_per_sec)};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zantrel;
  using namespace zantrel::server;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!std::freopen("/dev/null", "w", stdout)) return 1;

  auto bare = [](const std::string& m) { print_line("[12:00:00] [+] " + m); };
  ServerLog log;
  auto logged = [&log](const std::string& m) { add_log(log, m, "success"); };

  // 100 streams, each in its own thread.
  auto with_streams = [&](bool follow_every_record) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> streams;
    for (int i = 0; i < 100; ++i)
      streams.emplace_back([&] {
        auto q = subscribe(log);
        while (!stop) {
          if (follow_every_record) q->wait_for(std::chrono::milliseconds(500));
          else q->sleep_for(std::chrono::milliseconds(500));
          q->drain();
        }
        unsubscribe(log, q);
      });
    while (log.subscribers() < 100) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the streams settle in their waits
    Figures f = measure(calls, logged);
    stop = true;
    wake_all_subscribers(log);
    for (auto& s : streams) s.join();
    return f;
  };

  measure(calls / 4, bare);  // warm-up
  std::vector<Figures> base, none, paced, following;
  for (int r = 0; r < rounds; ++r) {  // interleaved, so load changes hit every case alike
    base.push_back(measure(calls, bare));
    none.push_back(measure(calls, logged));
    paced.push_back(with_streams(false));
    following.push_back(with_streams(true));
  }
  std::fprintf(stderr, "8 threads x %d calls, median of %d rounds\n", calls, rounds);
  const Figures b = median(base);
  report("print_line", b, b);
  report("add_log, no subscriber", median(none), b);
  report("add_log, 100 streams (0.5 s drains)", median(paced), b);
  report("add_log, 100 streams following", median(following), b);
  return 0;
}
