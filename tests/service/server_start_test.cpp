// Background starts with the fake listener as the server program: the
// command line, environment, descriptors and session of the child, the pid
// file, the start-up wait and its messages, and every way a start fails.
#include <regex>

#include "service/server_start.h"
#include "service_test_support.h"

namespace zantrel::service::test {
namespace {

namespace fl = testkit::fake_listener;

class Start : public ServiceTest {
 protected:
  testkit::ScopedEnv fake_program_{"ZANTREL_SERVER_PROGRAM", testkit::fake_listener_path().string()};
  testkit::ScopedEnv lifetime_{fl::kLifetime, "60"};
  std::string log() const { return (home_.zantrel_dir() / "logs" / "server.log").string(); }
  std::string address(int port) const { return "http://127.0.0.1:" + std::to_string(port); }

  // The started server's pid, from the pid file.
  Pid pid_in_file() const { return std::stoll(pid_file_text().value_or("0")); }
  void stop(Pid pid) { _kill_pid_with_signal(pid, true); }
};

Json record_of(const fs::path& file) { return parse_json(testkit::read_file(file)); }

TEST_F(Start, BackgroundServerWaitsForItsModels) {
  clock_->real_fraction = 0.25;  // the listener is surely up before the first probe
  testkit::TempDir dir;
  const fs::path record = dir / "record.json";
  testkit::ScopedEnv not_ready(fl::kNotReady, "2");
  testkit::ScopedEnv record_env(fl::kRecord, record.string());

  bool started = false;
  auto out = output_of([&] {
    started = start_server({.host = "127.0.0.1",
                            .port = port_,
                            .daemon = true,
                            .threads = 8,
                            .config_path = "relative/settings.yaml"});
  });
  ASSERT_TRUE(started) << ::testing::PrintToString(out);
  const Pid pid = pid_in_file();
  EXPECT_EQ(out, (std::vector<std::string>{"Starting server (PID: " + std::to_string(pid) + ")...",
                                           "  Loading models.. done!", "  Dashboard: " + address(port_),
                                           "  API Docs:  " + address(port_) + "/docs", "  Logs:      " + log()}));
  EXPECT_TRUE(_is_process_alive(pid)) << "the server runs on after the start";

  const Json r = record_of(record);
  EXPECT_EQ(r["pid"], pid);
  EXPECT_EQ(r["argv"], Json::array({testkit::fake_listener_path().string(), "--host", "127.0.0.1", "--port",
                                    std::to_string(port_), "--config", "relative/settings.yaml"}));
  EXPECT_EQ(r["sid"], pid) << "a session of its own";
  EXPECT_EQ(r["open_fds"], Json::array({0, 1, 2}));
  EXPECT_EQ(r["started_by"], "sdk-cli");
  EXPECT_FALSE(getenv("ZANTREL_ANPR_STARTED_BY")) << "our own environment is left alone";
  stop(pid);

  // A second start appends to the same log; a set owner is passed on.
  testkit::ScopedEnv owner("ZANTREL_ANPR_STARTED_BY", "embedder");
  testkit::ScopedEnv ready(fl::kNotReady, "0");
  out = output_of([&] { EXPECT_TRUE(start_server({.daemon = true})); });
  EXPECT_EQ(out.at(1), "  Loading models done!") << "ready at the first probe: no dot";
  EXPECT_EQ(record_of(record)["started_by"], "embedder");
  EXPECT_EQ(record_of(record)["argv"].size(), 5u) << "no --config without a settings file";
  const std::string text = testkit::read_file(log());
  const auto first = text.find("listening on");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("listening on", first + 1), std::string::npos) << text;
  stop(pid_in_file());
}

TEST_F(Start, FailedStarts) {
  // Ends at once: found dead after the first pause; "Starting server" never shows.
  // The pause is really waited: a child that is slow to start (a sanitizer
  // build, a loaded machine) must still have ended by then.
  {
    clock_->real_fraction = 1;
    testkit::ScopedEnv exit_now(fl::kExitMs, "0");
    bool started = true;
    const auto out = output_of([&] { started = start_server({.daemon = true}); });
    EXPECT_FALSE(started);
    EXPECT_EQ(out, (std::vector<std::string>{"Error: Server failed to start. Check logs:", "  " + log()}));
    EXPECT_FALSE(pid_file_text());
  }
  // Ends during the wait: the progress line is closed first.
  {
    clock_->real_fraction = 0.25;
    testkit::ScopedEnv exit_later(fl::kExitMs, "1000");
    testkit::ScopedEnv never_ready(fl::kNotReady, "100000");
    bool started = true;
    const auto out = output_of([&] { started = start_server({.daemon = true}); });
    EXPECT_FALSE(started);
    ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out);
    EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(Starting server \(PID: \d+\)\.\.\.)"))) << out[0];
    EXPECT_TRUE(std::regex_match(out[1], std::regex(R"(  Loading models\.+)"))) << out[1];
    EXPECT_EQ(out[2], "Error: Server process died during startup. Check logs:");
    EXPECT_EQ(out[3], "  " + log());
    EXPECT_FALSE(pid_file_text());
  }
}

TEST_F(Start, TimeoutLeavesTheServerRunning) {
  clock_->real_fraction = 0.01;
  testkit::ScopedEnv never_ready(fl::kNotReady, "100000");
  bool started = false;
  const auto out = output_of([&] { started = start_server({.daemon = true}); });
  EXPECT_TRUE(started);
  ASSERT_EQ(out.size(), 5u) << ::testing::PrintToString(out);
  // 120 s of rounds 2 s apart.
  EXPECT_EQ(out[1], "  Loading models" + std::string(60, '.'));
  EXPECT_EQ(out[2], "  Timeout waiting for models (server may still be loading).");
  EXPECT_EQ(out[3], "  Check: za-anpr server status");
  EXPECT_EQ(out[4], "  Logs:  " + log());
  EXPECT_TRUE(_is_process_alive(pid_in_file()));
  stop(pid_in_file());
}

TEST_F(Start, VehicleAttributeSuffix) {
  struct Case {
    std::optional<std::string> available, enabled;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"true", std::nullopt, "  Loading models done! \u00b7 MMC On"},
      {"false", "true", "  Loading models done!"},
      {std::nullopt, "true", "  Loading models done! \u00b7 MMC On"},
      {std::nullopt, "false", "  Loading models done!"},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv available(fl::kMmcAvailable, c.available);
    testkit::ScopedEnv enabled(fl::kMmcEnabled, c.enabled);
    const auto out = output_of([&] { EXPECT_TRUE(start_server({.daemon = true})); });
    ASSERT_GE(out.size(), 2u);
    // A slow machine may print a round's dot before the server answers.
    EXPECT_EQ(std::regex_replace(out[1], std::regex(R"(^  Loading models\.*)"), "  Loading models"), c.line);
    stop(pid_in_file());
  }
}

TEST_F(Start, PidFileNamesTheListener) {
  testkit::ScopedEnv via_child(fl::kViaChild, "1");
  const auto out = output_of([&] { EXPECT_TRUE(start_server({.daemon = true})); });
  const std::smatch pid_text = [&] {
    std::smatch m;
    std::regex_match(out.at(0), m, std::regex(R"(Starting server \(PID: (\d+)\)\.\.\.)"));
    return m;
  }();
  ASSERT_EQ(pid_text.size(), 2u);
  const Pid spawned = std::stoll(pid_text[1]);
  const auto listener = _find_pid_on_port(port_);
  ASSERT_TRUE(listener);
  EXPECT_NE(*listener, spawned);
  EXPECT_EQ(pid_in_file(), *listener);
}

TEST_F(Start, RefusesAPortHeldByAnotherProcess) {
  // An ANPR server that is not ours holds the requested port; ours never binds.
  Listener other;
  ASSERT_TRUE(other.wait_listening());
  testkit::ScopedEnv stays_quiet(fl::kListenDelayMs, "60000");
  bool started = true;
  const auto out = output_of([&] { started = start_server({.port = other.port(), .daemon = true}); });
  EXPECT_FALSE(started);
  ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[1], "  Loading models");
  EXPECT_EQ(out[2], "Port " + std::to_string(other.port()) + " is in use by another application (PID " +
                        std::to_string(other.pid()) + ").");
  EXPECT_FALSE(pid_file_text()) << "never names the other process";
  EXPECT_TRUE(other.running());
}

TEST_F(Start, RefusesWhileTheConfiguredServerRuns) {
  Listener running(Env{}, port_);
  ASSERT_TRUE(running.wait_listening());
  const std::string already = "Server already running (PID: " + std::to_string(running.pid()) + ")";
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(start_server({.host = "localhost", .port = 9999, .daemon = true})); }),
            (std::vector<std::string>{already, "URL: http://localhost:9999"}));
  // Empty and zero options keep the settings' values.
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(start_server({.host = "", .port = 0, .threads = 0})); }),
            (std::vector<std::string>{already, "URL: " + address(port_)}));
  // Options out of range take their defaults, with a warning each.
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(start_server({.port = 65536, .threads = 100000})); }),
            (std::vector<std::string>{"Warning: server.port must be from 1 to 65535, not 65536; using the default 8000",
                                      "Warning: server.threads must be from 1 to 32, not 100000; using the default 4",
                                      already, "URL: " + address(8000)}));
  EXPECT_FALSE(fs::exists(log())) << "nothing spawned";
}

TEST_F(Start, RawLaunch) {
  std::optional<Pid> pid;
  EXPECT_TRUE(output_of([&] { pid = _start_daemon_raw("127.0.0.1", port_); }).empty());
  ASSERT_TRUE(pid);
  EXPECT_TRUE(_is_process_alive(*pid));
  EXPECT_FALSE(pid_file_text());
  stop(*pid);

  clock_->real_fraction = 1;  // the pause is really waited, as in FailedStarts
  testkit::ScopedEnv exit_now(fl::kExitMs, "0");
  EXPECT_EQ(_start_daemon_raw("127.0.0.1", port_), std::nullopt);
}

TEST_F(Start, LaunchEnvironmentAndProgram) {
  auto env = _launcher_env();
  EXPECT_EQ(env.at("ZANTREL_ANPR_STARTED_BY"), "sdk-cli");
  EXPECT_EQ(env.at("HOME"), home_.path().string());
  EXPECT_FALSE(getenv("ZANTREL_ANPR_STARTED_BY"));
  {
    testkit::ScopedEnv owner("ZANTREL_ANPR_STARTED_BY", "embedder");
    EXPECT_EQ(_launcher_env().at("ZANTREL_ANPR_STARTED_BY"), "embedder");
  }
  EXPECT_EQ(server_command("0.0.0.0", 8000, "")[0], testkit::fake_listener_path());
  testkit::ScopedEnv unset("ZANTREL_SERVER_PROGRAM", "");
  // In a build tree: the program beside the running one.
  EXPECT_EQ(server_command("0.0.0.0", 8000, ""),
            (std::vector<std::string>{ZANTREL_SERVER_BIN, "--host", "0.0.0.0", "--port", "8000"}));
}

}  // namespace
}  // namespace zantrel::service::test
