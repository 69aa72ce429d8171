// The za-anpr-server program (a child process, two recognition workers)
// holding thousands of streams and MCP sessions:
//   - idle: 8,192 streams from eight loopback addresses, half of them MCP
//     GET streams (each session's initialize and GET on one connection),
//     half /api/events; then twenty seconds in which no client sends
//     anything: the server's processor time (utime + stime of
//     /proc/PID/stat) over the first ten, in which no keep-alive comment is
//     due, and over the next ten, in which every stream sends one (the
//     default event_keep_alive, 15 s after the stream opened);
//   - streamed sessions: 128 addresses x 64 MCP sessions, each with its GET
//     stream open, then 29 addresses x 63 idle sessions fill
//     mcp_max_sessions (10,000); then ten fresh addresses send initialize:
//     how many get a session;
//   - warm sessions: 100 addresses x 100 sessions fill the cap, kept in use
//     by pings (8 threads without pause); one fresh address opens a session
//     every 5 s, five in all: how many it gets.
//
//   bench_server_idle_streams [PROGRAM] [MEASURES]
//
// MEASURES: some of idle, streamed, warm (comma-separated; all by default).
// PROGRAM defaults to this build's za-anpr-server; pass another build's to
// compare. The bench raises its own open-file limit to the hard limit (it
// holds 8,192 sockets); the server raises its own. Loopback only.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "common/process.h"
#include "fixtures/anpr_models.h"
#include "fixtures/loopback_client.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"

using namespace zantrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string program = ZANTREL_SERVER_PROGRAM;

std::string attacker(int n) { return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(2 + n % 250); }
std::string fresh(int n) { return "127.0.9." + std::to_string(1 + n); }

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})";
const char* kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

std::string head(const std::string& line, const std::string& headers = "") {
  return line + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

std::string mcp_post(const std::string& body, const std::string& session, bool close) {
  std::string h = "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n";
  if (close) h += "Connection: close\r\n";
  if (!session.empty()) h += "Mcp-Session-Id: " + session + "\r\n";
  return head("POST /mcp HTTP/1.1", h + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

using Raw = testkit::RawClient;

// The session id an initialize's answer in `got` names ("" when none).
std::string session_of(const std::string& got) {
  const std::size_t at = got.find("Mcp-Session-Id: ");
  return at == std::string::npos ? "" : got.substr(at + 16, got.find("\r\n", at) - at - 16);
}

// One MCP message over a connection of its own: the status and the session id.
std::pair<int, std::string> mcp(int port, const std::string& from, const std::string& body,
                                const std::string& session = {}) {
  Raw c(port, from);
  c.send(mcp_post(body, session, true));
  c.read(10s, [](const std::string&) { return false; });
  return {c.status(), session_of(c.got())};
}

// A session's GET stream, opened over its initialize's connection (one
// connection for both).
std::unique_ptr<Raw> mcp_stream(int port, const std::string& from) {
  auto c = std::make_unique<Raw>(port, from);
  c->send(mcp_post(kInitialize, {}, false));
  if (!c->read_until("0\r\n\r\n", 10s) || session_of(c->got()).empty()) return nullptr;
  c->send(head("GET /mcp HTTP/1.1", "Accept: text/event-stream\r\nMcp-Session-Id: " + session_of(c->got()) + "\r\n"));
  c->read(10s, [](const std::string& got) {
    const std::size_t at = got.find("HTTP/1.1 ", got.find("0\r\n\r\n"));
    return at != std::string::npos && got.find("\r\n\r\n", at) != std::string::npos;
  });
  const std::size_t at = c->got().find("HTTP/1.1 200", c->got().find("0\r\n\r\n"));
  return at == std::string::npos ? nullptr : std::move(c);
}

// Runs `job(i)` for i in [0, n) on `threads` threads.
void in_parallel(int n, int threads, const std::function<void(int)>& job) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i; (i = next++) < n;) job(i);
    });
  }
  for (auto& t : pool) t.join();
}

void idle() {
  constexpr int kAddresses = 8, kPerAddress = 1024;
  bench::PlainServer s(program, "  max_connections: 9000\n  max_connections_per_client: 2000\n  max_event_streams: 8500\n"
           "  max_event_streams_per_client: 2000\n  mcp_max_sessions_per_client: 2000\n");
  std::vector<std::unique_ptr<Raw>> streams(kAddresses * kPerAddress);
  const auto opening = Clock::now();
  in_parallel(kAddresses * kPerAddress, 8, [&](int i) {
    const std::string from = attacker(i % kAddresses);
    if (i % 2 == 0) {
      streams[i] = mcp_stream(s.port, from);
    } else {
      auto c = std::make_unique<Raw>(s.port, from);
      c->send(head("GET /api/events HTTP/1.1"));
      if (c->read_until("event: connected\ndata: {}\n\n", 10s)) streams[i] = std::move(c);
    }
  });
  const double open_s = std::chrono::duration<double>(Clock::now() - opening).count();
  const long open = std::count_if(streams.begin(), streams.end(), [](const auto& c) { return c != nullptr; });
  // The first window ends before the first keep-alive is due (15 s after
  // the first stream opened); the second holds every stream's.
  std::this_thread::sleep_until(opening + 3s);
  const double start = s.cpu();
  std::this_thread::sleep_until(opening + 13s);
  const double quiet = s.cpu() - start;
  std::this_thread::sleep_until(opening + 13s + std::chrono::duration<double>(open_s) + 10s);
  const double keep_alive = s.cpu() - start - quiet;
  std::printf("| %ld idle streams (%.1f s to open) | %.0f ms of processor time in 10 s (%.2f %% of a core); "
              "in the next 10 s, with each stream's keep-alive comment: %.0f ms (%.2f %%) |\n",
              open, open_s, quiet * 1000, quiet * 10, keep_alive * 1000, keep_alive * 10);
  std::fflush(stdout);
}

void streamed() {
  bench::PlainServer s(program, "  max_connections: 9000\n  max_event_streams: 8500\n");
  // 128 addresses x 64 sessions with their streams (64 connections each, the
  // per-address cap of connections).
  constexpr int kStreamed = 128, kIdle = 29;
  std::vector<std::unique_ptr<Raw>> streams(kStreamed * 64);
  in_parallel(kStreamed * 64, 8, [&](int i) { streams[i] = mcp_stream(s.port, attacker(i / 64)); });
  const long open = std::count_if(streams.begin(), streams.end(), [](const auto& c) { return c != nullptr; });
  std::atomic<int> idle_sessions{0};
  in_parallel(kIdle * 63, 8, [&](int i) { idle_sessions += mcp(s.port, attacker(kStreamed + i / 63), kInitialize).first == 200; });
  int served = 0;
  for (int i = 0; i < 10; ++i) served += mcp(s.port, fresh(i), kInitialize).first == 200;
  std::printf("| %d addresses x 64 streamed sessions (%ld opened) and %d x 63 idle (%d opened) | fresh addresses "
              "given a session: %d of 10 |\n",
              kStreamed, open, kIdle, idle_sessions.load(), served);
  std::fflush(stdout);
}

void warm() {
  bench::PlainServer s(program, "");
  constexpr int kAddresses = 100;
  std::vector<std::pair<std::string, std::string>> theirs(kAddresses * 100);
  in_parallel(kAddresses * 100, 8, [&](int i) {
    const auto [status, id] = mcp(s.port, attacker(i / 100), kInitialize);
    if (status == 200) theirs[i] = {attacker(i / 100), id};
  });
  std::atomic<bool> done{false};
  std::atomic<long> pinged{0};
  std::vector<std::thread> pings;
  for (int t = 0; t < 8; ++t) {
    pings.emplace_back([&, t] {
      while (!done) {
        for (std::size_t i = t; i < theirs.size() && !done; i += 8) {
          if (!theirs[i].second.empty()) pinged += mcp(s.port, theirs[i].first, kPing, theirs[i].second).first == 200;
        }
      }
    });
  }
  const auto start = Clock::now();
  int served = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(5s);
    served += mcp(s.port, fresh(0), kInitialize).first == 200;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  for (auto& t : pings) t.join();
  std::printf("| %d addresses x 100 sessions kept warm by pings (%.0f a second: each session every %.1f s) | one "
              "address opening 5 sessions over 25 s given: %d of 5 |\n",
              kAddresses, static_cast<double>(pinged) / seconds,
              static_cast<double>(theirs.size()) * seconds / std::max(1.0, static_cast<double>(pinged.load())), served);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] != '\0') program = argv[1];
  const std::string only = argc > 2 ? argv[2] : "idle,streamed,warm";
  const auto wanted = [&](const char* measure) { return only.find(measure) != std::string::npos; };
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::printf("%s; %u cores, load average %s; open-file limit %llu\n", program.c_str(),
              std::thread::hardware_concurrency(), bench::load_average().c_str(),
              static_cast<unsigned long long>(files.rlim_cur));
  testkit::TempHome home;
  testkit::ModelService service;  // the fixture models, on loopback
  testkit::serve_v16_pipeline_models(service);
  if (wanted("idle")) idle();
  if (wanted("streamed")) streamed();
  if (wanted("warm")) warm();
  return 0;
}
