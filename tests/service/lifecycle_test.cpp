// The real za-anpr-server with the fixture models on free ports: a
// background start from a launcher that then ends, discovery, restart,
// stops, two servers side by side, and a foreground start in this process.
#include <regex>

#include "common/version.h"
#include "fixtures/anpr_models.h"
#include "fixtures/model_service.h"
#include "fixtures/secret_settings.h"
#include "net/http_client.h"
#include "service/health.h"
#include "service/server_list.h"
#include "service/server_start.h"
#include "service/server_stop.h"
#include "service_test_support.h"

namespace zantrel::service::test {
namespace {

using Lines = std::vector<std::string>;

// Runs the real server driver against fixture models on free ports. It covers a background start
// from a launcher process that then exits, discovery of running servers, restart, the ways of
// stopping, two servers at once, and a foreground start inside the test process. Before each test
// the Lifecycle fixture serves the v16 pipeline models, holds ZANTREL_VERBOSE unset and sets the
// clock's real_fraction. Its helpers pick the ready progress line and the pid announced by
// "Starting server (PID: n)..." out of captured output. Each printed claim is then checked against
// the pid file, the port listing and process liveness.
class Lifecycle : public ServiceTest {
 protected:
  testkit::ModelService models_;
  testkit::ScopedEnv verbose_{"ZANTREL_VERBOSE", std::nullopt};

  void SetUp() override {
    ServiceTest::SetUp();
    testkit::serve_v16_pipeline_models(models_);
    clock_->real_fraction = 0.1;
  }

  static std::string n(long long value) { return std::to_string(value); }

  // Matches the progress line of a background start that became ready.
  static bool ready_line(const std::string& line) {
    // Any number of dots is accepted, so the number of progress dots printed while loading does
    // not matter.
    return std::regex_match(line, std::regex(R"(  Loading models\.* done!)"));
  }
  // The pid a start announced.
  static Pid started_pid(const Lines& out) {
    // The first announcing line wins; the regex allows only digits, so stoll cannot meet letters.
    for (const std::string& line : out) {
      std::smatch m;
      if (std::regex_match(line, m, std::regex(R"(Starting server \(PID: (\d+)\)\.\.\.)"))) return std::stoll(m[1]);
    }
    // 0 means no start was announced; callers assert against it.
    return 0;
  }
  bool answers(int port) { return _is_anpr_server(port); }
};

TEST_F(Lifecycle, BackgroundServerOutlivesItsLauncher) {
  // The launcher is a separate process; by the checks below it has exited, while the server it
  // started keeps serving.
  const process::RunResult launcher = process::run({ZANTREL_SERVICE_DRIVER, "start"});
  const Lines out = lines(launcher.out);
  ASSERT_EQ(launcher.status.returncode, 0) << launcher.out << launcher.err;
  // Exactly five lines: the ready line is the second and the dashboard URL the third.
  ASSERT_EQ(out.size(), 5u) << launcher.out;
  EXPECT_TRUE(ready_line(out[1])) << out[1];
  EXPECT_EQ(out[2], "  Dashboard: http://127.0.0.1:" + n(port_));
  const Pid pid = started_pid(out);
  ASSERT_NE(pid, 0);
  EXPECT_EQ(pid_file_text(), n(pid));
  // The pid from the output, the pid file and the port's listener must all agree.
  EXPECT_EQ(_find_pid_on_port(port_), pid) << "the pid file names the listener";
  EXPECT_TRUE(answers(port_)) << "the launcher has ended, the server serves on";

  // A second background start is refused: it returns false and prints the running pid and URL
  // instead.
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(start_server({.daemon = true})); }),
            (Lines{"Server already running (PID: " + n(pid) + ")", "URL: http://127.0.0.1:" + n(port_)}));
  const ServerStatus status = get_status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.pid, pid);
  // The running server reports the same version as the installed package.
  EXPECT_EQ(get_running_version(), get_installed_version());

  const auto servers = find_all_servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].pid, pid);
  EXPECT_TRUE(servers[0].ours);
  EXPECT_EQ(servers[0].version, package_version());
  const Lines table = output_of([&] { _print_server_table(servers); });
  ASSERT_EQ(table.size(), 5u);
  // The table's third line belongs to the only server and carries the current-config marker.
  EXPECT_TRUE(table[2].ends_with(" * (current)")) << table[2];

  // Restart: stopped, then a new background server in its place.
  bool restarted = false;
  const Lines again = output_of([&] { restarted = restart_server(); });
  EXPECT_TRUE(restarted) << ::testing::PrintToString(again);
  ASSERT_GE(again.size(), 3u);
  // Restart prints the stop of the old pid first; the new pid must differ, the old process must be
  // gone and the pid file must name the new one.
  EXPECT_EQ(again[0], "Server stopped (PID: " + n(pid) + ", port " + n(port_) + ")");
  const Pid new_pid = started_pid(again);
  EXPECT_NE(new_pid, pid);
  EXPECT_FALSE(_is_process_alive(pid));
  EXPECT_EQ(pid_file_text(), n(new_pid));

  EXPECT_EQ(output_of([&] { EXPECT_TRUE(stop_server()); }),
            Lines{"Server stopped (PID: " + n(new_pid) + ", port " + n(port_) + ")"});
  EXPECT_FALSE(_is_process_alive(new_pid));
  EXPECT_FALSE(pid_file_text());
  EXPECT_FALSE(get_status().running);
  // Stopping again finds nothing and returns false.
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(stop_server()); }), Lines{"Server is not running"});
}

TEST_F(Lifecycle, TwoServers) {
  // A second server first (no pid file), then the configured one.
  const int second_port = free_port();
  // The raw daemon start writes no pid file, so only the configured server below is named by one.
  const auto second = _start_daemon_raw("127.0.0.1", second_port);
  ASSERT_TRUE(second);
  ASSERT_TRUE(output_of([&] { EXPECT_TRUE(start_server({.daemon = true})); }).size() >= 2);
  // value_or("0") makes a missing pid file yield 0 instead of a stoll exception.
  const Pid configured = std::stoll(pid_file_text().value_or("0"));
  // The raw daemon may still be loading models, so its answer is polled for up to 30 s.
  ASSERT_TRUE(eventually([&] { return answers(second_port); }, 30s));

  const Lines out = output_of([&] { EXPECT_TRUE(stop_server()); });
  ASSERT_EQ(out.size(), 11u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[7], "Stopping current config server (PID " + n(configured) + ", port " + n(port_) + ")...");
  EXPECT_EQ(out[8], "Server stopped (PID: " + n(configured) + ")");
  EXPECT_FALSE(_is_process_alive(configured));
  EXPECT_FALSE(pid_file_text());
  EXPECT_TRUE(answers(second_port)) << "the other server keeps running";

  // By pid, then all (one left), then by port.
  ASSERT_TRUE(output_of([&] { EXPECT_TRUE(start_server({.daemon = true})); }).size() >= 2);
  const Pid restarted = std::stoll(pid_file_text().value_or("0"));
  EXPECT_EQ(output_of([&] { EXPECT_TRUE(stop_server({.target_pid = *second})); }),
            Lines{"Server stopped (PID: " + n(*second) + ", port " + n(second_port) + ")"});
  // Stopping by pid removes the pid file only when it names that pid; here it names the other
  // server, so it stays.
  EXPECT_TRUE(pid_file_text()) << "it named the other server";
  EXPECT_EQ(output_of([&] { EXPECT_TRUE(stop_server({.stop_all = true})); }),
            (Lines{"Stopping 1 server(s)...", "  Stopped PID " + n(restarted) + " (port " + n(port_) + ")",
                   "All 1 server(s) stopped."}));
  EXPECT_FALSE(_is_process_alive(restarted));
  // Once no server is on the port, a stop by port returns false and says so.
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(stop_server({.target_port = port_})); }),
            Lines{"No server found on port " + n(port_) + "."});
}

TEST_F(Lifecycle, ForegroundServerInThisProcess) {
  settings::ServerConfig config = settings::load_config();
  testkit::secret_settings::plant(config.tree());
  // A known secret is saved so the config passed to the server can be checked for masking.
  config["mmc"]["api_secret"] = "hunter2";
  settings::save_config(config);
  // Cleared so that any value read afterwards can only have been set by start_server.
  testkit::ScopedEnv cleared("_ANPR_SERVER_CONFIG", std::nullopt);

  ::testing::internal::CaptureStdout();
  bool result = false;
  // The foreground start blocks until it is stopped, so it runs on its own thread.
  std::thread server([&] { result = start_server({.threads = 2}); });
  const bool up = eventually([&] { return answers(port_); }, 60s);
  // Signalled only after the server answers; the SIGTERM goes to the whole test process, and the
  // foreground server treats it as its stop request, so start_server returns.
  if (up) ::kill(::getpid(), SIGTERM);  // the foreground server's own stop signal
  server.join();
  const Lines out = lines(::testing::internal::GetCapturedStdout());
  // Checked only after the join and the end of capture: leaving the scope with a joinable thread
  // would terminate the test binary.
  ASSERT_TRUE(up);
  EXPECT_TRUE(result);
  const std::string rule(60, '=');
  const std::string url = "http://127.0.0.1:" + n(port_);
  ASSERT_GE(out.size(), 9u);
  EXPECT_EQ(Lines(out.begin(), out.begin() + 9),
            (Lines{rule, "  Zantrel ANPR Server", rule, "  Dashboard: " + url, "  API Docs:  " + url + "/docs",
                   "  Threads:   2", rule, "  Press Ctrl+C to stop", ""}));
  EXPECT_EQ(std::string(getenv("ZANTREL_ANPR_STARTED_BY")), "sdk-cli");
  const Json shown = parse_json(getenv("_ANPR_SERVER_CONFIG"));
  // The config handed on through the environment carries secrets only as "***".
  EXPECT_EQ(shown["mmc"]["api_secret"], "***");
  testkit::secret_settings::expect_masked(getenv("_ANPR_SERVER_CONFIG"));
  EXPECT_EQ(shown["server"]["threads"], 2);
  EXPECT_FALSE(fs::exists(pid_file())) << "a foreground server writes no pid file";
}

}  // namespace
}  // namespace zantrel::service::test
