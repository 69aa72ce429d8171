// Downtime of the seamless upgrade as a client sees it: release 1.0.0 (the
// build's archive repacked) installed into a prefix and serving the fixture
// models, then upgraded to 1.1.0 while a client polls GET /api/health on
// the real port every 50 ms through the whole upgrade. Reports the longest
// time between two answers (goal: under 2 s), the failed polls and the
// upgrade's own duration.
//
//   bench_upgrade_downtime [runs]      default: 3
//
// Needs the release archive: run `ninja -C build package` first. Everything
// runs on 127.0.0.1 in a temporary HOME; every server started is killed at
// the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/text_format.h"
#include "fixtures/anpr_models.h"
#include "fixtures/http_stub.h"
#include "fixtures/model_service.h"
#include "fixtures/release_feed.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"
#include "settings/server_config.h"
#include "service/server_start.h"
#include "service/upgrade.h"

using namespace zantrel;
using namespace zantrel::testkit;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// This program as a program of the release whose lib/ is in LD_LIBRARY_PATH
// (dropped at once, so what it starts loads its own release's libraries).
int as_release(const std::string& operation) {
  ::unsetenv("LD_LIBRARY_PATH");
  if (operation == "start") return service::start_server({.daemon = true}) ? 0 : 1;
  if (operation == "upgrade") return service::upgrade_server() ? 0 : 1;
  return 2;
}

void check(const process::RunResult& r, const char* what) {
  if (!r.status.success()) {
    std::fprintf(stderr, "%s failed (%d):\n%s%s\n", what, r.status.returncode, r.out.c_str(), r.err.c_str());
    std::exit(1);
  }
}

// Binds 127.0.0.1:port (0: any) and gives the port bound, 0 when taken.
int try_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    bound = ntohs(a.sin_port);
  ::close(fd);
  return bound;
}

// A free port whose next port is free too (the verification server's).
int free_port_pair() {
  for (;;) {
    const int port = try_bind(0);
    if (port > 0 && port < 65535 && try_bind(port + 1) == port + 1) return port;
  }
}

struct Poll {
  double at;  // seconds since the poller started
  bool answered;
  std::string version;
};

// GET /api/health every 50 ms until stopped.
std::vector<Poll> poll_health(int port, const std::atomic<bool>& stop) {
  std::vector<Poll> polls;
  const auto start = Clock::now();
  auto next = start;
  while (!stop.load()) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    request.connect_timeout = std::chrono::milliseconds(1000);
    request.read_timeout = std::chrono::milliseconds(1000);
    request.no_proxy = true;
    Poll poll{0, false, ""};
    try {
      const http::Response response = http::send(request);
      if (response.status == 200) {
        poll.answered = true;
        poll.version = parse_json(response.body).value("version", std::string("?"));
      }
    } catch (const std::exception&) {
    }
    poll.at = std::chrono::duration<double>(Clock::now() - start).count();
    polls.push_back(poll);
    next += std::chrono::milliseconds(50);
    std::this_thread::sleep_until(next);
  }
  return polls;
}

// Kills every process left below this one (a subreaper).
void kill_descendants() {
  for (int round = 0; round < 20; ++round) {
    std::vector<pid_t> kids;
    DIR* dir = ::opendir("/proc");
    while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
      const auto pid = parse_int(entry->d_name);
      if (!pid || *pid <= 0) continue;
      try {
        const std::string stat = read_file("/proc/" + std::to_string(*pid) + "/stat");
        const std::string tail = stat.substr(stat.rfind(')') + 4);
        if (std::stoll(tail) == ::getpid()) kids.push_back(static_cast<pid_t>(*pid));
      } catch (...) {
      }
    }
    if (dir) ::closedir(dir);
    if (kids.empty()) return;
    for (pid_t kid : kids) {
      ::kill(kid, SIGKILL);
      ::waitpid(kid, nullptr, 0);
    }
  }
}

struct Result {
  double upgrade_seconds = 0;
  double longest_gap = 0;  // between two answers
  double gap_from = 0;     // when it began, seconds after the upgrade began
  int failed = 0;
  int polls = 0;
  std::string first_version, last_version;
};

Result run_once(int index, const fs::path& work, const std::string& feed_url_base, StubServer& feed_server, int port) {
  const fs::path prefix = work / ("prefix" + std::to_string(index));
  FeedFolder feed(work / ("feed" + std::to_string(index)), "zantrel-anpr");
  serve_folder(feed_server, feed.path(), "/feed");
  feed.add("1.0.0", release_archive("1.0.0"));
  const process::EnvChanges feed_env{{"ZANTREL_RELEASE_FEED", feed_url_base}};
  check(process::run({pkg_program().string(), "install", "--prefix", prefix.string(), "--upgrade", "zantrel-anpr"},
                     {.env = feed_env, .in = process::Stream::null()}),
        "installing 1.0.0");

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto as_installed = [&](const char* operation) {
    process::EnvChanges env = feed_env;
    env["LD_LIBRARY_PATH"] = (fs::canonical(prefix / "current") / "lib").string();
    return process::run({self, "--as-release", operation}, {.env = env, .in = process::Stream::null()});
  };
  check(as_installed("start"), "starting 1.0.0");
  feed.add("1.1.0", release_archive("1.1.0"));

  std::atomic<bool> stop{false};
  std::vector<Poll> polls;
  std::thread poller([&] { polls = poll_health(port, stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto begin = Clock::now();
  const process::RunResult upgrade = as_installed("upgrade");
  const double upgrade_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  poller.join();
  check(upgrade, "the upgrade");
  if (upgrade.out.find("Upgrade verified") == std::string::npos) {
    std::fprintf(stderr, "the upgrade did not verify:\n%s\n", upgrade.out.c_str());
    std::exit(1);
  }

  Result r;
  r.upgrade_seconds = upgrade_seconds;
  r.polls = static_cast<int>(polls.size());
  const double offset = 0.5;  // the poller ran that long before the upgrade began
  std::optional<double> last_answer;
  for (const Poll& p : polls) {
    if (!p.answered) {
      ++r.failed;
      continue;
    }
    if (r.first_version.empty()) r.first_version = p.version;
    r.last_version = p.version;
    if (last_answer && p.at - *last_answer > r.longest_gap) {
      r.longest_gap = p.at - *last_answer;
      r.gap_from = *last_answer - offset;
    }
    last_answer = p.at;
  }
  kill_descendants();
  fs::remove_all(prefix);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--as-release") return as_release(argv[2]);
  if (!fs::exists(built_release_archive())) {
    std::fprintf(stderr, "no release archive at %s: run `ninja -C build package` first\n",
                 built_release_archive().c_str());
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  TempHome home;
  TempDir work("zantrel-bench-upgrade");
  ScopedEnv mmc("ANPR_MMC_ENABLED", "false");
  ScopedEnv verbose("ZANTREL_VERBOSE", std::nullopt);
  ScopedEnv program("ZANTREL_SERVER_PROGRAM", std::nullopt);
  ScopedEnv installer("ZANTREL_INSTALLER", std::nullopt);
  ScopedEnv runtime("ZANTREL_ORT_LIBRARY", bundled_runtime_library().string());
  ModelService models;
  serve_v16_pipeline_models(models);
  StubServer feed_server;

  const int port = free_port_pair();
  settings::ServerConfig config = settings::get_default_config();
  config["server"]["port"] = port;
  settings::save_config(config);

  std::printf("upgrade 1.0.0 -> 1.1.0 on port %d, GET /api/health every 50 ms\n", port);
  std::printf("%4s %10s %7s %7s %16s %14s %s\n", "run", "upgrade s", "polls", "failed", "longest gap ms",
              "gap began at s", "versions");
  std::vector<double> gaps;
  for (int i = 0; i < runs; ++i) {
    const Result r = run_once(i, work.path(), feed_server.url() + "/feed", feed_server, port);
    gaps.push_back(r.longest_gap);
    std::printf("%4d %10.2f %7d %7d %16.0f %14.2f %s -> %s\n", i + 1, r.upgrade_seconds, r.polls, r.failed,
                r.longest_gap * 1000, r.gap_from, r.first_version.c_str(), r.last_version.c_str());
    std::fflush(stdout);
  }
  std::sort(gaps.begin(), gaps.end());
  std::printf("longest gap: median %.0f ms, worst %.0f ms (goal: under 2000 ms)\n", gaps[gaps.size() / 2] * 1000,
              gaps.back() * 1000);
  kill_descendants();
  return 0;
}
