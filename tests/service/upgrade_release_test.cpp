// The upgrade for real: the build's release packed as 1.0.0 and 1.1.0,
// installed with za-anpr-pkg into a prefix of its own, the real
// za-anpr-server with the fixture models, and the fake runtime as the
// installed GPU variant. The upgrade runs in a process whose libraries come
// from the installed release, as the release's own za-anpr runs it.
#include <regex>

#include "fixtures/anpr_models.h"
#include "fixtures/http_stub.h"
#include "fixtures/model_service.h"
#include "fixtures/release_feed.h"
#include "service/health.h"
#include "service_test_support.h"

namespace zantrel::service::test {
namespace {

using Lines = std::vector<std::string>;

const std::string kRule(60, '=');
const std::string kUnchanged = "  Old server unchanged \u2014 no downtime.";

class ReleaseUpgrade : public ServiceTest {
 protected:
  testkit::ModelService models_;
  testkit::ScopedEnv verbose_{"ZANTREL_VERBOSE", std::nullopt};
  testkit::ScopedEnv installer_{"ZANTREL_INSTALLER", std::nullopt};
  // The servers run the real runtime, whatever runtime the store makes active.
  testkit::ScopedEnv runtime_{"ZANTREL_ORT_LIBRARY", testkit::bundled_runtime_library().string()};
  testkit::TempDir work_{"zantrel-upgrade"};
  fs::path prefix_ = work_ / "opt";  // not the installer's default prefix
  testkit::FeedFolder feed_{work_ / "feed", "zantrel-anpr"};
  testkit::StubServer feed_server_;
  testkit::ScopedEnv release_feed_{"ZANTREL_RELEASE_FEED", feed_server_.url() + "/feed"};
  testkit::ScopedEnv runtime_feed_{"ZANTREL_RUNTIME_FEED", (work_ / "runtimes").string()};

  void SetUp() override {
    port_ = free_port_pair();
    ServiceTest::SetUp();
    testkit::serve_v16_pipeline_models(models_);
    serve_folder(feed_server_, feed_.path(), "/feed");
    feed_.add("1.0.0", testkit::release_archive("1.0.0"));
    pkg({"install", "--prefix", prefix_.string(), "--upgrade", "zantrel-anpr"});
    // The GPU variant of the runtime store (a stand-in library).
    testkit::FeedFolder(work_ / "runtimes" / "onnxruntime-gpu", "onnxruntime-gpu")
        .add("1.30.0", testkit::fake_runtime_library(), "libonnxruntime.so.1");
    pkg({"install", "onnxruntime-gpu"});
  }

  static std::string n(long long value) { return std::to_string(value); }

  static void pkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{testkit::pkg_program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = process::run(argv, {.in = process::Stream::null()});
    ASSERT_TRUE(r.status.success()) << r.out << r.err;
  }

  // The driver as a program of the release `current` names.
  process::RunResult driver(const std::string& command, process::EnvChanges env = {}) {
    env["LD_LIBRARY_PATH"] = (fs::canonical(prefix_ / "current") / "lib").string();
    return process::run({ZANTREL_SERVICE_DRIVER, command}, {.env = std::move(env), .in = process::Stream::null()});
  }

  std::string current() const { return fs::read_symlink(prefix_ / "current").string(); }
  std::string log_file() const { return (home_.zantrel_dir() / "logs" / "server.log").string(); }
  std::optional<Pid> pid_file_pid() const {
    const auto text = pid_file_text();
    return text ? std::optional<Pid>(std::stoll(*text)) : std::nullopt;
  }

  // Lines up to step 1's, the GPU variant installed.
  Lines banner(const std::string& installed, std::optional<std::pair<std::string, Pid>> running) const {
    Lines out{kRule, "  Zantrel ANPR Server \u2014 Seamless Upgrade", kRule, "  Installed version:  " + installed};
    if (running) {
      out.push_back("  Running version:    " + running->first + " (PID: " + n(running->second) + ")");
      out.push_back("  Old server stays live during upgrade");
    } else {
      out.push_back("  Running version:    (not running)");
    }
    out.insert(out.end(), {"  GPU backend:        onnxruntime-gpu (will restore after upgrade)", "",
                           "[1/5] Upgrading package (old server still serving)..."});
    return out;
  }
  static Lines restored() {
    return {"  Restoring GPU backend (onnxruntime-gpu)...", "  \u2705 onnxruntime-gpu restored"};
  }

  // The output without the loading lines of the health waits and with the
  // progress dots of a background start left out.
  static Lines normalised(const std::string& text) {
    Lines out;
    for (const std::string& line : lines(text)) {
      if (std::regex_match(line, std::regex(R"(    \.\.\. models loading \(\d+s\))"))) continue;
      out.push_back(std::regex_replace(line, std::regex(R"(^  Loading models\.* done!)"), "  Loading models done!"));
    }
    return out;
  }
};

TEST_F(ReleaseUpgrade, FromOneReleaseToTheNextWhileServing) {
  // No server, nothing newer: the package step alone, nothing started.
  process::RunResult run = driver("upgrade");
  ASSERT_EQ(run.status.returncode, 0) << run.out << run.err;
  Lines expected = banner("1.0.0", std::nullopt);
  for (const auto& line : restored()) expected.push_back(line);
  expected.insert(expected.end(), {"  Already at latest version (1.0.0)", "",
                                   "[2/5] Server was not running \u2014 skip seamless swap", "[3/5] Skip", "[4/5] Skip",
                                   "[5/5] Package upgraded to 1.0.0", "  Start with: za-anpr server start --daemon",
                                   kRule});
  EXPECT_EQ(lines(run.out), expected);
  EXPECT_FALSE(_find_pid_on_port(port_));
  EXPECT_FALSE(pid_file_text());

  // 1.0.0 serves.
  run = driver("start");
  ASSERT_EQ(run.status.returncode, 0) << run.out << run.err;
  const Pid old_pid = pid_file_pid().value_or(0);
  ASSERT_EQ(_find_pid_on_port(port_), old_pid);
  ASSERT_EQ(_query_version("127.0.0.1", port_), "1.0.0");

  // A corrupt archive of 1.1.0 (a feed folder): the installer fails, the old server serves on.
  {
    const std::string archive = testkit::read_file(testkit::release_archive("1.1.0"));
    testkit::write_file(work_ / "broken" / "zantrel-anpr-1.1.0-linux-x86_64.tar.gz", archive.substr(0, archive.size() / 2));
    testkit::FeedFolder broken(work_ / "broken-feed", "zantrel-anpr");
    broken.add("1.1.0", work_ / "broken" / "zantrel-anpr-1.1.0-linux-x86_64.tar.gz");
    run = driver("upgrade", {{"ZANTREL_RELEASE_FEED", broken.path().string()}});
    EXPECT_EQ(run.status.returncode, 1) << run.out << run.err;
    const Lines out = lines(run.out);
    const Lines head = banner("1.0.0", std::pair{std::string("1.0.0"), old_pid});
    ASSERT_GE(out.size(), head.size() + 3) << run.out;
    EXPECT_EQ(Lines(out.begin(), out.begin() + static_cast<long>(head.size())), head);
    EXPECT_EQ(out[head.size()], "  za-anpr-pkg upgrade FAILED (exit code 1)");
    const Lines shown(out.begin() + static_cast<long>(head.size()) + 1, out.end() - 1);
    EXPECT_TRUE(!shown.empty() && shown.size() <= 5) << run.out;
    for (const auto& line : shown) EXPECT_TRUE(line.starts_with("    ")) << line;
    EXPECT_TRUE(shown.back().starts_with("    ERROR: ")) << run.out;
    EXPECT_EQ(out.back(), kUnchanged);
    EXPECT_EQ(current(), "versions/1.0.0");
    EXPECT_EQ(_query_version("127.0.0.1", port_), "1.0.0");
    EXPECT_EQ(pid_file_pid(), old_pid);
  }

  // 1.1.0 (behind a loopback server): proven on port + 1, then on the real port.
  feed_.add("1.1.0", testkit::release_archive("1.1.0"));
  run = driver("upgrade");
  ASSERT_EQ(run.status.returncode, 0) << run.out << run.err;
  const auto new_pid = pid_file_pid();
  ASSERT_TRUE(new_pid);
  const std::string url = "http://127.0.0.1:" + n(port_);
  expected = banner("1.0.0", std::pair{std::string("1.0.0"), old_pid});
  for (const auto& line : restored()) expected.push_back(line);
  expected.insert(expected.end(),
                  {"  Upgraded: 1.0.0 -> 1.1.0",
                   "[2/5] Starting new server on temp port " + n(port_ + 1) + " (old still on " + n(port_) + ")...",
                   "[3/5] Waiting for new server to load models...", "  New server healthy! (version: 1.1.0)",
                   "[4/5] Swapping: kill old (PID " + n(old_pid) + "), restart new on port " + n(port_) + "...",
                   "Starting server (PID: " + n(*new_pid) + ")...", "  Loading models done!", "  Dashboard: " + url,
                   "  API Docs:  " + url + "/docs", "  Logs:      " + log_file(), "[5/5] Verifying on port " + n(port_) + "...",
                   "  Server live! Version: 1.1.0", "  Upgrade verified \u2014 zero downtime!", kRule});
  EXPECT_EQ(normalised(run.out), expected);
  EXPECT_EQ(current(), "versions/1.1.0");
  EXPECT_EQ(_find_pid_on_port(port_), *new_pid) << "the pid file names the new server";
  EXPECT_EQ(fs::read_symlink("/proc/" + n(*new_pid) + "/exe"),
            fs::canonical(prefix_ / "versions" / "1.1.0" / "bin" / "za-anpr-server"));
  EXPECT_EQ(_query_version("127.0.0.1", port_), "1.1.0");
  EXPECT_FALSE(_is_process_alive(old_pid));
  EXPECT_FALSE(_find_pid_on_port(port_ + 1)) << "the verification server is gone";

  // Port + 1 held by another program: refused before anything is launched.
  Listener other(Env{{testkit::fake_listener::kAnswer, "foreign"}}, port_ + 1);
  ASSERT_TRUE(other.wait_listening());
  run = driver("upgrade");
  EXPECT_EQ(run.status.returncode, 1) << run.out << run.err;
  expected = banner("1.1.0", std::pair{std::string("1.1.0"), *new_pid});
  for (const auto& line : restored()) expected.push_back(line);
  expected.insert(expected.end(),
                  {"  Already at latest version (1.1.0)",
                   "[2/5] Starting new server on temp port " + n(port_ + 1) + " (old still on " + n(port_) + ")...",
                   "  Port " + n(port_ + 1) + " is busy.", kUnchanged});
  EXPECT_EQ(lines(run.out), expected);
  EXPECT_EQ(_find_pid_on_port(port_), *new_pid);
  EXPECT_EQ(pid_file_pid(), new_pid);
  EXPECT_TRUE(other.running());
}

}  // namespace
}  // namespace zantrel::service::test
