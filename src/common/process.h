#pragma once
// Child processes. Every program this package starts goes through here:
// nothing else calls fork or exec.
//
// A child is started with posix_spawn. In the child, before the program
// runs: the standard streams are set up as asked, every other descriptor is
// closed (also those opened without close-on-exec), the signal mask is
// emptied and every signal disposition is reset to the default (glibc keeps
// its two internal signals, 32 and 33, ignored; programs cannot use those),
// the working directory is changed when asked, and a new session is started
// when asked (the child then leads its own process group, whose id is its
// pid).
//
// Failures to start (no such program, no execute permission, a log file that
// cannot be opened, ...) throw OsError with the errno and the name concerned;
// they never show up as a child that exits 127.
//
// Thread safety: any number of threads may start children at once; spawn
// opens its descriptors close-on-exec, so no other thread's child inherits
// them. spawn reads the process environment, which no thread may change
// meanwhile (setenv is never safe beside other threads). A Child may be used
// from several threads at once: its state sits behind its own lock, and it
// only reaps under that lock, so a pid is never signalled after it was
// reaped. Nothing else in the process may reap our children (no
// waitpid(-1, ...), no SIGCHLD set to SIG_IGN).
#include "common/errors.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zantrel::process {

using Seconds = std::chrono::duration<double>;

// Start failures throw OsError (common/errors.h), also reachable by this name.
using zantrel::OsError;

// How a child ended: returncode is the exit code (0-255), or minus the
// number of the signal that killed it (-9 for SIGKILL).
struct Status {
  int returncode = 0;

  bool exited() const { return returncode >= 0; }
  bool signalled() const { return returncode < 0; }
  bool success() const { return returncode == 0; }
  int exit_code() const { return exited() ? returncode : -1; }
  int signal() const { return signalled() ? -returncode : 0; }
  bool operator==(const Status&) const = default;

  // From a waitpid status word.
  static Status from_wait_status(int wait_status);
};

// Where one standard stream of the child goes.
class Stream {
 public:
  enum class Kind { Inherit, Null, Append, Truncate, Read, Pipe, ToStdout };

  // The parent's own descriptor (the default for all three).
  static Stream inherit() { return Stream(Kind::Inherit); }
  // /dev/null.
  static Stream null() { return Stream(Kind::Null); }
  // stdout/stderr: a file, created (mode 0666 less the umask) when missing,
  // written at its end or emptied first.
  static Stream append_to(std::filesystem::path file) { return Stream(Kind::Append, std::move(file)); }
  static Stream truncate_to(std::filesystem::path file) { return Stream(Kind::Truncate, std::move(file)); }
  // stdin: a file read from its start.
  static Stream read_from(std::filesystem::path file) { return Stream(Kind::Read, std::move(file)); }
  // A pipe to the parent: it writes the child's stdin, reads its stdout or
  // stderr (Child::stdin_fd/stdout_fd/stderr_fd).
  static Stream pipe() { return Stream(Kind::Pipe); }
  // stderr only: wherever the child's stdout goes (merged output).
  static Stream to_stdout() { return Stream(Kind::ToStdout); }

  Kind kind() const { return kind_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  explicit Stream(Kind kind, std::filesystem::path file = {}) : kind_(kind), file_(std::move(file)) {}
  Kind kind_;
  std::filesystem::path file_;
};

// Changes on top of the current environment: a value sets the variable,
// nullopt removes it. PATH as changed here is also the one the program is
// looked up in.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Options {
  EnvChanges env{};
  std::optional<std::filesystem::path> cwd{};  // checked before the start
  bool new_session = false;  // setsid: the child leads its own group
  Stream in = Stream::inherit();
  Stream out = Stream::inherit();
  Stream err = Stream::inherit();
};

// Captured runs: the child's stdout and stderr are read together until it
// ends (both pipes drained at once, so neither can fill up and stall it).
struct RunOptions {
  EnvChanges env{};
  std::optional<std::filesystem::path> cwd{};
  bool new_session = false;
  Stream in = Stream::inherit();     // inherit, null or read_from
  bool merge_stderr = false;         // stderr into `out`; `err` stays empty
  std::optional<Seconds> timeout{};  // none: no time limit
  std::size_t output_limit = std::numeric_limits<std::size_t>::max();  // bytes kept per stream
};

struct RunResult {
  Status status{};         // after a time-out: the status of the killed child
  bool timed_out = false;
  bool truncated = false;  // some output beyond output_limit was read and dropped
  std::string out{};
  std::string err{};
};

// A started child, owned by this object.
//
// Lifetime policy: the destructor kills a child that is still running
// (SIGKILL to its group when it leads one, else to the child) and reaps it,
// so no child outlives its owner unnoticed and no zombie is left. To stop
// gracefully call terminate_then_kill first. After detach() the destructor
// leaves the child running (a daemon); while the object lives, poll(),
// running() and the waits still reap it, and once the object is gone the child is
// remembered and reaped by a later spawn or reap_detached() after it ends.
// A moved-from Child may only be destroyed or assigned to.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;  // the old child is disposed as by the destructor
  ~Child();

  pid_t pid() const;
  // True when started with new_session (its process group id is its pid).
  bool leads_group() const;

  // The status if the child has ended (reaping it; waitpid WNOHANG), else none.
  std::optional<Status> poll();
  bool running() { return !poll().has_value(); }
  // Blocks until the child ends.
  Status wait();
  // Waits up to `timeout` (1e9 s or more: without limit); none when the
  // child still runs.
  std::optional<Status> wait_for(Seconds timeout);

  // Sends sig to the child alone. False, and nothing sent, when the child has
  // ended (already reaped, or found gone).
  bool signal(int sig);
  // Sends sig to the child's process group. Only for a child started with
  // new_session (RuntimeError otherwise: the group would be ours). When the
  // group cannot be signalled (gone, or not permitted) the child alone gets
  // sig. False, and nothing sent, once the child has been reaped.
  bool signal_group(int sig);

  // Stops the child: when it has not ended yet, SIGTERM (to its group when
  // it leads one, else to it), a wait of up to `grace`, then SIGKILL the
  // same way and a wait of up to `kill_wait`. Returns the status, or none
  // when the child outlives even that (it stays owned by this object).
  std::optional<Status> terminate_then_kill(Seconds grace, Seconds kill_wait = std::chrono::seconds(5));

  // See the lifetime policy above.
  void detach();

  // The parent's end of each Stream::pipe() stream, -1 for other streams.
  // Owned by this object (closed by the destructor or close_stdin); stdout
  // and stderr ends are non-blocking.
  int stdin_fd() const;
  int stdout_fd() const;
  int stderr_fd() const;
  void close_stdin();

  struct State;  // implementation detail

 private:
  explicit Child(std::unique_ptr<State> state);
  friend Child spawn(const std::vector<std::string>& argv, const Options& options);
  friend RunResult run(const std::vector<std::string>& argv, const RunOptions& options);
  std::unique_ptr<State> state_;
};

// Starts argv[0] (looked up in PATH when it holds no slash, else used as a
// path) with argv. Throws ValueError for an empty argv, a NUL byte in an
// argument, a bad environment name or a stream kind that does not fit its
// stream; OsError when the program, a stream file or the working directory
// cannot be used or the start fails.
Child spawn(const std::vector<std::string>& argv, const Options& options = {});

// Starts argv and captures its output until it ends. Once the child has
// ended, what it wrote is read to the end; output a grandchild still writes
// into the inherited pipes is not waited for. On time-out the child (its
// group with new_session) is killed and reaped, and the output read so far
// is kept. Start failures throw as spawn does.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts argv with the given streams (by default the console's own) and
// waits for it. Like system(3), this process ignores SIGINT and SIGQUIT
// while the child runs: a Ctrl-C at the terminal reaches the child (in our
// foreground group, with default dispositions) and ends it, not us; the
// status then says -2. The ignoring is process-wide and ends with the last
// such wait; it suits the console, where no other thread handles Ctrl-C.
Status run_foreground(const std::vector<std::string>& argv, const Options& options = {});

// Reaps detached children whose owner is gone and that have ended since.
// spawn calls this too.
void reap_detached();

}  // namespace zantrel::process
