// Stopping servers, with fake listeners as ANPR servers and as other
// programs: the configured server, several servers, by port, by pid, all;
// refusals leave the other program running.
#include "service/server_stop.h"
#include "service_test_support.h"

namespace zantrel::service::test {
namespace {

namespace fl = testkit::fake_listener;
using Lines = std::vector<std::string>;

// ended_by gives the signal that ended a listener, telling a SIGTERM stop from a forced SIGKILL.
class Stop : public ServiceTest {
 protected:
  static std::string n(long long value) { return std::to_string(value); }
  // How a listener ended (none: it still runs).
  static std::optional<int> ended_by(Listener& l) {
    const auto status = l.wait_for(5s);
    if (!status) return std::nullopt;
    return status->signal();
  }
  // A listener with this environment is refused as a non-ANPR process by the stop code.
  static Env foreign() { return {{fl::kAnswer, "foreign"}}; }
};

// Four ways the configured server is looked up: by pid file, by configured port, neither matching,
// and a stale pid file.
TEST_F(Stop, TheConfiguredServer) {
  {
    // Named by the pid file.
    Listener server(Env{}, port_);
    ASSERT_TRUE(server.wait_listening());
    write_pid_file(n(server.pid()));
    bool stopped = false;
    // A server named by the pid file is reported with "port", one found by port with "found on
    // port".
    EXPECT_EQ(output_of([&] { stopped = stop_server(); }),
              Lines{"Server stopped (PID: " + n(server.pid()) + ", port " + n(port_) + ")"});
    EXPECT_TRUE(stopped);
    EXPECT_EQ(ended_by(server), SIGTERM);
    EXPECT_FALSE(pid_file_text());
  }
  {
    // Found on the configured port; a pid file holding letters goes silently.
    Listener server(Env{}, port_);
    ASSERT_TRUE(server.wait_listening());
    // Unusable pid file content brings no warning line of its own, and the lookup falls back to
    // the configured port.
    write_pid_file("letters");
    EXPECT_EQ(output_of([&] { EXPECT_TRUE(stop_server()); }),
              Lines{"Server stopped (PID: " + n(server.pid()) + ", found on port " + n(port_) + ")"});
    EXPECT_EQ(ended_by(server), SIGTERM);
    EXPECT_FALSE(pid_file_text());
  }
  {
    // A server on another port, not named by the pid file, is not ours.
    Listener elsewhere;
    ASSERT_TRUE(elsewhere.wait_listening());
    // A server on another port is neither stopped nor listed here, and the result is false.
    EXPECT_EQ(output_of([&] { EXPECT_FALSE(stop_server()); }), Lines{"Server is not running"});
    EXPECT_TRUE(elsewhere.running());
  }
  // A pid file naming a live process that listens nowhere is stale: cleared, the process left alone.
  process::Child sleeper = process::spawn({"/bin/sleep", "30"});
  write_pid_file(n(sleeper.pid()));
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(stop_server()); }),
            (Lines{"Stale pid-file (PID " + n(sleeper.pid()) + " is not an ANPR server) \u2014 clearing it.",
                   "Server is not running"}));
  EXPECT_FALSE(pid_file_text());
  // Clearing a stale pid file sends no signal to the process it named.
  EXPECT_TRUE(sleeper.running());
}

TEST_F(Stop, RefusesOtherPrograms) {
  Listener other(foreign(), port_);
  ASSERT_TRUE(other.wait_listening());
  const std::string pid = n(other.pid()), port = n(port_);
  // Force makes no difference to stops by configured or given port: both runs give the same
  // refusal.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    EXPECT_EQ(output_of([&] { EXPECT_FALSE(stop_server({.force = force})); }),
              (Lines{"Port " + port + " is in use by another application (PID " + pid + ").",
                     "Refusing to kill a non-ANPR process.",
                     "(If you're sure, use: za-anpr server stop --pid " + pid + " --force)"}));
    // Naming the port gives its own message with the holder's pid, instead of the advice to use
    // --pid.
    EXPECT_EQ(output_of([&] { EXPECT_FALSE(stop_server({.force = force, .target_port = port_})); }),
              (Lines{"No ANPR server found on port " + port + ".",
                     "(Port " + port + " is in use by another application \u2014 refusing to kill PID " + pid + ")"}));
  }
  // A stop by pid without force checks the process first and refuses; its hint prints a ps command
  // to inspect it.
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(stop_server({.target_pid = other.pid()})); }),
            (Lines{"PID " + pid + " is not an ANPR server \u2014 refusing to kill.",
                   "(Use --force to override, but double-check the PID first:", "   ps -p " + pid + " -o pid,user,command )"}));
  EXPECT_TRUE(other.running());

  // Only a stop by pid with force ends it.
  EXPECT_EQ(output_of([&] { EXPECT_TRUE(stop_server({.force = true, .target_pid = other.pid()})); }),
            (Lines{"\u26a0\ufe0f  PID " + pid + " is not a known ANPR server, killing anyway (--force).",
                   "Server stopped (PID: " + pid + ", port " + port + ")"}));
  // The forced stop ends it with SIGKILL, not SIGTERM.
  EXPECT_EQ(ended_by(other), SIGKILL);
  process::Child sleeper = process::spawn({"/bin/sleep", "30"});
  // A forced stop of a process that listens nowhere reports no port.
  EXPECT_EQ(output_of([&] { EXPECT_TRUE(_stop_by_pid(sleeper.pid(), true)); }).back(),
            "Server stopped (PID: " + n(sleeper.pid()) + ")");
  EXPECT_EQ(sleeper.wait().signal(), SIGKILL);
}

TEST_F(Stop, ByPortAndByPid) {
  Listener named(Env{}, port_), other;
  ASSERT_TRUE(named.wait_listening());
  ASSERT_TRUE(other.wait_listening());
  write_pid_file(n(named.pid()));

  // Another server: the pid file stays.
  EXPECT_EQ(output_of([&] { EXPECT_TRUE(stop_server({.target_port = other.port(), .target_pid = named.pid()})); }),
            Lines{"Server stopped (PID: " + n(other.pid()) + ", port " + n(other.port()) + ")"});
  EXPECT_EQ(ended_by(other), SIGTERM);
  EXPECT_TRUE(named.running()) << "target_pid is ignored beside target_port";
  // The pid file stays, since it names a server that was not stopped.
  EXPECT_TRUE(pid_file_text());

  // The pid file's server: the pid file goes.
  EXPECT_EQ(output_of([&] { EXPECT_TRUE(stop_server({.target_pid = named.pid()})); }),
            Lines{"Server stopped (PID: " + n(named.pid()) + ", port " + n(port_) + ")"});
  EXPECT_EQ(ended_by(named), SIGTERM);
  EXPECT_FALSE(pid_file_text());

  const int closed = free_port();
  // An empty port gives "No server found", unlike the "No ANPR server found" of a port held by
  // another program.
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(stop_server({.target_port = closed})); }),
            Lines{"No server found on port " + n(closed) + "."});
  // Values that name no process are never signalled (0 counts as not given).
  for (Pid bad : {Pid{-1}, Pid{-4242}, Pid{4294967295LL}})
    EXPECT_EQ(output_of([&] { EXPECT_FALSE(stop_server({.target_pid = bad})); }),
              Lines{"No process found with PID " + n(bad) + "."});
  // Zero for both counts as not given, so the configured server is looked for; it was stopped
  // above.
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(stop_server({.target_port = 0, .target_pid = 0})); }),
            Lines{"Server is not running"});
}

TEST_F(Stop, SeveralServers) {
  Listener configured(Env{}, port_), second;
  ASSERT_TRUE(configured.wait_listening());
  ASSERT_TRUE(second.wait_listening());

  // None marked as ours (the pid file names a process that is gone): nothing stopped.
  process::Child gone = process::spawn({"/bin/sh", "-c", "exit 0"});
  gone.wait();
  write_pid_file(n(gone.pid()));
  // With none ours, the table and count print, then a hint, and nothing stops; the eight lines are
  // the table's six plus a blank line and the hint.
  auto out = output_of([&] { EXPECT_FALSE(stop_server()); });
  ASSERT_EQ(out.size(), 8u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[5], "2 ANPR server(s) running.");
  EXPECT_EQ(out[6], "");
  EXPECT_EQ(out[7], "None marked as current config. Use --port, --pid, or --all.");
  EXPECT_TRUE(pid_file_text());

  // The configured one is ours: only it stops.
  remove_pid_file();
  out = output_of([&] { EXPECT_TRUE(stop_server()); });
  ASSERT_EQ(out.size(), 11u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], "");
  EXPECT_EQ(out[1], "  #   PID      Port    Version    Uptime    ");
  EXPECT_EQ(out[5], "2 ANPR server(s) running. * = matches current config.");
  EXPECT_EQ(out[6], "");
  // After the six table lines and a blank line, only the marked server is stopped, and a tip
  // follows.
  EXPECT_EQ(out[7], "Stopping current config server (PID " + n(configured.pid()) + ", port " + n(port_) + ")...");
  EXPECT_EQ(out[8], "Server stopped (PID: " + n(configured.pid()) + ")");
  EXPECT_EQ(out[9], "");
  EXPECT_EQ(out[10], "Tip: use --all to stop all, or --port/--pid to target a specific one.");
  EXPECT_EQ(ended_by(configured), SIGTERM);
  EXPECT_TRUE(second.running());
}

TEST_F(Stop, All) {
  EXPECT_EQ(output_of([&] { EXPECT_FALSE(stop_server({.stop_all = true})); }), Lines{"No ANPR servers running."});
  Listener a, b, c, other(foreign());
  for (Listener* l : {&a, &b, &c, &other}) ASSERT_TRUE(l->wait_listening());
  // The pid file names a process that is no listener; --all stops every listed server regardless
  // and removes the file.
  write_pid_file("12345");
  std::vector<std::string> stopped_lines;
  // Expected lines follow the listing order and skip the foreign listener.
  for (const ListenerPair& pair : _list_listening_ports())
    if (pair.pid != other.pid()) stopped_lines.push_back("  Stopped PID " + n(pair.pid) + " (port " + n(pair.port) + ")");

  // With stop_all, target_port naming the foreign listener neither stops it nor brings a refusal.
  const auto out = output_of([&] { EXPECT_TRUE(stop_server({.target_port = other.port(), .stop_all = true})); });
  Lines expected{"Stopping 3 server(s)..."};
  expected.insert(expected.end(), stopped_lines.begin(), stopped_lines.end());
  expected.push_back("All 3 server(s) stopped.");
  EXPECT_EQ(out, expected);
  for (Listener* l : {&a, &b, &c}) EXPECT_EQ(ended_by(*l), SIGTERM);
  EXPECT_TRUE(other.running());
  EXPECT_FALSE(pid_file_text());
}

// The listener ignores SIGTERM, so the stop waits, then escalates to SIGKILL and still reports
// success.
TEST_F(Stop, KillsAServerThatIgnoresSigterm) {
  Listener stubborn(Env{{fl::kIgnoreTerm, "1"}}, port_);
  ASSERT_TRUE(stubborn.wait_listening());
  EXPECT_EQ(output_of([&] { EXPECT_TRUE(stop_server()); }),
            Lines{"Server stopped (PID: " + n(stubborn.pid()) + ", found on port " + n(port_) + ")"});
  EXPECT_EQ(ended_by(stubborn), SIGKILL);
  // The escalation waits ten pauses of 0.5 s, 5 s of virtual time, before the SIGKILL.
  EXPECT_EQ(clock_->recorded(), std::vector<double>(10, 0.5));
}

}  // namespace
}  // namespace zantrel::service::test
