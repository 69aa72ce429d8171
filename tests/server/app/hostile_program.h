#pragma once
// The za-anpr-server program against hostile clients on loopback, for
// tests: the program started with the test kit's models and a settings file
// of the test's, raw clients, health probes and a client that honours
// Retry-After. Attackers connect from their own loopback addresses
// (127.0.0.2 and up), the probes from 127.0.0.1, as clients on other
// machines would.
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/stopwatch.h"
#include "fixtures/anpr_models.h"
#include "fixtures/answer_floods.h"
#include "fixtures/build_speed.h"
#include "fixtures/detector_models.h"
#include "fixtures/loopback_client.h"
#include "fixtures/loopback_flood.h"
#include "server_process.h"

namespace zantrel::server::test {

using Raw = testkit::RawClient;

// A value of /proc/PID/status, in kB or a count.
inline long proc_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The highest of a reading of a process (its resident size, its threads,
// its open files) while it lives, read every 20 ms.
class PeakReading {
 public:
  explicit PeakReading(std::function<long()> read)
      : read_(std::move(read)), thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), read_());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~PeakReading() { stop(); }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  const std::function<long()> read_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// The highest resident size of a process (kB).
class PeakRss : public PeakReading {
 public:
  explicit PeakRss(pid_t pid) : PeakReading([pid] { return proc_status(pid, "VmRSS"); }) {}
};

inline std::string request_head(const std::string& line, const std::string& headers = "") {
  return line + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// An upload sent at `rate` bytes a second (a slice every 50 ms) from
// `from`: the status of its answer (0: none), the seconds its Retry-After
// asks for (0: none) and the answer's body.
struct Paced {
  int status = 0;
  int retry_after = 0;
  std::string body;
};
inline Paced paced_upload(int port, const std::string& from, const std::string& target, const std::string& type,
                   const std::string& body, double rate) {
  Raw c(port, from);
  Paced out;
  if (!c.connected()) return out;
  c.send(request_head("POST " + target + " HTTP/1.1",
                      "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  const auto slice = std::max<std::size_t>(1, static_cast<std::size_t>(rate / 20));
  auto next = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < body.size(); at += slice) {
    std::this_thread::sleep_until(next);
    next += 50ms;
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;  // answered before the body was whole
    if (!c.send(std::string_view(body).substr(at, slice))) break;
  }
  c.read(120s, testkit::RawClient::answer_complete);
  out.status = c.status();
  const std::size_t end = c.got().find("\r\n\r\n");
  if (end != std::string::npos) out.body = c.got().substr(end + 4);
  std::string head = c.got().substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (const std::size_t at = head.find("\r\nretry-after:"); at != std::string::npos)
    out.retry_after = std::atoi(head.c_str() + at + 15);
  return out;
}

// Whether the program's heap is the plain allocator's (the sanitizer keeps
// freed memory in quarantine, so resident sizes say little there).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPlainAllocator = false;
#else
inline constexpr bool kPlainAllocator = true;
#endif

inline constexpr std::chrono::milliseconds kProbeLimit{5000 * testkit::kBuildSlowdown};

inline const std::string& photo();

class HostileClients : public AppTest {
 protected:
  // Starts the program with these lines added to the `server` section of
  // its settings file, with models, and waits until it answers.
  void start(const std::string& server_settings = "", process::EnvChanges env = {},
             std::vector<std::string> launcher = {}) {
    testkit::serve_v16_pipeline_models(service_);
    if (!detector_.empty()) service_.add(testkit::detector_v16_remote_name("640p_fp32"), detector_);
    const std::filesystem::path file = home_.path() / "hostile.yaml";
    testkit::write_file(file, "health:\n  enabled: false\nserver:\n  threads: 2\n" + server_settings);
    LocalPort free_port(false);
    port_ = free_port.port();
    server_.emplace(std::vector<std::string>{"--host", host_, "--port", std::to_string(port_), "--config",
                                             file.string()},
                    [&] {
                      env["ANPR_MMC_ENABLED"] = "false";
                      env["ZANTREL_MMC_URL"] = std::nullopt;
                      return env;
                    }(),
                    std::move(launcher));
    ASSERT_TRUE(server_->wait_for_output("Server ready on")) << server_->out() << server_->err();
    ASSERT_TRUE(eventually([&] { return probe(); }, 30s)) << server_->out() << server_->err();
  }

  // GET /api/health from 127.0.0.1, answered 200 within `limit`: by default
  // five times what a loaded machine takes (the servers answer within 1 s
  // under these floods, which bench_server_flood measures; a test must not
  // fail for the machine's load).
  bool probe(std::chrono::milliseconds limit = kProbeLimit) {
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/health?pretty=false";
    r.connect_timeout = limit;
    r.total_timeout = limit;
    r.read_timeout = limit;
    Stopwatch watch;
    std::string missed;
    try {
      const http::Response answer = http::send(r);
      if (answer.status == 200) return true;
      missed = std::to_string(answer.status) + " " + answer.body.substr(0, 100);
    } catch (const http::Error& e) {
      missed = e.what();
    }
    std::lock_guard lock(missed_probes_mutex_);
    missed_probes_ += missed + " (after " + std::to_string(watch.seconds()) + " s); ";
    return false;
  }
  // What the probes that were not answered 200 met.
  std::string missed_probes() const {
    std::lock_guard lock(missed_probes_mutex_);
    return missed_probes_;
  }
  mutable std::mutex missed_probes_mutex_;
  std::string missed_probes_;

  http::Response call(const std::string& method, const std::string& target, Headers headers = {},
                      std::string body = {}) {
    http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.read_timeout = 60s;
    return http::send(r);
  }

  long memory_kb(const char* key) const { return proc_status(server_->pid(), key); }

  // The server's resident size as it idles once used: `pictures` photos
  // sent at once (as many as its recognition workers at least, each of
  // which keeps what it grew for the next picture), every one answered
  // 200, and then its size.
  long idle_kb_once_used(int pictures) {
    std::vector<std::future<int>> answers;
    for (int i = 0; i < pictures; ++i)
      answers.push_back(std::async(std::launch::async, [this] {
        return call("POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()).status;
      }));
    for (auto& a : answers) EXPECT_EQ(a.get(), 200);
    return memory_kb("VmRSS");
  }

  // The address the program listens on ("::": IPv6 and IPv4 alike).
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::optional<ServerProcess> server_;
  // The detector start() serves in place of the test kit's (none: its own).
  std::string detector_;
};

// The well-behaved client's upload: a photo of about 330 KB.
inline const std::string& photo() {
  static const std::string jpeg = testkit::street_photo_jpeg(1280, 720, 20, 90);
  return jpeg;
}

// Open files up to the hard limit: a flood of thousands of connections.
inline int raise_open_files() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  return static_cast<int>(std::min<rlim_t>(r.rlim_cur, 1 << 30));
}

// The n-th attacker address: 127.0.0.2 and up.
inline std::string attacker(int n) { return "127.0.0." + std::to_string(2 + n); }

// Health probes every 200 ms while `busy` runs: whether each answered
// (within the probe's own limit).
template <class Busy>
bool health_answers_throughout(Busy&& busy, const std::function<bool()>& probe) {
  std::atomic<bool> done{false};
  std::atomic<int> probes{0}, answered{0};
  std::thread prober([&] {
    while (!done) {
      ++probes;
      answered += probe();
      std::this_thread::sleep_for(200ms);
    }
  });
  busy();
  done = true;
  prober.join();
  return probes > 0 && answered == probes;
}

// What a client that honours Retry-After got for its requests.
struct RetriedRequests {
  int answered = 0;  // answered 200 within the limit of each
  int tries = 0;
  std::string last_answer;  // the body of the last 200
  // The answers other than 200 ("503 {"detail": ...}", the body's blanks
  // collapsed) and the failures, with how many of each.
  std::map<std::string, int> refusals;

  std::string refusal_text() const {
    std::string text;
    for (const auto& [what, n] : refusals) text += what + " x" + std::to_string(n) + "; ";
    return text;
  }
};

// One request of such a client, as it sends it again and again.
struct RetriedRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

// A client on 127.0.0.1 that honours Retry-After sends `count` requests
// one after the other: each is sent again, after the seconds a refusal's
// Retry-After asks for (1 when it names none), until it is answered 200,
// the connection fails, or `limit` passed since its first try.
inline RetriedRequests answered_honouring_retry_after(int port, const RetriedRequest& request, int count,
                                                      std::chrono::milliseconds limit) {
  RetriedRequests out;
  const double limit_s = std::chrono::duration<double>(limit).count();
  const auto note = [&](const std::string& what) {
    std::string line;
    for (const char c : what.substr(0, 200)) {
      const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
      if (!blank || (!line.empty() && line.back() != ' ')) line += blank ? ' ' : c;
    }
    ++out.refusals[line];
  };
  for (int i = 0; i < count; ++i) {
    Stopwatch watch;
    while (watch.seconds() < limit_s) {
      http::Request r;
      r.method = request.method;
      r.url = "http://127.0.0.1:" + std::to_string(port) + request.target;
      r.headers = request.headers;
      r.body = request.body;
      r.total_timeout = std::chrono::milliseconds(static_cast<int>(std::max(0.1, limit_s - watch.seconds()) * 1000));
      r.read_timeout = r.total_timeout;  // a batch's answer may be long in coming
      ++out.tries;
      try {
        const http::Response answer = http::send(r);
        if (answer.status == 200) {
          out.answered += watch.seconds() < limit_s;
          out.last_answer = answer.body;
          break;
        }
        note(std::to_string(answer.status) + " " + answer.body);
        const std::string after = answer.header("retry-after");
        std::this_thread::sleep_for(std::chrono::seconds(after.empty() ? 1 : std::stoi(after)));
      } catch (const http::Error& e) {
        note(e.what());
        break;
      }
    }
  }
  return out;
}

// Unread MCP history calls: each of `sessions` asks get_history of 1,000
// twice and never reads, while a client on 127.0.0.1 uploads `photo` five
// times honouring Retry-After (each within `upload_limit`); returns once
// every call has reached the server. The flood's clients stay open as long
// as the result is kept.
struct UnreadMcpFlood {
  std::unique_ptr<testkit::UnreadClients> unread;
  RetriedRequests uploads;
  // The statuses the flood's answers began with ("200 x998 503 x2 ").
  std::string statuses() const {
    std::string text;
    for (const auto& [status, n] : unread->statuses()) text += std::to_string(status) + " x" + std::to_string(n) + " ";
    return text;
  }
};
inline UnreadMcpFlood unread_mcp_flood(int port, const std::vector<std::string>& sessions, const std::string& photo,
                                       std::chrono::milliseconds upload_limit) {
  UnreadMcpFlood flood;
  flood.unread = std::make_unique<testkit::UnreadClients>(
      port, [&](int i) { return testkit::mcp_tool_call(sessions[i], "get_history", R"({"limit": 1000})"); },
      static_cast<int>(sessions.size()), 2);
  flood.uploads = answered_honouring_retry_after(
      port, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo}, 5, upload_limit);
  EXPECT_TRUE(eventually([&] { return flood.unread->reached() >= flood.unread->sent(); },
                         std::chrono::seconds(120) * testkit::kBuildSlowdown))
      << flood.unread->reached() << " of " << flood.unread->sent();
  return flood;
}

}  // namespace zantrel::server::test
