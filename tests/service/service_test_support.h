#pragma once
// Server control under test.
//
// - Every test runs in a temporary HOME whose settings name a free port, and
//   with a Platform of its own: the listing programs really run, but only
//   sockets of this test's own child processes are listed, so no test ever
//   probes, counts or stops a server it did not start; and a virtual clock:
//   a pause of s seconds moves the clock by s and really waits only a
//   fraction of it (recorded for the tests of the schedules).
// - This test process is made a child subreaper, and on teardown every
//   process left below it is killed (by its own pid or group), so a failing
//   test leaves nothing running.
// - Listener starts the fake listener program (tests/fixtures/fake_listener)
//   with the given behaviour and waits until it listens.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/text_format.h"
#include "fixtures/fake_listener.h"
#include "fixtures/free_ports.h"
#include "fixtures/temp_home.h"
#include "settings/server_config.h"
#include "service/listeners.h"
#include "service/platform.h"
#include "service/processes.h"

namespace zantrel::service::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port on 127.0.0.1 where nothing listens right now, for a server the
// test starts on it (free_ports.h), and a pair of them (a server and its
// upgrade's verification server).
inline int free_port() { return testkit::port_for_later(); }
inline int free_port_pair() { return testkit::port_for_later(true); }
using testkit::port_is_free;

// The parent of a process, from /proc.
inline std::optional<long long> proc_parent(long long pid) {
  try {
    const std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    const std::string tail = stat.substr(close + 4);  // ") S <ppid> ..."
    return std::stoll(tail);
  } catch (...) {
    return std::nullopt;
  }
}

// True for a process below this one (not this one itself).
inline bool below_us(long long pid) {
  const long long self = ::getpid();
  for (int step = 0; step < 64 && pid > 1; ++step) {
    const auto parent = proc_parent(pid);
    if (!parent) return false;
    if (*parent == self) return true;
    pid = *parent;
  }
  return false;
}

// Waits up to `limit` for `condition`.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Waits until `pid` has ended but is not collected yet (state Z).
inline bool eventually_zombie(long long pid) {
  return eventually([pid] {
    try {
      const std::string stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
      return stat.substr(stat.rfind(')') + 2, 1) == "Z";
    } catch (...) {
      return false;
    }
  });
}

// The children of this process right now.
inline std::vector<pid_t> own_children() {
  std::vector<pid_t> kids;
  DIR* dir = ::opendir("/proc");
  while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
    const auto pid = parse_int(entry->d_name);
    if (pid && *pid > 0 && proc_parent(*pid) == ::getpid()) kids.push_back(static_cast<pid_t>(*pid));
  }
  if (dir) ::closedir(dir);
  return kids;
}

// Kills everything left below this process when it goes (see above).
class OwnChildren {
 public:
  OwnChildren() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OwnChildren() {
    for (int round = 0; round < 20; ++round) {
      const auto kids = own_children();
      if (kids.empty()) return;
      for (pid_t kid : kids) {
        if (::getpgid(kid) == kid) ::killpg(kid, SIGKILL);
        ::kill(kid, SIGKILL);
        ::waitpid(kid, nullptr, 0);
      }
    }
  }
  OwnChildren(const OwnChildren&) = delete;
  OwnChildren& operator=(const OwnChildren&) = delete;
};

// The virtual clock of the test platform.
struct TestClock {
  std::mutex mutex;
  double now = 1000.0;
  double real_fraction = 0.05;  // of each pause that is really waited
  std::vector<double> sleeps;

  std::vector<double> recorded() {
    std::lock_guard lock(mutex);
    return sleeps;
  }
};

// Keeps the header and the lines of sockets owned below this process.
inline std::string own_lines(const std::string& program, const std::string& out) {
  std::string kept;
  size_t start = 0;
  bool first = true;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    std::optional<long long> pid;
    if (program == "lsof") {
      std::istringstream words(line);
      std::string command, id;
      words >> command >> id;
      pid = parse_int(id);
    } else {
      pid = _extract_pid_from_ss_line(line);
    }
    if (first || (pid && below_us(*pid))) kept += line + "\n";
    first = false;
    start = end + 1;
  }
  return kept;
}

// The test platform (see above). With own_listings false, programs run as
// they are (fake programs on a temporary PATH).
inline Platform test_platform(std::shared_ptr<TestClock> clock, std::string system = "Linux",
                              bool own_listings = true) {
  Platform p = real_platform();
  p.system = std::move(system);
  if (own_listings) {
    p.run_program = [](const std::vector<std::string>& argv) {
      process::RunResult r = process::run(argv, {.in = process::Stream::null(), .timeout = process::Seconds(30)});
      const std::string& program = argv.front();
      if (program == "ss" || program == "netstat" || program == "lsof") r.out = own_lines(program, r.out);
      return r;
    };
  }
  p.now = [clock] {
    std::lock_guard lock(clock->mutex);
    return clock->now;
  };
  p.sleep = [clock](double seconds) {
    double real;
    {
      std::lock_guard lock(clock->mutex);
      clock->sleeps.push_back(seconds);
      clock->now += seconds;
      real = seconds * clock->real_fraction;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(real));
  };
  return p;
}

using Env = process::EnvChanges;

// One fake listener process.
class Listener {
 public:
  // env: the fake_listener variables (and any other) for this process.
  explicit Listener(process::EnvChanges env = {}, int port = 0) {
    env[testkit::fake_listener::kPortFile] = (dir_ / "port").string();
    env.try_emplace(testkit::fake_listener::kLifetime, "60");
    child_.emplace(process::spawn(
        {testkit::fake_listener_path().string(), "--host", "127.0.0.1", "--port", std::to_string(port)},
        {.env = std::move(env),
         .in = process::Stream::null(),
         .out = process::Stream::truncate_to(dir_ / "out.txt"),
         .err = process::Stream::to_stdout()}));
  }
  ~Listener() {
    if (child_) child_->terminate_then_kill(std::chrono::seconds(0), std::chrono::seconds(5));
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits until it listens (its port known; true) or it ended (false).
  bool wait_listening(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(dir_ / "port")) {
        port_ = std::stoi(testkit::read_file(dir_ / "port"));
        return true;
      }
      if (!child_->running()) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int port() const { return port_; }
  Pid pid() const { return child_->pid(); }
  bool running() { return child_->running(); }
  // How it ended, waiting up to `limit`; none while it runs.
  std::optional<process::Status> wait_for(std::chrono::milliseconds limit) {
    return child_->wait_for(std::chrono::duration<double>(limit));
  }

 private:
  testkit::TempDir dir_{"zantrel-listener"};
  std::optional<process::Child> child_;
  int port_ = 0;
};

// Fake system programs in a temporary folder that becomes the whole PATH:
// each prints its recorded output and exits with its status, and appends
// its command line to a shared log. Programs not added are missing.
class FakePrograms {
 public:
  FakePrograms() : path_("PATH", dir_.path().string()) {}

  void add(const std::string& name, const std::string& output, int status = 0) {
    testkit::write_file(dir_ / (name + ".out"), output);
    const fs::path script = dir_ / name;
    testkit::write_file(script, "#!/bin/sh\necho \"" + name + " $*\" >> '" + (dir_ / "calls.log").string() +
                                    "'\n/bin/cat '" + (dir_ / (name + ".out")).string() + "'\nexit " +
                                    std::to_string(status) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // Each run's command line, in order.
  std::vector<std::string> calls() const {
    if (!fs::exists(dir_ / "calls.log")) return {};
    std::vector<std::string> out;
    std::istringstream in(testkit::read_file(dir_ / "calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  testkit::TempDir dir_{"zantrel-fake-programs"};
  testkit::ScopedEnv path_;
};

// The base of every server-control test: temporary HOME with settings on a
// free port, the test platform, the safety net for child processes.
class ServiceTest : public ::testing::Test {
 protected:
  testkit::TempHome home_;
  testkit::ScopedEnv started_by_{"ZANTREL_ANPR_STARTED_BY", std::nullopt};
  testkit::ScopedEnv anpr_port_{"ANPR_PORT", std::nullopt};
  testkit::ScopedEnv anpr_host_{"ANPR_HOST", std::nullopt};
  testkit::ScopedEnv mmc_enabled_{"ANPR_MMC_ENABLED", "false"};
  testkit::ScopedEnv mmc_url_{"ZANTREL_MMC_URL", std::nullopt};
  testkit::ScopedEnv program_{"ZANTREL_SERVER_PROGRAM", std::nullopt};
  OwnChildren children_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::optional<ScopedPlatform> platform_;
  int port_ = free_port();

  void SetUp() override {
    platform_.emplace(test_platform(clock_));
    settings::ServerConfig config = settings::get_default_config();
    config["server"]["port"] = port_;
    settings::save_config(config);
  }

  fs::path pid_file() const { return home_.zantrel_dir() / "server.pid"; }
  void write_pid_file(const std::string& text) const { testkit::write_file(pid_file(), text); }
  std::optional<std::string> pid_file_text() const {
    if (!fs::exists(pid_file())) return std::nullopt;
    return testkit::read_file(pid_file());
  }

  // Standard output of `body`, as lines.
  template <class F>
  static std::vector<std::string> output_of(F&& body) {
    ::testing::internal::CaptureStdout();
    try {
      body();
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return lines(::testing::internal::GetCapturedStdout());
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
};

}  // namespace zantrel::service::test
