// A za-anpr-server program (a child process, default settings but for two
// recognition workers and, for MCP, small session caps) against one client
// that uses many loopback addresses, and a legitimate client from 127.0.0.1
// beside it, for each attack with 4, 8 and 100 attacking addresses:
//   - bodies: two POSTs to /api/anpr/base64 per address declaring 100 MiB
//     and 28 MiB, then 1.5 KiB a second each (above body_min_rate); the
//     legitimate client recognises base64 pictures;
//   - pictures: 64-megapixel pictures (35-byte GIFs) sent again and again
//     over max(12, addresses) connections; the legitimate client
//     recognises base64 pictures;
//   - streams (with 300 addresses too): one /api/events stream per
//     address, never read, after the
//     dashboard's two from 127.0.0.1; fresh addresses open a stream each;
//   - MCP: ten sessions per address fill mcp_max_sessions (10 per address
//     + 1), kept fresh by pings, after an agent's session from 127.0.0.1
//     that then idles; fresh addresses send `initialize`.
// For each: the legitimate client's attempts answered within 5 s (a
// recognition honours Retry-After and counts as answered when a 200 came
// within 5 s of its first try) and the p99 of their times; whether the
// dashboard's streams or the agent's session were kept.
//
//   bench_server_fair_shares [PROGRAM] [attempts, default 20] [ATTACKS]
//
// ATTACKS: some of bodies, pictures, streams, mcp (comma-separated; all by
// default).
//
// PROGRAM defaults to this build's za-anpr-server; pass another build's to
// compare.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/process.h"
#include "fixtures/anpr_models.h"
#include "fixtures/crafted_pictures.h"
#include "fixtures/loopback_client.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"

using namespace zantrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string program = ZANTREL_SERVER_PROGRAM;
int attempts = 20;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string attacker(int n) { return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(2 + n % 250); }
std::string fresh(int n) { return "127.0.9." + std::to_string(1 + n); }

// A raw connection from a loopback address.
class Raw {
 public:
  Raw(int port, const std::string& from, int receive_buffer = 0)
      : fd_(testkit::connect_from(port, from, receive_buffer)) {}
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(std::string_view data) {
    while (fd_ >= 0 && !data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }
  // Reads until `text` arrives, the server closes or `limit` passes.
  bool read_until(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    char buf[16384];
    while (fd_ >= 0 && !closed_ && got_.find(text) == std::string::npos && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) closed_ = true;
      else got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_.find(text) != std::string::npos;
  }
  bool closed() {
    read_until("\x01\x02", 10ms);
    return closed_ || fd_ < 0;
  }
  int status() const { return got_.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(got_.substr(9, 3)) : 0; }
  const std::string& got() const { return got_; }

 private:
  int fd_;
  std::string got_;
  bool closed_ = false;
};

std::string head(const std::string& line, const std::string& headers = "") {
  return line + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

struct Outcome {
  int answered = 0;
  std::vector<double> seconds;  // of the answered attempts
  std::string note;
};

// The legitimate client's recognitions: each honours Retry-After and is
// answered when a 200 came within 5 s of its first try.
Outcome recognitions(int port) {
  const std::string body = Json{{"image", base64_encode(testkit::car_picture_png())}}.dump();
  Outcome o;
  for (int i = 0; i < attempts; ++i) {
    const auto t = Clock::now();
    while (since(t) < 5) {
      http::Request r;
      r.method = "POST";
      r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/anpr/base64?pretty=false";
      r.headers = {{"Content-Type", "application/json"}};
      r.body = body;
      r.total_timeout = std::chrono::milliseconds(static_cast<int>(std::max(0.1, 5 - since(t)) * 1000));
      try {
        const http::Response answer = http::send(r);
        if (answer.status == 200) {
          if (since(t) < 5) {
            ++o.answered;
            o.seconds.push_back(since(t));
          }
          break;
        }
        const std::string after = answer.header("retry-after");
        std::this_thread::sleep_for(std::chrono::seconds(after.empty() ? 1 : std::stoi(after)));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return o;
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(v.size())))];
}

void row(const char* attack, int addresses, const Outcome& o, int probes, int probes_ok) {
  std::printf("| %s | %d | %d of %d | %.2f s | %d of %d | %s |\n", attack, addresses, o.answered, attempts, p99(o.seconds),
              probes_ok, probes, o.note.c_str());
  std::fflush(stdout);
}

// Runs `legit` while health is probed every 200 ms; a row of the table.
void measured(const char* attack, int addresses, const bench::PlainServer& s, const std::function<Outcome()>& legit) {
  std::atomic<bool> done{false};
  std::atomic<int> probes{0}, ok{0};
  std::thread prober([&] {
    while (!done) {
      ++probes;
      ok += s.healthy();
      std::this_thread::sleep_for(200ms);
    }
  });
  const Outcome o = legit();
  done = true;
  prober.join();
  row(attack, addresses, o, probes, ok);
}

void bodies(int addresses) {
  bench::PlainServer s(program, "");
  std::vector<std::unique_ptr<Raw>> slow;
  for (int a = 0; a < addresses; ++a) {
    for (const std::size_t declared : {std::size_t{100} << 20, std::size_t{28} << 20}) {
      slow.push_back(std::make_unique<Raw>(s.port, attacker(a)));
      slow.back()->send(head("POST /api/anpr/base64 HTTP/1.1", "Content-Type: application/json\r\nContent-Length: " +
                                                                   std::to_string(declared) + "\r\n") +
                        "{\"image\": \"");
    }
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& c : slow) c->send(std::string(768, 'A'));
      std::this_thread::sleep_for(500ms);
    }
  });
  measured("bodies", addresses, s, [&] { return recognitions(s.port); });
  done = true;
  trickle.join();
}

void pictures(int addresses) {
  bench::PlainServer s(program, "");
  const std::string decoy =
      head("POST /api/anpr/binary HTTP/1.1", "Connection: close\r\nContent-Length: 35\r\n") +
      testkit::gif_claiming(8000, 8000);
  std::atomic<bool> done{false};
  std::vector<std::thread> attackers;
  for (int i = 0; i < std::max(12, addresses); ++i) {
    attackers.emplace_back([&, from = attacker(i % addresses)] {
      while (!done) {
        Raw c(s.port, from);
        c.send(decoy);
        while (!done && !c.closed()) c.read_until("\x01\x02", 100ms);
      }
    });
  }
  std::this_thread::sleep_for(1s);
  measured("pictures", addresses, s, [&] { return recognitions(s.port); });
  done = true;
  for (auto& t : attackers) t.join();
}

void streams(int addresses) {
  bench::PlainServer s(program, "");
  const auto open = [&](const std::string& from, int receive_buffer = 0) {
    auto c = std::make_unique<Raw>(s.port, from, receive_buffer);
    c->send(head("GET /api/events HTTP/1.1"));
    return c;
  };
  auto dashboard_a = open("127.0.0.1"), dashboard_b = open("127.0.0.1");
  dashboard_a->read_until("event: connected", 5s);
  dashboard_b->read_until("event: connected", 5s);
  std::vector<std::unique_ptr<Raw>> never_read;
  for (int a = 0; a < addresses; ++a) never_read.push_back(open(attacker(a), 1024));
  std::this_thread::sleep_for(1s);
  measured("streams", addresses, s, [&] {
    Outcome o;
    for (int i = 0; i < attempts; ++i) {
      const auto t = Clock::now();
      auto c = open(fresh(i));
      if (c->read_until("event: connected", 5s) && since(t) < 5) {
        ++o.answered;
        o.seconds.push_back(since(t));
      }
    }
    o.note = "dashboard's streams kept: " +
             std::string(!dashboard_a->closed() && !dashboard_b->closed() ? "both" : "not both");
    return o;
  });
}

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})";
const char* kListTools = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// One MCP message from `from`: the status and the session id.
std::pair<int, std::string> mcp(int port, const std::string& from, const std::string& body,
                                const std::string& session = {}) {
  Raw c(port, from);
  std::string h = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
                  "Content-Type: application/json\r\nConnection: close\r\n";
  if (!session.empty()) h += "Mcp-Session-Id: " + session + "\r\n";
  c.send(h + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  c.read_until("\x01\x02", 10s);
  const std::string& got = c.got();
  const std::size_t at = got.find("Mcp-Session-Id: ");
  std::string id;
  if (at != std::string::npos) id = got.substr(at + 16, got.find("\r\n", at) - at - 16);
  return {c.status(), id};
}

void sessions(int addresses) {
  bench::PlainServer s(program, "  mcp_max_sessions: " + std::to_string(10 * addresses + 1) +
           "\n  mcp_max_sessions_per_client: 10\n  mcp_session_evictable_after: 1\n");
  const auto agent = mcp(s.port, "127.0.0.1", kInitialize);
  std::this_thread::sleep_for(1500ms);
  std::vector<std::pair<std::string, std::string>> theirs;
  for (int a = 0; a < addresses; ++a)
    for (int i = 0; i < 12; ++i) {
      const auto [status, id] = mcp(s.port, attacker(a), kInitialize);
      if (status == 200) theirs.emplace_back(attacker(a), id);
    }
  std::atomic<bool> done{false};
  std::thread pings([&] {
    while (!done)
      for (const auto& [from, id] : theirs) {
        if (done) break;
        mcp(s.port, from, kListTools, id);
      }
  });
  measured("MCP sessions", addresses, s, [&] {
    Outcome o;
    for (int i = 0; i < attempts; ++i) {
      const auto t = Clock::now();
      if (mcp(s.port, fresh(i), kInitialize).first == 200 && since(t) < 5) {
        ++o.answered;
        o.seconds.push_back(since(t));
      }
    }
    o.note = "agent's session kept: " +
             std::string(mcp(s.port, "127.0.0.1", kListTools, agent.second).first == 200 ? "yes" : "no");
    return o;
  });
  done = true;
  pings.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) program = argv[1];
  if (argc > 2) attempts = std::max(1, std::atoi(argv[2]));
  const std::string only = argc > 3 ? argv[3] : "bodies,pictures,streams,mcp";
  const auto wanted = [&](const char* attack) { return only.find(attack) != std::string::npos; };
  std::printf("%s; %u cores, load average %s\n", program.c_str(), std::thread::hardware_concurrency(),
              bench::load_average().c_str());
  testkit::TempHome home;
  testkit::ModelService service;
  testkit::serve_v16_pipeline_models(service);
  std::printf("| attack | addresses | legitimate client answered within 5 s | p99 | health within 1 s | |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const int n : {4, 8, 100}) {
    if (wanted("bodies")) bodies(n);
  }
  for (const int n : {4, 8, 100}) {
    if (wanted("pictures")) pictures(n);
  }
  // Streams also with the 300 addresses that once filled the stream cap.
  for (const int n : {4, 8, 100, 300}) {
    if (wanted("streams")) streams(n);
  }
  for (const int n : {4, 8, 100}) {
    if (wanted("mcp")) sessions(n);
  }
  return 0;
}
