// 100 idle event streams on a real server: the CPU they cost, how late a log
// entry reaches them (p50/p99/max over every stream), and the requests per
// second of a cheap JSON route (GET /api/health, or GET /api/threads where
// the health route is not built in) measured by Debian's wrk, with and
// without the streams open. Rounds alternate; medians are reported.
//
//   HOME=$(mktemp -d) build/bin/bench_live_events [rounds, default 3] [seconds per wrk run, default 5]
//
// The server runs in this process (its log lines go to /dev/null); the
// stream clients are plain sockets read by one thread that wakes 20 times a
// second, so the process's CPU time is, to a fraction of a percent, the
// server's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "fixtures/engine_options.h"
#include "server/app/serving_process.h"
#include "server/core/server_log.h"
#include "server/core/services.h"
#include "server/endpoints/registry.h"
#include "server/http/server.h"

using namespace zantrel;
using namespace zantrel::server;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStreams = 100;
FILE* out = stderr;

int connect_stream(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const std::string get = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find("data: {}\n\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) std::abort();
    got.append(buf, static_cast<std::size_t>(n));
  }
  return fd;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The stream clients: one thread polls every socket and notes when each
// "probe N" entry arrives.
class Readers {
 public:
  explicit Readers(int port) {
    for (int i = 0; i < kStreams; ++i) fds_.push_back(connect_stream(port));
    thread_ = std::thread([this] { loop(); });
  }
  ~Readers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  void sent(int probe) {
    std::lock_guard lock(mutex_);
    sent_[probe] = Clock::now();
  }
  std::vector<double> delays_ms() {
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  void loop() {
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back({fd, POLLIN, 0});
    std::vector<std::string> pending(fds_.size());
    char buf[65536];
    while (!stop_) {
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      const auto now = Clock::now();
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        pending[i].append(buf, static_cast<std::size_t>(n));
        std::size_t at = 0;
        const std::string key = "\"message\": \"probe ";
        while ((at = pending[i].find(key, at)) != std::string::npos) {
          const std::size_t end = pending[i].find('"', at + key.size());
          if (end == std::string::npos) break;
          const int probe = std::atoi(pending[i].c_str() + at + key.size());
          std::lock_guard lock(mutex_);
          if (auto it = sent_.find(probe); it != sent_.end())
            delays_.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
          at = end;
        }
        const std::size_t keep = pending[i].rfind("\n\n");
        if (keep != std::string::npos) pending[i].erase(0, keep + 2);
      }
    }
  }

  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<int, Clock::time_point> sent_;
  std::vector<double> delays_;
};

struct Wrk {
  double rps = 0, p99_ms = 0;
};

double wrk_millis(const std::string& text) {
  const double v = std::atof(text.c_str());
  if (text.find("us") != std::string::npos) return v / 1000;
  if (text.find("ms") != std::string::npos) return v;
  return v * 1000;  // seconds
}

Wrk run_wrk(const std::string& url, int seconds) {
  const auto r = process::run({"wrk", "-t2", "-c8", "-d" + std::to_string(seconds) + "s", "--latency", url},
                              {.timeout = process::Seconds(seconds + 30)});
  Wrk w;
  if (auto at = r.out.find("Requests/sec:"); at != std::string::npos) w.rps = std::atof(r.out.c_str() + at + 13);
  if (auto at = r.out.find("99%"); at != std::string::npos) {
    std::size_t from = r.out.find_first_not_of(' ', at + 3);
    w.p99_ms = wrk_millis(r.out.substr(from, r.out.find('\n', from) - from));
  }
  if (w.rps == 0) std::fprintf(out, "wrk failed: %s%s\n", r.out.c_str(), r.err.c_str());
  return w;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  server::prepare_for_serving(4);  // as the server program does first (4 workers: the default)
  out = fdopen(::dup(1), "w");
  if (!std::freopen("/dev/null", "w", stdout)) return 1;

  // The state as a started server has it (the health answer reads the settings).
  Services services;
  services.config.replace(settings::get_default_config());
  web::RouteTable routes;
  register_health_routes(routes, services.status());
  register_system_routes(routes, services.log, services.recognition, services.config);
  web::ServerOptions options = zantrel::testkit::engine_options();
  options.docs = false;
  options.connection_threads = 256;
  web::Server server(std::move(routes), options);
  server.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::string route = "/api/health";
  if (process::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", base + route}).out != "200")
    route = "/api/threads";
  std::fprintf(out, "cheap JSON route: GET %s; %d streams; wrk -t2 -c8 %d s; %d rounds\n", route.c_str(), kStreams,
               seconds, rounds);

  std::vector<double> rps_without, rps_with, p99_without, p99_with, cpu_idle, delays;
  int probe = 0;
  for (int round = 0; round < rounds; ++round) {
    // The order alternates, so a drift of the machine's load favours neither side.
    const bool plain_first = round % 2 == 0;
    auto plain_run = [&] {
      const Wrk plain = run_wrk(base + route, seconds);
      rps_without.push_back(plain.rps);
      p99_without.push_back(plain.p99_ms);
    };
    if (plain_first) plain_run();
    {
      Readers readers(server.port());
      std::this_thread::sleep_for(std::chrono::seconds(1));  // every stream settled in its wait

      const Wrk loaded = run_wrk(base + route, seconds);
      rps_with.push_back(loaded.rps);
      p99_with.push_back(loaded.p99_ms);

      // Idle: nothing is logged, nothing requested.
      const double cpu0 = process_cpu_seconds();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      cpu_idle.push_back(100.0 * (process_cpu_seconds() - cpu0) / wall);

      // Delay: one entry every 50 ms for `seconds`.
      const auto until = Clock::now() + std::chrono::seconds(seconds);
      while (Clock::now() < until) {
        readers.sent(probe);
        add_log(services.log, "probe " + std::to_string(probe++));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the last drains
      const auto d = readers.delays_ms();
      delays.insert(delays.end(), d.begin(), d.end());
    }
    if (!plain_first) {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the streams have ended
      plain_run();
    }
    std::fprintf(out, "round %d: %.0f requests/s without streams, %.0f with; idle CPU %.2f%%\n", round + 1,
                 rps_without.back(), rps_with.back(), cpu_idle.back());
    std::fflush(out);
  }
  server.stop();

  const double base_rps = median(rps_without), with_rps = median(rps_with);
  std::fprintf(out, "requests/s without streams: %.0f (p99 %.2f ms)\n", base_rps, median(p99_without));
  std::fprintf(out, "requests/s with %d idle streams: %.0f (p99 %.2f ms) = %.1f%% of the rate without\n", kStreams,
               with_rps, median(p99_with), 100.0 * with_rps / base_rps);
  std::fprintf(out, "CPU of %d idle streams (whole process, 1 core = 100%%): %.2f%%\n", kStreams, median(cpu_idle));
  std::fprintf(out, "log entry to stream, %zu arrivals: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", delays.size(),
               percentile(delays, 0.5), percentile(delays, 0.99), percentile(delays, 1.0));
  std::fflush(out);
  return 0;
}
