/*
 * Exercises starting child processes and collecting their results. spawn returns a Child that can
 * be waited on, polled, signalled or detached, while run starts a child, gathers stdout and stderr
 * with optional limits and a timeout, and reaps it. Status keeps an exit code, or the negated
 * signal number for a signal death. The helpers read_line, ends_soon and reaped observe the child
 * from outside through pipes, /proc and kill. Some cases change state for the whole process, such
 * as the environment or signal masks and dispositions, and restore it before asserting.
 */
#include "common/process.h"

#include "fixtures/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace zantrel::process {
namespace {

using namespace std::chrono_literals;
using testkit::TempDir;
using testkit::read_file;
using testkit::write_file;

// Builds an argv that has /bin/sh run the script through -c.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// One line from a non-blocking pipe, waiting up to five seconds.
std::string read_line(int fd) {
  // Bytes read before the deadline are still returned after a failure is recorded.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms for input, then drains every byte available. On a non-blocking
    // descriptor, read stops with -1 once it would block.
    struct pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    char c;
    while (::read(fd, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
  }
  ADD_FAILURE() << "no line from the child";
  return line;
}

// True once the process is gone or has ended (a zombie), waiting up to 5 s.
bool ends_soon(pid_t pid) {
  // Checks every 50 ms, 100 times, for about five seconds in all.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The state letter follows the last ')' and one space. rfind is used because the command name
    // inside the parentheses may itself contain ')'.
    auto paren = text.rfind(')');
    // A stat file that cannot be opened means the process is gone; "Z" means it has ended but has
    // not been collected.
    if (!stat || paren == std::string::npos || text.substr(paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Signal 0 only checks whether the pid exists. Since a zombie still exists, ESRCH appears only
// once the process has been waited on.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ProcessTest, ExitCodesAndSignalDeaths) {
  struct Case {
    std::vector<std::string> argv;
    int returncode;
  } cases[] = {
      {{"/bin/true"}, 0},
      {{"false"}, 1},  // found along PATH
      {sh("exit 3"), 3},
      {sh("exit 255"), 255},
      {sh("kill -TERM $$"), -SIGTERM},
      {sh("kill -KILL $$"), -SIGKILL},
  };
  // Each case must give the same status whether it is waited on through spawn or through run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Status status = spawn(c.argv).wait();
    EXPECT_EQ(status.returncode, c.returncode);
    EXPECT_EQ(status.exited(), c.returncode >= 0);
    // A signal death is stored as the negated signal number, so -SIGTERM gives signal() == SIGTERM
    // and exited() == false.
    EXPECT_EQ(status.signal(), c.returncode < 0 ? -c.returncode : 0);
    EXPECT_EQ(run(c.argv).status, status);
  }
}

TEST(ProcessTest, CapturesLargeStdoutAndStderrTogether) {
  // 16 rounds of 64 KiB to each stream in turn: each write fills a pipe, so
  // reading one stream at a time would stall the child.
  auto script = sh(
      "i=0; while [ $i -lt 16 ]; do "
      "head -c 65536 /dev/zero | tr '\\0' o; head -c 65536 /dev/zero | tr '\\0' e >&2; "
      "i=$((i+1)); done");
  RunResult r = run(script, {.timeout = 60s});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.returncode, 0);
  // 16 rounds of 64 KiB make 1 << 20 bytes on each stream.
  EXPECT_EQ(r.out, std::string(1 << 20, 'o'));
  EXPECT_EQ(r.err, std::string(1 << 20, 'e'));
  EXPECT_FALSE(r.truncated);

  // With a limit, the head of each stream is kept and the rest is drained.
  RunResult limited = run(script, {.output_limit = 1000});
  // An exit code of 0 shows the child was not stopped after the first 1000 bytes; the rest of its
  // output was read and dropped.
  EXPECT_EQ(limited.status.returncode, 0);
  EXPECT_EQ(limited.out, std::string(1000, 'o'));
  EXPECT_EQ(limited.err, std::string(1000, 'e'));
  EXPECT_TRUE(limited.truncated);

  // With merging, stderr shares stdout's pipe, so the three lines keep their order and err stays
  // empty.
  RunResult merged = run(sh("echo a; echo b >&2; echo c"), {.merge_stderr = true});
  EXPECT_EQ(merged.out, "a\nb\nc\n");
  EXPECT_EQ(merged.err, "");
}

TEST(ProcessTest, StreamsToNullAndFiles) {
  TempDir dir;
  // A null stdin gives cat immediate end of file, so it prints nothing.
  EXPECT_EQ(run({"cat"}, {.in = Stream::null()}).out, "");
  write_file(dir / "in.txt", "from a file\n");
  EXPECT_EQ(run({"cat"}, {.in = Stream::read_from(dir / "in.txt")}).out, "from a file\n");

  auto log = dir / "server.log";
  write_file(log, "old\n");
  // stderr goes wherever stdout goes, so both lines land in the log after "old".
  auto append = Options{.out = Stream::append_to(log), .err = Stream::to_stdout()};
  EXPECT_TRUE(spawn(sh("echo one; echo two >&2"), append).wait().success());
  EXPECT_TRUE(spawn(sh("echo three"), append).wait().success());
  EXPECT_EQ(read_file(log), "old\none\ntwo\nthree\n");

  EXPECT_TRUE(spawn(sh("echo fresh; echo gone >&2"),
                    {.out = Stream::truncate_to(log), .err = Stream::null()})
                  .wait()
                  .success());
  EXPECT_EQ(read_file(log), "fresh\n");

  // A stdin pipe: the parent writes, closing it ends the child's input.
  Child cat = spawn({"cat"}, {.in = Stream::pipe(), .out = Stream::append_to(log)});
  ASSERT_GE(cat.stdin_fd(), 0);
  EXPECT_EQ(cat.stdout_fd(), -1);
  ASSERT_EQ(::write(cat.stdin_fd(), "piped\n", 6), 6);
  // Closing our end of the pipe gives cat end of file, so it exits and wait returns.
  cat.close_stdin();
  EXPECT_TRUE(cat.wait().success());
  EXPECT_EQ(read_file(log), "fresh\npiped\n");
}

TEST(ProcessTest, EnvironmentChangesAndProgramLookup) {
  // The variable is set in our own environment so that removing it for the child can be observed.
  testkit::ScopedEnv gone("ZANTREL_PROCESS_GONE", "parent");
  RunResult r = run(sh("echo \"${ZANTREL_PROCESS_SET-unset}/${ZANTREL_PROCESS_GONE-unset}/${HOME:+home}\""),
                    {.env = {{"ZANTREL_PROCESS_SET", "a b"}, {"ZANTREL_PROCESS_GONE", std::nullopt}}});
  EXPECT_EQ(r.out, "a b/unset/home\n");
  EXPECT_STREQ(::getenv("ZANTREL_PROCESS_GONE"), "parent");  // ours is untouched

  // The program is looked up along the child's PATH.
  TempDir dir;
  write_file(dir / "zantrel-hello", "#!/bin/sh\necho hello from $0\n");
  ::chmod((dir / "zantrel-hello").c_str(), 0755);
  EnvChanges path{{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  // $0 shows the full path, so the name was found along the PATH given to the child.
  EXPECT_EQ(run({"zantrel-hello"}, {.env = path}).out, "hello from " + (dir / "zantrel-hello").string() + "\n");

  TempDir work;
  // The temporary path may pass through a symbolic link; canonical matches what pwd -P prints.
  auto real = std::filesystem::canonical(work.path()).string();
  EXPECT_EQ(run({"/bin/pwd", "-P"}, {.cwd = work.path()}).out, real + "\n");
}

TEST(ProcessTest, StartFailuresAreClearErrors) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  ::chmod((dir / "not-executable").c_str(), 0644);
  EnvChanges path{{"PATH", dir.path().string()}};
  struct Case {
    std::function<void()> start;
    std::string kind;
    int code;
    std::string message;
  } cases[] = {
      {[] { spawn({"zantrel-no-such-program"}); }, "FileNotFoundError", ENOENT,
       "[Errno 2] No such file or directory: 'zantrel-no-such-program'"},
      {[] { run({"/nonexistent/zantrel"}); }, "FileNotFoundError", ENOENT,
       "[Errno 2] No such file or directory: '/nonexistent/zantrel'"},
      {[&] { spawn({(dir / "not-executable").string()}); }, "PermissionError", EACCES,
       "[Errno 13] Permission denied: '" + (dir / "not-executable").string() + "'"},
      {[&] { spawn({"not-executable"}, {.env = path}); }, "PermissionError", EACCES,
       "[Errno 13] Permission denied: 'not-executable'"},
      {[&] { spawn({dir.path().string()}); }, "PermissionError", EACCES, ""},
      {[&] { spawn({"/bin/true"}, {.out = Stream::append_to(dir / "no-folder" / "x.log")}); }, "FileNotFoundError",
       ENOENT, "[Errno 2] No such file or directory: '" + (dir / "no-folder" / "x.log").string() + "'"},
      {[&] { spawn({"/bin/true"}, {.cwd = dir / "no-folder"}); }, "FileNotFoundError", ENOENT,
       "[Errno 2] No such file or directory: '" + (dir / "no-folder").string() + "'"},
  };
  // Each failure must come out as an OsError with its kind and errno. The message, where given, is
  // checked exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.start();
      ADD_FAILURE() << "started";
    } catch (const OsError& e) {
      EXPECT_STREQ(e.kind(), c.kind.c_str());
      EXPECT_EQ(e.error_code(), c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }

  // Malformed requests are refused with ValueError: an empty argv, an argument holding a NUL byte,
  // an '=' in a variable name, an append stream used as stdin, stdout sent to stdout, and a stdin
  // pipe passed to run.
  EXPECT_THROW(spawn({}), ValueError);
  EXPECT_THROW(spawn({"/bin/echo", std::string("a\0b", 3)}), ValueError);
  EXPECT_THROW(spawn({"/bin/true"}, {.env = {{"A=B", "x"}}}), ValueError);
  EXPECT_THROW(spawn({"/bin/true"}, {.in = Stream::append_to(dir / "x")}), ValueError);
  EXPECT_THROW(spawn({"/bin/true"}, {.out = Stream::to_stdout()}), ValueError);
  EXPECT_THROW(run({"/bin/true"}, {.in = Stream::pipe()}), ValueError);
}

TEST(ProcessTest, ChildGetsNoStrayDescriptorsNorSignalState) {
  TempDir dir;
  auto marker = dir / "zantrel-leak-marker";
  write_file(marker, "x");
  int leaked = ::open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // The child lists its own open descriptors. The marker name appears only if the descriptor
  // opened above was inherited.
  RunResult fds = run(sh("ls -l /proc/$$/fd"));
  ::close(leaked);
  EXPECT_EQ(fds.status.returncode, 0);
  EXPECT_EQ(fds.out.find("zantrel-leak-marker"), std::string::npos) << fds.out;

  // SIGTERM blocked in this thread and ignored in this process: the child
  // starts with an empty mask and no ignored signal.
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old_action), 0);
  // /proc/self here refers to grep itself, the child being examined.
  RunResult status = run({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  ::sigaction(SIGTERM, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::istringstream lines(status.out);
  std::string name, blocked, ignored;
  // SigBlk comes before SigIgn in the status file, so the second and fourth words are the two
  // hexadecimal masks.
  lines >> name >> blocked >> name >> ignored;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << status.out;
  // glibc leaves its two internal signals (32 and 33, below SIGRTMIN) ignored
  // in what it spawns; no program can use them as signals of its own.
  unsigned long long internal = 0;
  // Signal n is bit n - 1 of the mask.
  for (int sig = 32; sig < SIGRTMIN; ++sig) internal |= 1ull << (sig - 1);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ~internal, 0u) << status.out;
}

TEST(ProcessTest, NewSessionLeadsGroupAndGroupSignalReachesGrandchild) {
  // The shell prints the pid of its background sleep and then waits for it. The sleep stays in the
  // shell's process group.
  Child child = spawn(sh("sleep 30 & echo $!; wait"), {.new_session = true, .out = Stream::pipe()});
  ASSERT_TRUE(child.leads_group());
  pid_t grandchild = std::stoi(read_line(child.stdout_fd()));
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  EXPECT_EQ(::getsid(child.pid()), child.pid());
  EXPECT_EQ(::getpgid(grandchild), child.pid());

  // Sending TERM to the group reaches both the shell and the background sleep.
  EXPECT_TRUE(child.signal_group(SIGTERM));
  EXPECT_EQ(child.wait().returncode, -SIGTERM);
  EXPECT_TRUE(ends_soon(grandchild));
  EXPECT_FALSE(child.signal_group(SIGTERM));  // reaped: never signalled again

  // Without a session of its own the group is ours: refused.
  Child plain = spawn({"sleep", "30"});
  EXPECT_FALSE(plain.leads_group());
  // Without a session of its own, the child's group is the test's own group, so signalling it is
  // refused with RuntimeError.
  EXPECT_THROW(plain.signal_group(SIGTERM), RuntimeError);
  EXPECT_EQ(::getpgid(plain.pid()), ::getpgrp());
}

TEST(ProcessTest, PollWaitForAndNoSignalAfterReaping) {
  Child child = spawn({"sleep", "0.3"});
  EXPECT_TRUE(child.running());
  // A timeout returns nullopt without reaping the child.
  EXPECT_EQ(child.wait_for(10ms), std::nullopt);
  auto status = child.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->returncode, 0);
  EXPECT_FALSE(child.running());
  // Once the child is reaped, poll, wait and terminate_then_kill all return the stored status.
  EXPECT_EQ(child.poll(), status);
  EXPECT_EQ(child.wait(), *status);
  // A reaped child is not signalled, and false is returned.
  EXPECT_FALSE(child.signal(SIGKILL));
  EXPECT_EQ(child.terminate_then_kill(1s), status);  // nothing to stop
}

TEST(ProcessTest, TimeOutKillsAndReaps) {
  auto start = std::chrono::steady_clock::now();
  // exec makes the sleep take over the shell's pid, so the echoed pid is the process that gets
  // killed.
  RunResult r = run(sh("echo $$; exec sleep 10"), {.timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.returncode, -SIGKILL);
  // The pid read from out proves the output gathered before the kill is kept.
  EXPECT_TRUE(reaped(std::stoi(r.out))) << "output kept: " << r.out;

  // A grandchild still holding the pipes does not hold up the result.
  start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipes. run still returns well before the sleep ends.
  RunResult daemonised = run(sh("sleep 3 & echo started"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(daemonised.timed_out);
  EXPECT_EQ(daemonised.out, "started\n");
}

TEST(ProcessTest, TerminateThenKill) {
  // Each case runs once with the child in the test's process group and once in its own session.
  for (bool session : {false, true}) {
    SCOPED_TRACE(session ? "own session" : "our group");
    Child polite = spawn({"sleep", "30"}, {.new_session = session});
    EXPECT_EQ(polite.terminate_then_kill(5s), Status{-SIGTERM});

    // Ignores TERM (and so does the sleep it becomes): killed after the grace.
    Child stubborn = spawn(sh("trap '' TERM; echo ready; exec sleep 30"), {.new_session = session, .out = Stream::pipe()});
    // Waiting for "ready" ensures the trap is in place before TERM is sent.
    EXPECT_EQ(read_line(stubborn.stdout_fd()), "ready");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stubborn.terminate_then_kill(200ms), Status{-SIGKILL});
    // KILL comes only after the full grace period.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(reaped(stubborn.pid()));
  }
}

TEST(ProcessTest, DestructorReapsAndDetachedChildrenAreReapedLater) {
  pid_t pid;
  {
    // The child is still running when it goes out of scope.
    Child child = spawn({"sleep", "30"}, {.new_session = true});
    pid = child.pid();
  }
  // The destructor has both stopped and collected the child.
  EXPECT_TRUE(reaped(pid));

  {
    Child daemon = spawn({"sleep", "0.2"});
    daemon.detach();
    EXPECT_TRUE(daemon.running());  // still pollable after detach
    pid = daemon.pid();
  }
  ASSERT_TRUE(ends_soon(pid));
  // A detached child is not collected when its Child is destroyed.
  EXPECT_FALSE(reaped(pid));  // a zombie until someone collects it
  reap_detached();
  EXPECT_TRUE(reaped(pid));

  // Move assignment disposes of the child it replaces.
  Child a = spawn({"sleep", "30"});
  pid = a.pid();
  // The old child is reaped before it is replaced.
  a = spawn({"/bin/true"});
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(a.wait().success());
}

TEST(ProcessTest, ForegroundChildTakesTheInterruptNotUs) {
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  // What Ctrl-C does at a terminal: SIGINT to us and to the child.
  Status status = run_foreground(sh("kill -INT $PPID; kill -INT $$; sleep 5"));
  EXPECT_EQ(status.returncode, -SIGINT);
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);  // our disposition is back
}

TEST(ProcessTest, ThreadsStartChildrenAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads each run ten children at the same time. Every output must match its own tag, so
  // no output goes to the wrong caller.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 10; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        RunResult r = run({"/bin/echo", tag}, {.timeout = 30s});
        if (r.out != tag + "\n" || !r.status.success()) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);

  // One child shared: several threads wait while another stops it.
  Child shared = spawn({"sleep", "30"});
  std::vector<std::thread> waiters;
  std::atomic<int> killed{0};
  for (int t = 0; t < 3; ++t)
    waiters.emplace_back([&] { killed += shared.wait().returncode == -SIGTERM; });
  std::thread stopper([&] { shared.terminate_then_kill(5s); });
  stopper.join();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(killed.load(), 3);
  // After the shared child is reaped, signalling it returns false.
  EXPECT_FALSE(shared.signal(SIGKILL));
}

}  // namespace
}  // namespace zantrel::process
