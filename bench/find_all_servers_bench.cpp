// find_all_servers over 20 listening ports of other programs (none an ANPR
// server), then with one more port that accepts connections but never
// answers (and with three such ports). Wall time of the whole call (listing, probes, records), median of
// several runs, beside the same probes made one after the other.
//
// The listeners are fake_listener processes on 127.0.0.1 answering a foreign
// health record, 404 or a JSON list; the listing is the real `ss -tlnp`,
// restricted to those processes so nothing else on this host is probed.
// Runs in a temporary HOME.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "fixtures/fake_listener.h"
#include "fixtures/temp_home.h"
#include "service/health.h"
#include "service/listeners.h"
#include "service/platform.h"
#include "service/server_list.h"

namespace {

namespace fs = std::filesystem;
using namespace zantrel;
using Clock = std::chrono::steady_clock;

struct Started {
  process::Child child;
  fs::path port_file;
};

Started start_listener(const fs::path& dir, int index, const std::string& answer) {
  const fs::path port_file = dir / ("port" + std::to_string(index));
  process::Child child = process::spawn(
      {testkit::fake_listener_path().string(), "--host", "127.0.0.1", "--port", "0"},
      {.env = {{testkit::fake_listener::kAnswer, answer},
               {testkit::fake_listener::kPortFile, port_file.string()},
               {testkit::fake_listener::kLifetime, "120"}},
       .in = process::Stream::null(),
       .out = process::Stream::null(),
       .err = process::Stream::null()});
  return {std::move(child), port_file};
}

void wait_listening(const std::vector<Started>& listeners) {
  for (const Started& l : listeners)
    while (!fs::exists(l.port_file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// ss output of our listeners only.
service::Platform restricted(std::set<long long> pids) {
  service::Platform p = service::real_platform();
  auto real = p.run_program;
  p.run_program = [real, pids](const std::vector<std::string>& argv) {
    process::RunResult r = real(argv);
    std::string kept;
    size_t start = 0;
    while (start < r.out.size()) {
      size_t end = r.out.find('\n', start);
      if (end == std::string::npos) end = r.out.size();
      const std::string line = r.out.substr(start, end - start);
      const auto pid = service::_extract_pid_from_ss_line(line);
      if (start == 0 || (pid && pids.contains(*pid))) kept += line + "\n";
      start = end + 1;
    }
    r.out = kept;
    return r;
  };
  return p;
}

template <class F>
double median_seconds(int runs, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void measure(const char* title, int runs, size_t expected_ports) {
  size_t found = 99, listed = 0;
  const double parallel = median_seconds(runs, [&] { found = service::find_all_servers().size(); });
  const double sequential = median_seconds(runs, [&] {
    const auto pairs = service::_list_listening_ports();
    listed = pairs.size();
    for (const auto& pair : pairs) service::_query_health(pair.port);
  });
  std::printf("%-44s %2zu ports listed, %zu servers found: %8.1f ms   (one by one: %8.1f ms)\n", title, listed, found,
              parallel * 1000, sequential * 1000);
  if (listed != expected_ports || found != 0) std::printf("  unexpected listing\n");
}

}  // namespace

int main() {
  testkit::TempHome home;
  testkit::TempDir dir("zantrel-bench-listeners");
  const char* answers[] = {"foreign", "404", "list"};
  std::vector<Started> listeners;
  for (int i = 0; i < 20; ++i) listeners.push_back(start_listener(dir.path(), i, answers[i % 3]));
  wait_listening(listeners);

  std::set<long long> pids;
  for (const Started& l : listeners) pids.insert(l.child.pid());
  {
    service::ScopedPlatform only_ours(restricted(pids));
    measure("find_all_servers, 20 ports, none ours", 10, 20);
  }

  listeners.push_back(start_listener(dir.path(), 20, "silent"));
  wait_listening(listeners);
  pids.insert(listeners.back().child.pid());
  {
    service::ScopedPlatform only_ours(restricted(pids));
    measure("find_all_servers, 20 ports + 1 silent port", 3, 21);
  }

  // Where probing in parallel pays most: every silent port costs 3 s one by one.
  for (int i = 21; i < 23; ++i) listeners.push_back(start_listener(dir.path(), i, "silent"));
  wait_listening(listeners);
  for (size_t i = 21; i < listeners.size(); ++i) pids.insert(listeners[i].child.pid());
  {
    service::ScopedPlatform only_ours(restricted(pids));
    measure("find_all_servers, 20 ports + 3 silent ports", 1, 23);
  }
  return 0;  // the listeners are killed as their handles go
}
