// The upgrade's steps against stand-ins: a fake za-anpr-pkg (a script that
// records its arguments and answers as the test says), the fake listener
// as the old, the verification and the new server, and the test platform's
// clock. The real releases and servers are in upgrade_release_test.cpp.
#include <regex>

#include "fixtures/http_stub.h"
#include "service/health.h"
#include "service/upgrade.h"
#include "service_test_support.h"

namespace zantrel::service::test {
namespace {

using Lines = std::vector<std::string>;
namespace fl = testkit::fake_listener;

const std::string kRule(60, '=');
const std::string kUnchanged = "  Old server unchanged \u2014 no downtime.";
constexpr const char* kNew = "3.0.0";  // the release the fake installer "installs"

// A stand-in for za-anpr-pkg, put in force through ZANTREL_INSTALLER. Each
// run appends its arguments to a log; by its first arguments it answers:
//   list                        the listing (and status) set with listing()
//   install --force-reinstall   exit status set with reinstall_status()
//   install ... (the upgrade)   writes the new release's VERSION into
//                               <prefix>/current, or fails as set with
//                               upgrade_fails()
//   uninstall                   exit 0
class FakeInstaller {
 public:
  FakeInstaller() : env_("ZANTREL_INSTALLER", (dir_ / "za-anpr-pkg").string()) {
    const std::string d = dir_.path().string();
    testkit::write_file(dir_ / "za-anpr-pkg",
                        "#!/bin/sh\n"
                        "d='" + d + "'\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$d/runs.log\"\n"
                        "echo '<end>' >> \"$d/runs.log\"\n"
                        "case \"$1 $2\" in\n"
                        "  'list '*) cat \"$d/list.txt\"; exit \"$(cat \"$d/list.status\")\" ;;\n"
                        "  'install --force-reinstall') exit \"$(cat \"$d/reinstall.status\")\" ;;\n"
                        "  'install --prefix')\n"
                        "    cat \"$d/upgrade.err\" >&2\n"
                        "    status=\"$(cat \"$d/upgrade.status\")\"\n"
                        "    if [ \"$status\" = 0 ]; then mkdir -p \"$3/current\" && cp \"$d/new_version\" \"$3/current/VERSION\"; fi\n"
                        "    exit \"$status\" ;;\n"
                        "esac\n"
                        "exit 0\n");
    fs::permissions(dir_ / "za-anpr-pkg", fs::perms::owner_all);
    listing("zantrel-anpr 1.0.0\n");
    reinstall_status(0);
    upgrade_fails(0, "");
    testkit::write_file(dir_ / "new_version", std::string(kNew) + "\n");
  }

  void listing(const std::string& text, int status = 0) {
    testkit::write_file(dir_ / "list.txt", text);
    testkit::write_file(dir_ / "list.status", std::to_string(status));
  }
  void reinstall_status(int status) { testkit::write_file(dir_ / "reinstall.status", std::to_string(status)); }
  void upgrade_fails(int status, const std::string& err) {
    testkit::write_file(dir_ / "upgrade.status", std::to_string(status));
    testkit::write_file(dir_ / "upgrade.err", err);
  }

  // The argument lists of every run, in order.
  std::vector<Lines> runs() const {
    std::vector<Lines> out(1);
    if (!fs::exists(dir_ / "runs.log")) return {};
    std::istringstream log(testkit::read_file(dir_ / "runs.log"));
    for (std::string line; std::getline(log, line);) {
      if (line == "<end>") out.emplace_back();
      else out.back().push_back(line);
    }
    out.pop_back();
    return out;
  }

 private:
  testkit::TempDir dir_{"zantrel-fake-pkg"};
  testkit::ScopedEnv env_;
};

class Upgrade : public ServiceTest {
 protected:
  FakeInstaller installer_;
  // Servers the upgrade starts are fake listeners answering kNew.
  testkit::ScopedEnv server_program_{"ZANTREL_SERVER_PROGRAM", testkit::fake_listener_path().string()};
  testkit::ScopedEnv served_version_{fl::kVersion, kNew};
  testkit::ScopedEnv lifetime_{fl::kLifetime, "60"};
  std::string installed_;
  fs::path prefix_;

  void SetUp() override {
    port_ = free_port_pair();
    ServiceTest::SetUp();
    clock_->real_fraction = 0.05;
    installed_ = get_installed_version();
    prefix_ = home_.path() / ".zantrel" / "pkg";
  }

  static std::string n(long long value) { return std::to_string(value); }

  // An old server on the configured port that answers 1.0.0, named by the pid file.
  std::unique_ptr<Listener> old_server(Env env = {}) {
    env.emplace(fl::kVersion, "1.0.0");
    env.emplace(fl::kNotReady, "0");
    auto server = std::make_unique<Listener>(std::move(env), port_);
    EXPECT_TRUE(server->wait_listening());
    write_pid_file(n(server->pid()));
    return server;
  }

  // The lines before step 1 with an old server of `old_pid` running 1.0.0.
  Lines banner(std::optional<Pid> old_pid, const Lines& variant_line = {}) const {
    Lines out{kRule, "  Zantrel ANPR Server \u2014 Seamless Upgrade", kRule, "  Installed version:  " + installed_};
    if (old_pid) {
      out.push_back("  Running version:    1.0.0 (PID: " + n(*old_pid) + ")");
      out.push_back("  Old server stays live during upgrade");
    } else {
      out.push_back("  Running version:    (not running)");
    }
    out.insert(out.end(), variant_line.begin(), variant_line.end());
    out.push_back("");
    out.push_back("[1/5] Upgrading package (old server still serving)...");
    return out;
  }

  Lines upgrade_args(const Lines& extra = {}) const {
    Lines args{"install", "--prefix", prefix_.string(), "--upgrade", "zantrel-anpr"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The output with the variable parts made fixed: the progress dots of a
  // background start, and the loading lines of the health waits (counted).
  struct Output {
    Lines lines;
    int loading = 0;
  };
  static Output normalised(const Lines& raw) {
    Output out;
    for (const std::string& line : raw) {
      if (std::regex_match(line, std::regex(R"(    \.\.\. models loading \(\d+s\))"))) {
        ++out.loading;
        continue;
      }
      out.lines.push_back(std::regex_replace(line, std::regex(R"(^  Loading models\.* done!)"), "  Loading models done!"));
    }
    return out;
  }

  // Children of this test that still run, besides `except`.
  static std::vector<Pid> others_running(std::vector<Pid> except = {}) {
    std::vector<Pid> out;
    for (pid_t kid : own_children())
      if (std::find(except.begin(), except.end(), kid) == except.end() && _is_process_alive(kid)) out.push_back(kid);
    return out;
  }

  // A ready server of this system of `version`, as a scripted answer.
  static testkit::ScriptedResponse health_answer(const std::string& version) {
    testkit::ScriptedResponse answer;
    answer.body = R"({"server_id": "zantrel-anpr", "version": ")" + version + R"(", "models_loaded": true})";
    answer.content_type = "application/json";
    return answer;
  }

  std::string log_file() const { return (home_.zantrel_dir() / "logs" / "server.log").string(); }
};

TEST_F(Upgrade, InstallerFailureShowsItsLastFiveErrorLinesAndLeavesTheOldServer) {
  const auto old = old_server();
  std::string err = "\n\n";
  for (int i = 1; i <= 10; ++i) err += "problem " + n(i) + "\n";
  installer_.upgrade_fails(1, err + "  \n");

  bool result = true;
  const Lines out = output_of([&] { result = upgrade_server(std::nullopt, std::nullopt, "  --pre \t --index-url   http://127.0.0.1:9/simple  "); });
  EXPECT_FALSE(result);
  Lines expected = banner(old->pid());
  expected.insert(expected.end(), {"  za-anpr-pkg upgrade FAILED (exit code 1)", "    problem 6", "    problem 7",
                                   "    problem 8", "    problem 9", "    problem 10", kUnchanged});
  EXPECT_EQ(out, expected);
  // Runs of blanks separate the extra arguments; nothing goes through a shell.
  EXPECT_EQ(installer_.runs(), (std::vector<Lines>{{"list"}, upgrade_args({"--pre", "--index-url", "http://127.0.0.1:9/simple"})}));
  EXPECT_TRUE(old->running());
  EXPECT_EQ(pid_file_text(), n(old->pid()));
  EXPECT_TRUE(others_running({old->pid()}).empty());
}

TEST_F(Upgrade, WithoutServerOnlyThePackageAndTheRuntimeVariant) {
  const std::string warning = "  \u26a0\ufe0f  Failed to restore ";
  struct Case {
    std::string listing;
    int list_status;
    int reinstall_status;
    Lines variant_lines;  // after the banner's versions
    Lines restore_lines;  // after step 1's line
    std::vector<Lines> runs_after_upgrade;
  };
  const std::vector<Case> cases{
      {"zantrel-anpr 1.0.0\nonnxruntime-directml 1.20.0\nONNXRuntime-GPU 1.30.0\n", 0, 0,
       {"  GPU backend:        onnxruntime-gpu (will restore after upgrade)"},
       {"  Restoring GPU backend (onnxruntime-gpu)...", "  \u2705 onnxruntime-gpu restored"},
       {{"uninstall", "onnxruntime", "-y"}, {"install", "--force-reinstall", "onnxruntime-gpu"}}},
      {"onnxruntime-directml 1.20.0\n", 0, 1,
       {"  GPU backend:        onnxruntime-directml (will restore after upgrade)"},
       {"  Restoring GPU backend (onnxruntime-directml)...",
        warning + "onnxruntime-directml. Run: za-anpr gpu-setup cuda"},
       {{"uninstall", "onnxruntime", "-y"}, {"install", "--force-reinstall", "onnxruntime-directml"}}},
      {"zantrel-anpr 1.0.0\nonnxruntime 1.29.0\nonnxruntime-gpu-extra 1.0\n", 0, 0, {}, {}, {}},
      {"onnxruntime-gpu 1.30.0\n", 1, 0, {}, {}, {}},  // a listing that failed counts for nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    FakeInstaller installer;
    installer.listing(c.listing, c.list_status);
    installer.reinstall_status(c.reinstall_status);
    bool result = false;
    const Lines out = output_of([&] { result = upgrade_server(); });
    EXPECT_TRUE(result);
    Lines expected = banner(std::nullopt, c.variant_lines);
    expected.insert(expected.end(), c.restore_lines.begin(), c.restore_lines.end());
    expected.insert(expected.end(),
                    {"  Upgraded: " + installed_ + " -> " + kNew, "", "[2/5] Server was not running \u2014 skip seamless swap",
                     "[3/5] Skip", "[4/5] Skip", std::string("[5/5] Package upgraded to ") + kNew,
                     "  Start with: za-anpr server start --daemon", kRule});
    EXPECT_EQ(out, expected);
    std::vector<Lines> runs{{"list"}, upgrade_args()};
    runs.insert(runs.end(), c.runs_after_upgrade.begin(), c.runs_after_upgrade.end());
    EXPECT_EQ(installer.runs(), runs);
    EXPECT_TRUE(own_children().empty()) << "no server is started";
    EXPECT_FALSE(pid_file_text());
  }
}

TEST_F(Upgrade, SwapMovesTheRealPortToTheNewRelease) {
  struct Case {
    bool old_ignores_sigterm;
    std::string served;  // the version the new servers answer
    std::string last_line;
  };
  const std::vector<Case> cases{
      {true, kNew, "  Upgrade verified \u2014 zero downtime!"},
      {false, "3.0.1", "  Version mismatch (expected 3.0.0, got 3.0.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.served);
    testkit::ScopedEnv served(fl::kVersion, c.served);
    testkit::ScopedEnv not_ready(fl::kNotReady, "1");  // each new server loads its models for one round
    const auto old = old_server(c.old_ignores_sigterm ? Env{{fl::kIgnoreTerm, "1"}} : Env{});
    bool result = false;
    const Output out = normalised(output_of([&] { result = upgrade_server(); }));
    EXPECT_TRUE(result);

    const auto new_pid = _find_pid_on_port(port_);
    ASSERT_TRUE(new_pid);
    const std::string p = n(port_), url = "http://127.0.0.1:" + p;
    Lines expected = banner(old->pid());
    expected.insert(expected.end(),
                    {"  Upgraded: " + installed_ + " -> " + kNew,
                     "[2/5] Starting new server on temp port " + n(port_ + 1) + " (old still on " + p + ")...",
                     "[3/5] Waiting for new server to load models...", "  New server healthy! (version: " + c.served + ")",
                     "[4/5] Swapping: kill old (PID " + n(old->pid()) + "), restart new on port " + p + "...",
                     "Starting server (PID: " + n(*new_pid) + ")...", "  Loading models done!", "  Dashboard: " + url,
                     "  API Docs:  " + url + "/docs", "  Logs:      " + log_file(), "[5/5] Verifying on port " + p + "...",
                     "  Server live! Version: " + c.served, c.last_line, kRule});
    EXPECT_EQ(out.lines, expected);
    EXPECT_EQ(out.loading, 1) << "the verification server's one loading round";

    EXPECT_FALSE(_is_process_alive(old->pid()));
    EXPECT_EQ(pid_file_text(), n(*new_pid));
    EXPECT_EQ(_query_version("127.0.0.1", port_), c.served);
    EXPECT_FALSE(_find_pid_on_port(port_ + 1)) << "the verification server is gone";
    EXPECT_EQ(others_running(), std::vector<Pid>{*new_pid});
    _kill_pid(*new_pid);
    ASSERT_TRUE(eventually([&] { return others_running().empty(); }));
  }
}

TEST_F(Upgrade, VerificationServerThatNeverLoadsIsKilled) {
  clock_->real_fraction = 0.005;
  testkit::ScopedEnv never(fl::kNotReady, "1000000");
  const auto old = old_server();
  bool result = true;
  const Output out = normalised(output_of([&] { result = upgrade_server(); }));
  EXPECT_FALSE(result);
  ASSERT_GE(out.lines.size(), 3u);
  EXPECT_EQ(Lines(out.lines.end() - 3, out.lines.end()),
            (Lines{"[3/5] Waiting for new server to load models...", "  New server failed health check. Killing it.",
                   kUnchanged}));
  EXPECT_GE(out.loading, 1);
  const auto sleeps = clock_->recorded();
  EXPECT_GE(std::count(sleeps.begin(), sleeps.end(), 2.0), 61) << "the launch's 2 s, then 120 s of rounds 2 s apart";
  EXPECT_TRUE(others_running({old->pid()}).empty()) << "the verification server is gone";
  EXPECT_TRUE(old->running());
  EXPECT_EQ(pid_file_text(), n(old->pid()));
}

TEST_F(Upgrade, AnotherServerOnTheVerificationPortNeverPassesAsTheNewRelease) {
  // Port + 1 is held by a server of this test process (which the test
  // platform's listing leaves out, so it looks free), answering as a ready
  // new release; the launched server does not listen for a minute.
  // Both ports below the ephemeral range (free_ports.h).
  std::unique_ptr<testkit::StubServer> impostor;
  for (int attempt = 0; attempt < 50 && !impostor; ++attempt) {
    try {
      impostor = std::make_unique<testkit::StubServer>(testkit::port_for_later(true) + 1);
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(impostor);
  impostor->on("GET", "/api/health", health_answer("3.0.0"));
  port_ = impostor->port() - 1;
  settings::ServerConfig config = settings::load_config();
  config["server"]["port"] = port_;
  settings::save_config(config);
  const auto old = old_server();
  testkit::ScopedEnv quiet(fl::kListenDelayMs, "60000");
  bool result = true;
  const Lines out = output_of([&] { result = upgrade_server(); });
  EXPECT_FALSE(result);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(Lines(out.end() - 2, out.end()),
            (Lines{"  New server is not the one answering on port " + n(port_ + 1) + ". Killing it.", kUnchanged}));
  EXPECT_TRUE(others_running({old->pid()}).empty()) << "the launched server is gone";
  EXPECT_TRUE(old->running());
  EXPECT_EQ(pid_file_text(), n(old->pid()));
}

TEST_F(Upgrade, OldProcessThatNoLongerOwnsThePortIsNotSignalled) {
  // The configured port answers as a server of this system but belongs to
  // this test process (left out of the listing), so the status falls back
  // to the pid file, which names an unrelated live process.
  // Its port and the next, for the verification server, below the
  // ephemeral range: no other test's connection takes port + 1 meanwhile.
  std::unique_ptr<testkit::StubServer> answering;
  for (int attempt = 0; attempt < 50 && !answering; ++attempt) {
    try {
      answering = std::make_unique<testkit::StubServer>(testkit::port_for_later(true));
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(answering);
  answering->on("GET", "/api/health", health_answer("1.0.0"));
  port_ = answering->port();
  settings::ServerConfig config = settings::load_config();
  config["server"]["port"] = port_;
  settings::save_config(config);
  Listener unrelated(Env{{fl::kAnswer, "foreign"}});
  ASSERT_TRUE(unrelated.wait_listening());
  write_pid_file(n(unrelated.pid()));
  // The new release starts on port + 1 but not on the real port.
  testkit::TempDir bin("zantrel-server-program");
  testkit::write_file(bin / "za-anpr-server", "#!/bin/sh\n[ \"$4\" = " + n(port_) + " ] && exit 3\nexec '" +
                                                  testkit::fake_listener_path().string() + "' \"$@\"\n");
  fs::permissions(bin / "za-anpr-server", fs::perms::owner_all);
  testkit::ScopedEnv program("ZANTREL_SERVER_PROGRAM", (bin / "za-anpr-server").string());

  bool result = true;
  const Output out = normalised(output_of([&] { result = upgrade_server(); }));
  EXPECT_FALSE(result);
  ASSERT_GE(out.lines.size(), 5u);
  EXPECT_EQ(Lines(out.lines.end() - 5, out.lines.end()),
            (Lines{"[4/5] Swapping: kill old (PID " + n(unrelated.pid()) + "), restart new on port " + n(port_) + "...",
                   "Error: Server failed to start. Check logs:", "  " + log_file(),
                   "  CRITICAL: Failed to start on real port after swap!", "  Try manually: za-anpr server start --daemon"}));
  EXPECT_TRUE(unrelated.running()) << "it never held the port, so it was left alone";
  EXPECT_FALSE(pid_file_text());
  EXPECT_TRUE(others_running({unrelated.pid()}).empty());
}

// Ctrl-C while a verification server runs: the upgrade (a process of its
// own here, with SIGINT's default effect) ends, and the server goes with it.
TEST_F(Upgrade, InterruptTerminatesTheVerificationServer) {
  testkit::ScopedEnv never(fl::kNotReady, "1000000");
  struct Case {
    const char* when;
    std::string wait_for;  // in the upgrade's output
  };
  for (const Case& c : {Case{"during the launch", "[2/5]"}, Case{"during the health wait", "models loading"}}) {
    SCOPED_TRACE(c.when);
    const auto old = old_server();
    testkit::TempDir dir("zantrel-upgrade-driver");
    process::Child driver = process::spawn({ZANTREL_SERVICE_DRIVER, "upgrade"},
                                           {.in = process::Stream::null(),
                                            .out = process::Stream::truncate_to(dir / "out.txt"),
                                            .err = process::Stream::to_stdout()});
    const auto output = [&] { return fs::exists(dir / "out.txt") ? testkit::read_file(dir / "out.txt") : ""; };
    ASSERT_TRUE(eventually([&] { return output().find(c.wait_for) != std::string::npos; }, 20s)) << output();
    std::optional<Pid> verification;
    ASSERT_TRUE(eventually([&] { return (verification = _find_pid_on_port(port_ + 1)).has_value(); }, 10s));
    ::kill(driver.pid(), SIGINT);
    const auto ended = driver.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal(), SIGINT) << output();
    EXPECT_TRUE(eventually([&] { return !_is_process_alive(*verification); }, 10s)) << output();
    EXPECT_TRUE(eventually([&] { return !_find_pid_on_port(port_ + 1); }));
    EXPECT_TRUE(old->running());
    EXPECT_EQ(pid_file_text(), n(old->pid()));
  }
}

}  // namespace
}  // namespace zantrel::service::test
