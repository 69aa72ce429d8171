// The za-anpr-server program (a child process, default limits: a body
// budget of 512 MiB) against request bodies that cost more than their bytes,
// each attack on its own, with the peak resident size of the server during
// it (goal: under the budget + 256 MiB = 768 MiB) and GET /api/health
// answered meanwhile:
//   - chunk lines: 8 connections, each sending a chunked body whose first
//     chunk line is an open quoted extension of 64 MiB, or whose trailer is
//     one line of 64 MiB;
//   - JSON trees: 5 bodies of 100 MiB, `[0,0,...]`, to POST /mcp at once;
//   - echoes: 4 bodies of 100 MiB that are not JSON objects to POST
//     /api/watchlist at once, their answers read slowly (4 KiB a second);
//   - MCP sessions: 10,000 `initialize` from one address (127.0.0.3), 8 at
//     a time, then one from another address (127.0.0.4), which must still
//     get a session.
//
//   bench_server_body_cost
//
// The server's own limits are not changed: what it refuses is the point.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/process.h"
#include "fixtures/anpr_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"

using namespace zantrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

long child_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

void reset_child_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
}

int connect_to(int port, const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends a head and a body on a connection of its own and reads the answer
// (`piece` bytes at a time, a pause between reads) until the server closes
// or 60 s pass: the answer's status (0 when none) and its size.
std::pair<int, std::size_t> exchange(int port, const std::string& head, std::string_view body, std::size_t piece,
                                     std::chrono::milliseconds pause, const char* from = nullptr) {
  const int fd = connect_to(port, from);
  if (fd < 0) return {0, 0};
  send_all(fd, head) && send_all(fd, body);
  std::string got;
  std::vector<char> buf(piece);
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
  ::close(fd);
  const int status = got.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(got.substr(9, 3)) : 0;
  return {status, got.size()};
}

// GET /api/health: its time in ms, or -1 when it failed or took over 5 s.
double health_ms(int port) {
  http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health?pretty=false";
  r.total_timeout = 5s;
  const auto t = Clock::now();
  try {
    if (http::send(r).status != 200) return -1;
  } catch (const std::exception&) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Runs `attack` while probing health every 100 ms; prints the server's
// peak resident size during it and the probes.
void measure(const char* what, pid_t pid, int port, const std::function<std::string()>& attack) {
  const long idle = child_kib(pid, "VmRSS");
  reset_child_peak(pid);
  std::atomic<bool> done{false};
  std::vector<double> probes;
  int failed = 0;
  std::thread prober([&] {
    while (!done) {
      const double ms = health_ms(port);
      if (ms < 0) ++failed;
      else probes.push_back(ms);
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto t = Clock::now();
  const std::string outcome = attack();
  const double seconds = std::chrono::duration<double>(Clock::now() - t).count();
  done = true;
  prober.join();
  const long peak = child_kib(pid, "VmHWM");
  std::sort(probes.begin(), probes.end());
  std::printf("%s (%.1f s): %s\n  server peak resident %.0f MiB (idle %.0f MiB; goal < 768 MiB); health: %zu "
              "answered, p50 %.1f ms, max %.1f ms, %d failed or over 5 s\n",
              what, seconds, outcome.c_str(), peak / 1024.0, idle / 1024.0, probes.size(),
              probes.empty() ? 0.0 : probes[probes.size() / 2], probes.empty() ? 0.0 : probes.back(), failed);
  std::fflush(stdout);
}

std::string tally(const std::vector<std::pair<int, std::size_t>>& answers) {
  std::map<int, int> by_status;
  std::size_t largest = 0;
  for (const auto& [status, size] : answers) {
    ++by_status[status];
    largest = std::max(largest, size);
  }
  std::string out;
  for (const auto& [status, n] : by_status) out += std::to_string(n) + " x " + std::to_string(status) + ", ";
  return out + "largest answer " + std::to_string(largest) + " bytes";
}

// The same exchange on `clients` connections at once.
std::vector<std::pair<int, std::size_t>> at_once(int clients, const std::function<std::pair<int, std::size_t>(int)>& one) {
  std::vector<std::pair<int, std::size_t>> answers(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = one(i); });
  for (auto& t : threads) t.join();
  return answers;
}

}  // namespace

int main() {
  std::printf("za-anpr-server on 127.0.0.1, default limits; %u cores, load average %s\n",
              std::thread::hardware_concurrency(), bench::load_average().c_str());
  testkit::TempHome home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  const std::string config = (home.path() / "bench.yaml").string();
  std::ofstream(config) << "health:\n  enabled: false\nserver:\n  threads: 2\n";
  const int port = 18000 + static_cast<int>(::getpid() % 2000);
  process::EnvChanges env;
  env["ANPR_MMC_ENABLED"] = "false";
  process::Child server = process::spawn(
      {ZANTREL_SERVER_PROGRAM, "--host", "127.0.0.1", "--port", std::to_string(port), "--config", config},
      {.env = env, .new_session = true, .in = process::Stream::null(), .out = process::Stream::null(),
       .err = process::Stream::null()});
  const auto until = Clock::now() + 120s;
  while (health_ms(port) < 0 && Clock::now() < until) std::this_thread::sleep_for(200ms);
  if (health_ms(port) < 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const pid_t pid = server.pid();

  const std::string chunked_head =
      "POST /api/watchlist HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string filler(64u << 20, 'x');
  measure("chunk lines: 8 connections at a time for 5 s, each sending up to 64 MiB of one chunk line or trailer line",
          pid, port, [&] {
            std::atomic<long> requests{0}, refused{0};
            const auto end = Clock::now() + 5s;
            at_once(8, [&](int i) {
              while (Clock::now() < end) {
                ++requests;
                refused += exchange(port, chunked_head + (i % 2 ? "1;a=\"" : "0\r\nX-T: "), filler, 65536, 0ms)
                               .first == 400;
              }
              return std::pair<int, std::size_t>{};
            });
            return std::to_string(requests.load()) + " requests, " + std::to_string(refused.load()) + " answered 400";
          });

  // 100 MiB with its brackets: the largest body the server takes.
  std::string zeros = "[0";
  zeros.reserve(100u << 20);
  while (zeros.size() + 3 <= (100u << 20)) zeros += ",0";
  zeros += "]";
  const std::string mcp_head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
                               "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(zeros.size()) + "\r\n\r\n";
  measure("JSON trees: 5 x 100 MiB [0,0,...] to POST /mcp at once", pid, port, [&] {
    return tally(at_once(5, [&](int) { return exchange(port, mcp_head, zeros, 65536, 0ms); }));
  });

  const std::string text(100u << 20, 'y');
  const std::string echo_head = "POST /api/watchlist HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                                "Connection: close\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  measure("echoes: 4 x 100 MiB text to POST /api/watchlist at once, answers read 4 KiB a second", pid, port, [&] {
    return tally(at_once(4, [&](int) { return exchange(port, echo_head, text, 4096, 1000ms); }));
  });
  // MCP sessions: one address opens session after session as fast as it
  // can; it gets its share and then 503, and another address still gets a
  // session.
  const std::string init_body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
  const std::string init_head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
                                "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(init_body.size()) + "\r\n\r\n";
  measure("MCP sessions: 10,000 initialize from 127.0.0.3 on 8 connections at a time, then one from 127.0.0.4", pid,
          port, [&] {
            std::vector<std::pair<int, std::size_t>> answers;
            std::mutex lock;
            at_once(8, [&](int i) {
              for (int k = i; k < 10000; k += 8) {
                const auto a = exchange(port, init_head, init_body, 65536, 0ms, "127.0.0.3");
                std::lock_guard hold(lock);
                answers.push_back(a);
              }
              return std::pair<int, std::size_t>{};
            });
            const int other = exchange(port, init_head, init_body, 65536, 0ms, "127.0.0.4").first;
            return tally(answers) + "; the other address: " + std::to_string(other);
          });
  std::printf("load average after: %s\n", bench::load_average().c_str());
  server.terminate_then_kill(10s);
  return 0;
}
