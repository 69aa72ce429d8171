#pragma once
// The za-anpr-server program, the one users start, as a child process on
// 127.0.0.1 for benches that send it requests: it sets its process up for
// serving itself (server/app/serving_process.h), so a bench measures the
// program as shipped and never a server built in its own process. The
// settings: `workers` recognition workers, vehicle attributes and the health
// monitor off, the rest the defaults (saved images and history on); the
// models come from whatever model service the bench has set up (the bench's
// HOME and environment pass to the server). A configuration under test is
// given as environment changes (MALLOC_CONF, ZANTREL_ORT_ARENA, ...). The
// server's log and standard error go nowhere, unless
// ZANTREL_BENCH_SERVER_LOG and ZANTREL_BENCH_SERVER_ERR name files for them.
//
// Benches that use this header define ZANTREL_SERVER_PROGRAM (the program's
// path) in their build rules.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.h"
#include "fixtures/http_stub.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"
#include "settings/server_config.h"

namespace zantrel::bench {


// The processor time and page faults of a process, all its threads.
struct ProcessTimes {
  double cpu_seconds = 0;
  long minor_faults = 0, major_faults = 0;
};

inline ProcessTimes process_times(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ProcessTimes t;
  // The fields after the command (which may hold spaces) in parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return t;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string v; fields >> v;) f.push_back(v);
  // state(3) ... minflt(10) cminflt(11) majflt(12) cmajflt(13) utime(14) stime(15), counted from 3.
  if (f.size() < 13) return t;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  t.minor_faults = std::atol(f[7].c_str());
  t.major_faults = std::atol(f[9].c_str());
  t.cpu_seconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
  return t;
}

// The processor time of a process's threads named `name` (their comm),
// in all; -1 when it has none of that name.
inline double thread_cpu_seconds(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  double seconds = -1;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string its;
    std::getline(comm, its);
    if (its != name) continue;
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string v; fields >> v;) f.push_back(v);
    if (f.size() < 13) continue;
    seconds = std::max(seconds, 0.0) +
              (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return seconds;
}

// A "<key> <n> kB" field of /proc/<pid>/status in KiB, or -1.
inline long process_status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

class BenchServer {
 public:
  // `settings`: more settings, YAML lines of sections other than server,
  // health and mmc. `env`: environment changes for the server (a
  // configuration under test). `program`: another build of the program, for
  // a comparison (bench_server_memory's server on the C library's heap).
  // `host`: the address it listens on ("::": IPv6 and IPv4 alike); it is
  // asked whether it is up on 127.0.0.1.
  explicit BenchServer(int workers, process::EnvChanges env = {}, std::string settings = {},
                       std::string program = ZANTREL_SERVER_PROGRAM, std::string host = "127.0.0.1")
      : workers_(workers), env_(std::move(env)), program_(std::move(program)), host_(std::move(host)) {
    const char* home = std::getenv("HOME");
    settings_ = std::filesystem::path(home ? home : "/tmp") /
                ("bench-server-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()) + ".yaml");
    // Marked as this release's file, so its numbers mean what they say
    // (max_connections: 1024 is 1,024, not the open-file limit's).
    testkit::write_file(settings_, std::string(settings::kFormatKey) + ": " + std::to_string(settings::kFormat) +
                                       "\nhealth:\n  enabled: false\nmmc:\n  enabled: false\nserver:\n  threads: " +
                                       std::to_string(workers_) + "\n" + settings);
    // A port taken from the system and let go; tried again should another
    // program take it meanwhile.
    for (int attempt = 0; attempt < 3 && !up_; ++attempt) start();
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;
  ~BenchServer() { stop(); }

  // Stops the server (SIGTERM, its orderly shut-down).
  void stop() {
    if (child_) child_->terminate_then_kill(std::chrono::seconds(20));
    child_.reset();
  }

  // Serving, with its models loaded.
  bool up() const { return up_; }
  int port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  long rss_kib() const { return process_status_kib(pid(), "VmRSS:"); }
  long peak_rss_kib() const { return process_status_kib(pid(), "VmHWM:"); }
  // Resets the peak resident size (VmHWM) to the current one; false when
  // the system does not allow it.
  bool reset_peak_rss() const {
    std::ofstream clear("/proc/" + std::to_string(pid()) + "/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
  }
  ProcessTimes times() const { return process_times(pid()); }

  // What the program sets up for serving, as `za-anpr-server --print-setup`
  // prints it with the same environment: the lines of a bench's report.
  std::string setup() const {
    try {
      const process::RunResult r = process::run({program_, "--config", settings_.string(), "--print-setup"},
                                                {.env = server_env(), .timeout = process::Seconds(30)});
      return r.status.success() ? r.out : "(--print-setup failed: " + r.err + ")\n";
    } catch (const std::exception& e) {
      return std::string("(--print-setup failed: ") + e.what() + ")\n";
    }
  }

 private:
  static int next_id() {
    static int id = 0;
    return ++id;
  }

  process::EnvChanges server_env() const {
    process::EnvChanges env = env_;
    env.emplace("ANPR_MMC_ENABLED", "false");
    env.emplace("ZANTREL_MMC_URL", std::nullopt);
    return env;
  }

  void start() {
    {
      testkit::StubServer probe;
      port_ = probe.port();
    }
    const char* log = std::getenv("ZANTREL_BENCH_SERVER_LOG");
    const char* err = std::getenv("ZANTREL_BENCH_SERVER_ERR");
    const process::Stream out = log ? process::Stream::append_to(log) : process::Stream::null();
    const process::Stream err_stream = err ? process::Stream::append_to(err) : process::Stream::null();
    child_.emplace(process::spawn({program_, "--host", host_, "--port", std::to_string(port_),
                                   "--config", settings_.string()},
                                  {.env = server_env(),
                                   .new_session = true,
                                   .in = process::Stream::null(),
                                   .out = out,
                                   .err = err_stream}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline && child_->running()) {
      try {
        http::Request r;
        r.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/health?pretty=false";
        const http::Response a = http::send(r);
        if (a.status == 200 && a.body.find("\"models_loaded\":true") != std::string::npos) {
          up_ = true;
          return;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    child_.reset();
  }

  int workers_;
  process::EnvChanges env_;
  std::string program_;
  std::string host_;
  std::filesystem::path settings_;
  std::optional<process::Child> child_;
  int port_ = 0;
  bool up_ = false;
};

// The server program (`program`: this build's or another's) without
// models, two recognition workers, with these lines in its `server`
// section; up once /api/health answers (two minutes at the most).
class PlainServer {
 public:
  PlainServer(const std::string& program, const std::string& server_settings) {
    const std::string config = (home_.path() / "bench.yaml").string();
    std::ofstream(config) << "health:\n  enabled: false\nserver:\n  threads: 2\n" << server_settings;
    {
      testkit::StubServer probe;  // a free port, let go
      port = probe.port();
    }
    process::EnvChanges env;
    env["ANPR_MMC_ENABLED"] = "false";
    env["ZANTREL_MMC_URL"] = std::nullopt;
    child_.emplace(process::spawn({program, "--host", "127.0.0.1", "--port", std::to_string(port), "--config", config},
                                  {.env = env, .new_session = true, .in = process::Stream::null(),
                                   .out = process::Stream::null(), .err = process::Stream::null()}));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!healthy() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;
  ~PlainServer() {
    if (child_) child_->terminate_then_kill(std::chrono::seconds(20));
  }
  // GET /api/health answered 200 within `limit`.
  bool healthy(std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) const {
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health?pretty=false";
    r.connect_timeout = limit;
    r.total_timeout = limit;
    try {
      return http::send(r).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }
  double cpu() const { return process_times(child_->pid()).cpu_seconds; }
  int port = 0;

 private:
  testkit::TempHome home_;
  std::optional<process::Child> child_;
};

// GET /api/health from 127.0.0.1 every 200 ms on a thread, until stopped:
// how many, how many answered 200 within 1 s, and their times.
class HealthProber {
 public:
  explicit HealthProber(int port)
      : thread_([this, port] {
          while (!stop_) {
            const auto t = std::chrono::steady_clock::now();
            http::Request r;
            r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health?pretty=false";
            r.connect_timeout = std::chrono::seconds(1);
            r.total_timeout = std::chrono::seconds(1);
            bool ok = false;
            try {
              ok = http::send(r).status == 200;
            } catch (const std::exception&) {
            }
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
            ++probes_;
            if (ok && took <= 1.0) ++answered_;
            times_.push_back(took);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }) {}
  ~HealthProber() { finish(); }
  HealthProber(const HealthProber&) = delete;
  HealthProber& operator=(const HealthProber&) = delete;
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string summary() {
    finish();
    std::sort(times_.begin(), times_.end());
    char line[160];
    std::snprintf(line, sizeof line, "%d of %d probes answered within 1 s (p50 %.1f ms, max %.1f ms)", answered_,
                  probes_, times_.empty() ? 0.0 : times_[times_.size() / 2] * 1000,
                  times_.empty() ? 0.0 : times_.back() * 1000);
    return line;
  }

 private:
  std::atomic<bool> stop_{false};
  int probes_ = 0, answered_ = 0;
  std::vector<double> times_;
  std::thread thread_;
};

}  // namespace zantrel::bench
