// The pid file, liveness and the termination schedules, on POSIX with real
// processes and on Windows against fake tasklist/taskkill programs.
#include "service_test_support.h"

namespace zantrel::service::test {
namespace {

// Checks the pid file, process liveness and termination. PidFile writes pid file texts and shows
// which ones read as a pid, and that reading never removes the file. Liveness uses real child
// processes on POSIX (a zombie and a reaped child), and fake tasklist output when test_platform
// says Windows. Termination checks which signal ended a Listener and the sleeps the fixture clock
// recorded, which give the polling schedule before a forced kill. It also checks that a pid is
// never signalled without a valid live target, how taskkill is run on Windows, and how descendant
// processes are recognised.
class PidFile : public ServiceTest {};

TEST_F(PidFile, ReadsOnlyProcessIds) {
  // The path is known before its folder exists, and asking for it creates nothing.
  EXPECT_EQ(get_pid_file(), pid_file());  // the folder need not exist
  EXPECT_FALSE(fs::exists(home_.zantrel_dir() / "server.pid"));
  EXPECT_EQ(_read_our_pid(), std::nullopt);
  const std::vector<std::pair<std::string, std::optional<Pid>>> cases = {
      {"4242\n", 4242},
      {"  4242  ", 4242},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"42.5", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      // Beyond pid_t: never wrapped into -1 (which would signal everything).
      {"4294967295", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, pid] : cases) {
    write_pid_file(text);
    EXPECT_EQ(_read_our_pid(), pid) << text;
    // Reading never removes the file, even a malformed one; removal is left to the status check.
    EXPECT_EQ(pid_file_text(), text) << "left in place";
  }
  // Qualified to reach the service's writer, which takes a pid, rather than the fixture helper
  // that writes raw text.
  service::write_pid_file(77);
  EXPECT_EQ(pid_file_text(), "77");
  remove_pid_file();
  remove_pid_file();  // already gone: no error
  EXPECT_FALSE(fs::exists(pid_file()));
}

class Liveness : public ServiceTest {};

TEST_F(Liveness, PosixProbe) {
  EXPECT_TRUE(_is_process_alive(::getpid()));
  for (Pid bad : {Pid{0}, Pid{-1}, Pid{4294967295LL}, Pid{-4242}}) EXPECT_FALSE(_is_process_alive(bad)) << bad;

  // An ended child nobody has collected yet (a zombie) is not alive.
  process::Child ended = process::spawn({"/bin/sh", "-c", "exit 0"});
  ASSERT_TRUE(eventually_zombie(ended.pid()));
  // Signal 0 still reaches a zombie, so the liveness check has to look further than kill.
  EXPECT_EQ(::kill(ended.pid(), 0), 0) << "a zombie still answers signal 0";
  EXPECT_FALSE(_is_process_alive(ended.pid()));

  // A parent of ours that is gone: a process id free at this moment.
  process::Child gone = process::spawn({"/bin/sh", "-c", "exit 0"});
  const Pid gone_pid = gone.pid();
  gone.wait();
  EXPECT_FALSE(_is_process_alive(gone_pid));
}

TEST_F(Liveness, WindowsAsksTasklist) {
  FakePrograms programs;
  ScopedPlatform windows(test_platform(clock_, "Windows", false));
  // A missing tasklist raises OsError instead of being read as "not alive".
  EXPECT_THROW(_is_process_alive(4242), OsError);  // tasklist missing reaches the caller

  programs.add("tasklist",
               "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
               "========================= ======== ================ =========== ============\r\n"
               "za-anpr-server.exe            4242 Console                    1     81,224 K\r\n",
               1);  // the exit status plays no part
  // The output alone decides: a row with the pid means alive, whatever the exit status.
  EXPECT_TRUE(_is_process_alive(4242));
  // Adding tasklist again replaces its output for the next run.
  programs.add("tasklist", "INFO: No tasks are running which match the specified criteria.\r\n");
  EXPECT_FALSE(_is_process_alive(4242));
  EXPECT_EQ(programs.calls().front(), "tasklist /FI PID eq 4242");
  EXPECT_FALSE(_is_process_alive(0));
  EXPECT_EQ(programs.calls().size(), 2u) << "no tasklist run for pid 0";
}

class Termination : public ServiceTest {};

TEST_F(Termination, PosixSchedules) {
  struct Case {
    const char* title;
    bool ignore_term;
    bool force;
    bool upgrade;  // _kill_pid
    int signal;    // that ended it
    std::vector<double> sleeps;
  };
  // Stopping polls ten times at 0.5 s before SIGKILL; _kill_pid polls ten times at 0.3 s.
  const std::vector<double> ten_half(10, 0.5), ten_short(10, 0.3);
  const std::vector<Case> cases = {
      {"stop, ignores SIGTERM", true, false, false, SIGKILL, ten_half},
      {"upgrade, ignores SIGTERM", true, false, true, SIGKILL, ten_short},
      {"stop, forced", true, true, false, SIGKILL, {}},
      {"stop, ends on SIGTERM", false, false, false, SIGTERM, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Listener target(Env{{testkit::fake_listener::kIgnoreTerm, c.ignore_term ? "1" : "0"}});
    ASSERT_TRUE(target.wait_listening());
    clock_->sleeps.clear();
    // upgrade selects _kill_pid; the other cases call _kill_pid_with_signal with force taken from
    // the case.
    const bool sent = c.upgrade ? _kill_pid(target.pid()) : _kill_pid_with_signal(target.pid(), c.force);
    EXPECT_TRUE(sent);
    // Real time is allowed here: the Listener is a real process that has to exit.
    const auto status = target.wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), c.signal);
    const auto sleeps = clock_->recorded();
    if (c.sleeps.empty()) {
      // Gone within a check or two (the signal needs a moment): the schedule ends early.
      EXPECT_LT(sleeps.size(), 10u);
    } else {
      EXPECT_EQ(sleeps, c.sleeps);
    }
  }
}

TEST_F(Termination, NothingIsSignalledWithoutItsTarget) {
  // No pid, or a pid outside the valid range, sends nothing and returns false.
  EXPECT_FALSE(_kill_pid(std::nullopt));
  for (Pid bad : {Pid{0}, Pid{-1}, Pid{4294967295LL}}) {
    EXPECT_FALSE(_kill_pid(bad));
    EXPECT_FALSE(_kill_pid_with_signal(bad, true));
  }
  process::Child gone = process::spawn({"/bin/sh", "-c", "exit 0"});
  const Pid gone_pid = gone.pid();
  gone.wait();
  // A reaped child's pid is no longer alive, so it is not signalled.
  EXPECT_FALSE(_kill_pid_with_signal(gone_pid));

  // The last check says the process is no longer the one found: untouched.
  Listener target;
  ASSERT_TRUE(target.wait_listening());
  bool asked = false;
  // The callback is a last check made before signalling; returning false stops the kill before any
  // signal or sleep.
  EXPECT_FALSE(_kill_pid_with_signal(target.pid(), true, [&] {
    asked = true;
    return false;
  }));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(target.running());
  EXPECT_TRUE(clock_->recorded().empty());
}

TEST_F(Termination, WindowsRunsTaskkill) {
  FakePrograms programs;
  programs.add("taskkill", "SUCCESS\r\n");
  // tasklist always lists the pid, so polling never sees the process go.
  programs.add("tasklist", "za-anpr-server.exe 4242 Console 1 81,224 K\r\n");  // never goes away
  ScopedPlatform windows(test_platform(clock_, "Windows", false));

  // On Windows _kill_pid runs taskkill /F at once, without polling.
  _kill_pid(4242);
  EXPECT_EQ(programs.calls(), std::vector<std::string>{"taskkill /F /PID 4242"});
  EXPECT_TRUE(clock_->recorded().empty());

  _kill_pid_with_signal(4242, true);
  EXPECT_EQ(programs.calls().size(), 2u);
  EXPECT_EQ(programs.calls().back(), "taskkill /F /PID 4242");

  // A plain stop runs taskkill without /F, polls tasklist ten times at 0.5 s, and then forces the
  // kill because the process is still listed.
  _kill_pid_with_signal(4242);
  std::vector<std::string> expected{"taskkill /F /PID 4242", "taskkill /F /PID 4242", "taskkill /PID 4242"};
  for (int i = 0; i < 10; ++i) expected.push_back("tasklist /FI PID eq 4242");
  expected.push_back("taskkill /F /PID 4242");
  EXPECT_EQ(programs.calls(), expected);
  EXPECT_EQ(clock_->recorded(), std::vector<double>(10, 0.5));
}

TEST_F(Termination, DescendantsAreRecognised) {
  // With kViaChild, the port belongs to a child of the Listener process rather than to the
  // Listener itself.
  Listener parent(Env{{testkit::fake_listener::kViaChild, "1"}});
  ASSERT_TRUE(parent.wait_listening());
  const auto listener = _find_pid_on_port(parent.port());
  ASSERT_TRUE(listener);
  EXPECT_NE(*listener, parent.pid());
  EXPECT_EQ(parent_of(*listener), parent.pid());
  // is_same_or_descendant holds for a process itself and anything below it, including this test
  // process's grandchild.
  EXPECT_TRUE(is_same_or_descendant(*listener, parent.pid()));
  EXPECT_TRUE(is_same_or_descendant(*listener, ::getpid()));
  EXPECT_TRUE(is_same_or_descendant(parent.pid(), parent.pid()));
  // The relation does not run upward: a parent is not a descendant of its child.
  EXPECT_FALSE(is_same_or_descendant(parent.pid(), *listener));
  EXPECT_FALSE(is_same_or_descendant(::getpid(), parent.pid()));
}

}  // namespace
}  // namespace zantrel::service::test
