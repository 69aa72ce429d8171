/*
 * Starts child processes with posix_spawn and manages them afterwards. spawn checks its arguments,
 * builds the child's environment, looks the program up along PATH and wires each standard stream
 * to inherit, /dev/null, a file or a pipe, then returns a Child whose State holds the pid, an
 * optional pidfd and the parent's pipe ends. Child's methods lock that State's mutex to reap,
 * signal or reach descriptors, and once a status is recorded no signal is sent. run captures both
 * outputs with a size limit and an optional deadline; run_foreground ignores SIGINT and SIGQUIT
 * while it waits.
 */
#include "common/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
#error "process.cpp needs glibc 2.34 or later (posix_spawn_file_actions_addclosefrom_np)"
#endif

// The process's own environment, the base child_environment copies for each child.
extern char** environ;

namespace zantrel::process {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The descriptor held before is closed before the other's is taken over.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor to the caller without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held, if anything, then holds `fd`; -1 means none.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a close-on-exec descriptor above the standard three, so that the
// dup2 steps in the child never overwrite a source that is still needed
// (possible when this process runs with a standard stream closed).
Fd above_standard(Fd fd, const std::string& what) {
  // A descriptor above 2 cannot collide with a dup2 target. F_DUPFD_CLOEXEC takes the lowest free
  // number from 3 up and keeps close-on-exec; the original closes when the parameter `fd` goes out
  // of scope.
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw OsError(errno, what);
  return Fd(moved);
}

Fd open_file(const std::filesystem::path& file, int flags) {
  int fd;
  // Retried on EINTR. O_CLOEXEC keeps the descriptor out of other children spawned meanwhile; the
  // child gets its own copy through dup2, which clears the flag. The mode 0666 is reduced by the
  // umask.
  do fd = ::open(file.c_str(), flags | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw OsError(errno, file.string());
  return above_standard(Fd(fd), file.string());
}

// Both ends close-on-exec; the parent's end optionally non-blocking.
std::pair<Fd, Fd> open_pipe() {
  // pipe2 sets close-on-exec atomically at creation; fds[0] is the read end, fds[1] the write end.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError(errno);
  return {Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  // The other status flags are read first and kept; a failure of either fcntl throws with its
  // errno.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw OsError(errno);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The child's environment: ours with the changes applied.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  // Checked before anything is copied: an empty name, a name holding '=' or NUL, or a value
  // holding NUL cannot be passed as one NAME=value C string.
  for (const auto& [name, value] : changes) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      throw ValueError("illegal environment variable name");
    if (value && has_nul(*value)) throw ValueError("embedded null byte");
  }
  std::vector<std::string> env;
  // Each inherited entry whose name appears in `changes` is dropped, whether the change sets or
  // removes it; an entry without '=' counts its whole text as the name.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    std::string name(text.substr(0, eq));
    if (changes.count(name)) continue;
    env.emplace_back(text);
  }
  // Only changes with a value add an entry, after the inherited ones; a change without one only
  // removes.
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  // The name must be followed directly by '=', so looking up PATH does not match PATHEXT=...; the
  // first match wins.
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

// The program to execute: argv[0] itself when it holds a slash, else the
// first executable regular file of that name along PATH (execvp's rules:
// an empty entry is the current folder; without PATH the system default).
std::string find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  // An empty name never resolves to a program.
  if (name.empty()) throw OsError(ENOENT, name);
  std::string path;
  if (auto value = env_value(env, "PATH")) {
    path = *value;
  } else {
    // The first confstr call returns the size including the terminating NUL; the resize drops it.
    // Example: n = 10 writes nine characters and a NUL, and the string ends with nine.
    std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    path.resize(n);
    if (n > 0) ::confstr(_CS_PATH, path.data(), n);
    path.resize(n > 0 ? n - 1 : 0);
  }
  // ENOENT unless some candidate was a regular file the effective user may not execute; then
  // EACCES is thrown if no later entry succeeds.
  int error = ENOENT;
  std::size_t start = 0;
  while (true) {
    // An empty piece between colons, or at either end, means the current folder. Example: PATH
    // "/bin::/usr/bin:" tries /bin, ., /usr/bin and . again.
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    candidate = std::filesystem::absolute(candidate, ec);  // the child may change folder first
    struct stat st;
    if (!ec && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // euidaccess checks with the effective user and group, as exec does.
      if (::euidaccess(candidate.c_str(), X_OK) == 0) return candidate.string();
      error = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw OsError(error, name);
}

// Detached children whose owner is gone: reaped once they end.
struct Orphans {
  std::mutex mutex;
  std::vector<pid_t> pids;
};
Orphans& orphans() {
  static auto* list = new Orphans;  // never destroyed: threads may spawn at exit
  return *list;
}

// Now + timeout; none (no limit) for a time-out beyond any real wait.
std::optional<Clock::time_point> deadline_after(Seconds timeout) {
  // The negated comparison also sends NaN to no deadline; a negative time-out is clamped to zero,
  // so the deadline is now.
  if (!(timeout < Seconds(1e9))) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::max(timeout, Seconds::zero()));
}

int wait_pid_nohang(pid_t pid, int* wait_status) {
  // WNOHANG: 0 while the child still runs, its pid once reaped, -1 on error; EINTR is retried.
  int r;
  do r = ::waitpid(pid, wait_status, WNOHANG);
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

// A death by signal becomes the negated signal number (SIGKILL, 9, gives -9); otherwise the exit
// code.
Status Status::from_wait_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) return Status{-WTERMSIG(wait_status)};
  return Status{WEXITSTATUS(wait_status)};
}

// Everything a Child owns, behind one pointer so Child moves cheaply and run can reach its pipes
// and waits.
struct Child::State {
  mutable std::mutex mutex;
  pid_t pid = -1;
  Fd pidfd;  // to sleep until the child ends; -1 where the kernel offers none
  bool leads_group = false;
  bool detached = false;
  std::optional<Status> status;  // set when reaped; never signal after that
  Fd in, out, err;

  // Reaps the child when it has ended. Caller holds the mutex.
  std::optional<Status> poll_locked() {
    // Once a status is recorded no further waitpid runs, as the pid may since belong to another
    // process.
    if (status || pid <= 0) return status;
    int wait_status = 0;
    // r == 0 leaves the status empty: the child still runs.
    int r = wait_pid_nohang(pid, &wait_status);
    if (r == pid) {
      status = Status::from_wait_status(wait_status);
    } else if (r < 0) {
      // ECHILD: someone else reaped it; the status is lost. It is gone all
      // the same, and must not be signalled any more.
      status = Status{0};
    }
    return status;
  }

  // Signals the child, or its group. Caller holds the mutex.
  bool send_locked(int sig, bool group) {
    // No signal once reaped, since the pid may be reused.
    if (status || pid <= 0) return false;
    // The process group is tried first; ESRCH or EPERM from killpg falls back to signalling the
    // child alone, any other error throws.
    if (group && ::killpg(pid, sig) == 0) return true;
    if (group && errno != ESRCH && errno != EPERM) throw OsError(errno);
    if (::kill(pid, sig) == 0) return true;
    // No such process: reported as false rather than thrown.
    if (errno == ESRCH) return false;
    throw OsError(errno);
  }

  // Reaps under the lock but sleeps outside it, so other calls on the child are not held up while
  // it waits. Returns empty once the deadline passes with the child unreaped.
  std::optional<Status> wait_until(std::optional<Clock::time_point> deadline) {
    auto pause = std::chrono::milliseconds(1);
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (auto s = poll_locked()) return s;
      }
      Clock::duration left = Clock::duration::max();
      if (deadline) {
        left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return std::nullopt;
      }
      if (pidfd.get() >= 0) {
        // Readable once the child has ended; woken early only by a signal.
        int ms = -1;
        if (deadline) {
          // Rounded up, so a wait never wakes just short of the deadline and spins; capped at
          // INT_MAX because poll takes an int. Example: 2.3 ms left waits 3 ms.
          auto ceil_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
          ms = static_cast<int>(std::min<long long>(ceil_ms, INT_MAX));
        }
        struct pollfd p{pidfd.get(), POLLIN, 0};
        // A poll failure other than EINTR sleeps a millisecond so the loop cannot spin.
        if (::poll(&p, 1, ms) < 0 && errno != EINTR) std::this_thread::sleep_for(pause);
      } else {
        // Never sleeps past the deadline; the pause runs 1, 2, 4 ... 32, then 50 ms each time.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, left));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
      }
    }
  }

  // Reaches the whole group when the child leads one, so its descendants get the signal too.
  bool stop_signal(int sig) {
    std::lock_guard lock(mutex);
    return send_locked(sig, leads_group);
  }

  // The destructor's policy: see the header.
  void dispose() noexcept {
    in.reset();
    out.reset();
    err.reset();
    try {
      {
        std::lock_guard lock(mutex);
        if (poll_locked()) return;
        if (detached) {
          std::lock_guard orphan_lock(orphans().mutex);
          // Left running; reap_detached collects it once it has ended.
          orphans().pids.push_back(pid);
          return;
        }
        // The kill is sent under the lock, but the wait below runs after the lock is released,
        // since wait_until takes the same non-recursive mutex.
        send_locked(SIGKILL, leads_group);
      }
      wait_until(std::nullopt);
    } catch (...) {
    }
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
// The State being replaced is disposed of first, as the destructor would.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_) state_->dispose();
    state_ = std::move(other.state_);
  }
  return *this;
}
Child::~Child() {
  if (state_) state_->dispose();
}

// Both are set before the Child is made and never change afterwards, so they are read without the
// lock.
pid_t Child::pid() const { return state_->pid; }
bool Child::leads_group() const { return state_->leads_group; }

std::optional<Status> Child::poll() {
  std::lock_guard lock(state_->mutex);
  return state_->poll_locked();
}

// Without a deadline wait_until only returns with a status, so the dereference holds.
Status Child::wait() { return *state_->wait_until(std::nullopt); }

std::optional<Status> Child::wait_for(Seconds timeout) { return state_->wait_until(deadline_after(timeout)); }

// Only the child itself, even when it leads a group; false once it is gone or reaped.
bool Child::signal(int sig) {
  std::lock_guard lock(state_->mutex);
  return state_->send_locked(sig, false);
}

bool Child::signal_group(int sig) {
  std::lock_guard lock(state_->mutex);
  if (!state_->leads_group)
    throw RuntimeError("the child does not lead its own process group (start it with new_session)");
  return state_->send_locked(sig, true);
}

// Returns at once if already ended; otherwise SIGTERM (to the group when it leads one), up to
// `grace` to end, then SIGKILL and up to `kill_wait`. Empty if it is still unreaped after that.
std::optional<Status> Child::terminate_then_kill(Seconds grace, Seconds kill_wait) {
  if (auto s = poll()) return s;
  state_->stop_signal(SIGTERM);
  if (auto s = wait_for(grace)) return s;
  state_->stop_signal(SIGKILL);
  return wait_for(kill_wait);
}

// Only marks the child: destruction then leaves it running, and reap_detached reaps it later.
void Child::detach() {
  std::lock_guard lock(state_->mutex);
  state_->detached = true;
}

// The Child keeps owning these descriptors; -1 where the stream is not a pipe or was closed.
int Child::stdin_fd() const {
  std::lock_guard lock(state_->mutex);
  return state_->in.get();
}
int Child::stdout_fd() const {
  std::lock_guard lock(state_->mutex);
  return state_->out.get();
}
int Child::stderr_fd() const {
  std::lock_guard lock(state_->mutex);
  return state_->err.get();
}
// On a piped stdin the child then reads end of file.
void Child::close_stdin() {
  std::lock_guard lock(state_->mutex);
  state_->in.reset();
}

// Drops each pid that waitpid reaped or returned an error for (already reaped elsewhere); those
// still running, 0, stay listed.
void reap_detached() {
  auto& list = orphans();
  std::lock_guard lock(list.mutex);
  std::erase_if(list.pids, [](pid_t pid) {
    int wait_status;
    return wait_pid_nohang(pid, &wait_status) != 0;
  });
}

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    // When the second init fails the first object is destroyed here, since the destructor does not
    // run for a constructor that throws.
    if (int rc = ::posix_spawn_file_actions_init(&actions)) throw OsError(rc);
    if (int rc = ::posix_spawnattr_init(&attr)) {
      ::posix_spawn_file_actions_destroy(&actions);
      throw OsError(rc);
    }
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  // posix_spawn's functions return an error number instead of setting errno.
  void check(int rc) {
    if (rc != 0) throw OsError(rc);
  }
};

// Reading a file fits only stdin, appending or truncating only stdout or stderr, and ToStdout only
// stderr; Inherit, Null and Pipe fit all three.
void check_stream(const Stream& stream, int target) {
  using K = Stream::Kind;
  bool ok = true;
  switch (stream.kind()) {
    case K::Read: ok = target == STDIN_FILENO; break;
    case K::Append:
    case K::Truncate: ok = target != STDIN_FILENO; break;
    case K::ToStdout: ok = target == STDERR_FILENO; break;
    default: break;
  }
  if (!ok) {
    static const char* names[] = {"stdin", "stdout", "stderr"};
    throw ValueError(std::string("this stream kind does not fit ") + names[target]);
  }
}

}  // namespace

// Every check that opens nothing (arguments, stream kinds, environment, program lookup, working
// folder) runs before any descriptor is opened.
Child spawn(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw ValueError("empty command line");
  for (const auto& arg : argv)
    if (has_nul(arg)) throw ValueError("embedded null byte");
  const Stream* streams[3] = {&options.in, &options.out, &options.err};
  for (int target = 0; target < 3; ++target) check_stream(*streams[target], target);
  if (options.cwd && has_nul(options.cwd->native())) throw ValueError("embedded null byte");

  std::vector<std::string> env = child_environment(options.env);
  // Looked up along the child's PATH, not ours, and made absolute since the child may change
  // folder before exec.
  std::string program = find_program(argv[0], env);
  // Checked here so a bad folder fails as an OsError naming the folder, not a spawn failure
  // reported against argv[0].
  if (options.cwd) {
    struct stat st;
    if (::stat(options.cwd->c_str(), &st) != 0) throw OsError(errno, options.cwd->string());
    if (!S_ISDIR(st.st_mode)) throw OsError(ENOTDIR, options.cwd->string());
  }
  // Each spawn also collects detached children that have ended since the last one.
  reap_detached();

  auto state = std::make_unique<Child::State>();
  state->leads_group = options.new_session;
  SpawnSetup setup;
  Fd child_ends[3];  // closed here once the child has its copies
  for (int target = 0; target < 3; ++target) {
    const Stream& stream = *streams[target];
    using K = Stream::Kind;
    switch (stream.kind()) {
      case K::Inherit: break;
      // /dev/null is opened for reading on stdin and for writing on the others.
      case K::Null: child_ends[target] = open_file("/dev/null", target == 0 ? O_RDONLY : O_WRONLY); break;
      case K::Append: child_ends[target] = open_file(stream.file(), O_WRONLY | O_CREAT | O_APPEND); break;
      case K::Truncate: child_ends[target] = open_file(stream.file(), O_WRONLY | O_CREAT | O_TRUNC); break;
      case K::Read: child_ends[target] = open_file(stream.file(), O_RDONLY); break;
      case K::Pipe: {
        // For stdin the child reads and the parent keeps the write end; for stdout and stderr the
        // child writes and the parent keeps the read end, non-blocking so run can drain it without
        // stalling.
        auto [read_end, write_end] = open_pipe();
        if (target == 0) {
          child_ends[0] = above_standard(std::move(read_end), {});
          state->in = std::move(write_end);
        } else {
          child_ends[target] = above_standard(std::move(write_end), {});
          set_nonblocking(read_end.get());
          (target == 1 ? state->out : state->err) = std::move(read_end);
        }
        break;
      }
      case K::ToStdout: break;
    }
    // Each child end is duplicated onto its standard number in the child. Actions run in order 0,
    // 1, 2, so ToStdout's copy of stdout onto stderr sees stdout already redirected.
    if (child_ends[target].get() >= 0)
      setup.check(::posix_spawn_file_actions_adddup2(&setup.actions, child_ends[target].get(), target));
    else if (stream.kind() == K::ToStdout)
      setup.check(::posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO));
  }
  if (options.cwd) setup.check(::posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str()));
  // Every descriptor from 3 up is closed in the child, so nothing this process holds without
  // close-on-exec reaches it.
  setup.check(::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

  // The child starts with no signal blocked and every signal at its default action, whatever this
  // thread blocks or this process ignores (SIGINT and SIGQUIT under run_foreground).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session makes the child leader of its own process group, which signal_group and the
  // group kills need.
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  setup.check(::posix_spawnattr_setflags(&setup.attr, flags));
  setup.check(::posix_spawnattr_setsigmask(&setup.attr, &none));
  setup.check(::posix_spawnattr_setsigdefault(&setup.attr, &all));

  std::vector<char*> argv_ptrs;
  // posix_spawn takes non-const pointers; the strings outlive the call.
  for (const auto& arg : argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (const auto& entry : env) env_ptrs.push_back(const_cast<char*>(entry.c_str()));
  env_ptrs.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv_ptrs.data(), env_ptrs.data());
  if (rc != 0) throw OsError(rc, argv[0]);
  state->pid = pid;
  // Close-on-exec by nature. (Called directly: Debian 12's <sys/pidfd.h>
  // lacks C linkage for C++.) Without one, waits fall back to polling.
  state->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return Child(std::move(state));
}

// Runs to completion capturing stdout and stderr, or both merged into stdout, each kept up to
// output_limit bytes; a time-out kills the child (its group when it leads one) and sets timed_out.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  auto in_kind = options.in.kind();
  // A piped stdin would have no writer, as the caller never sees the Child.
  if (in_kind != Stream::Kind::Inherit && in_kind != Stream::Kind::Null && in_kind != Stream::Kind::Read)
    throw ValueError("run: stdin must be inherited, /dev/null or a file");
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = deadline_after(*options.timeout);

  Child child = spawn(argv, Options{
                                .env = options.env,
                                .cwd = options.cwd,
                                .new_session = options.new_session,
                                .in = options.in,
                                .out = Stream::pipe(),
                                .err = options.merge_stderr ? Stream::to_stdout() : Stream::pipe(),
                            });
  // run reaches into the State for the pipe descriptors and its waits.
  Child::State& state = *child.state_;
  RunResult result;
  struct Capture {
    int fd;
    // Copies of the descriptors; -1 marks a finished stream while the Fd stays open until the
    // Child goes. With merge_stderr the second starts at -1.
    std::string* text;
  } captures[2] = {{state.out.get(), &result.out}, {state.err.get(), &result.err}};

  // Reads what the pipe holds now, at most `budget` bytes.
  char buffer[65536];
  // Stops at EAGAIN (nothing more for now), at end of file or an error, or when `budget` is spent.
  // Bytes beyond output_limit are read but dropped and set truncated. Example: limit 100, 90 kept,
  // 30 read: 10 kept, 20 dropped.
  auto drain = [&](Capture& c, std::size_t budget) {
    while (c.fd >= 0 && budget > 0) {
      ssize_t n = ::read(c.fd, buffer, std::min(sizeof buffer, budget));
      if (n > 0) {
        budget -= n;
        std::size_t room = options.output_limit - std::min(options.output_limit, c.text->size());
        std::size_t keep = std::min<std::size_t>(n, room);
        c.text->append(buffer, keep);
        if (keep < static_cast<std::size_t>(n)) result.truncated = true;
      } else if (n == 0) {
        c.fd = -1;
      } else if (errno == EAGAIN) {
        return;
      } else if (errno != EINTR) {
        c.fd = -1;  // a broken pipe reads as its end
      }
    }
  };
  // After the child has ended the pipes hold at most their capacity of its
  // output; reading that much takes all of it, however busy a grandchild is.
  auto drain_rest = [&] {
    for (auto& c : captures) {
      if (c.fd < 0) continue;
      // F_GETPIPE_SZ fails on other descriptors; 1 MiB is then read at most.
      int capacity = ::fcntl(c.fd, F_GETPIPE_SZ);
      drain(c, capacity > 0 ? capacity : 1 << 20);
    }
  };

  auto pause = std::chrono::milliseconds(1);
  while (captures[0].fd >= 0 || captures[1].fd >= 0) {
    struct pollfd fds[3];
    nfds_t count = 0;
    for (auto& c : captures)
      if (c.fd >= 0) fds[count++] = {c.fd, POLLIN, 0};
    // With a pidfd, poll also wakes when the child ends; without one, the time-out grows 1, 2, 4
    // ... 50 ms so the child is still looked at.
    bool with_pidfd = state.pidfd.get() >= 0;
    if (with_pidfd) fds[count++] = {state.pidfd.get(), POLLIN, 0};
    int ms = -1;
    if (!with_pidfd) {
      ms = static_cast<int>(pause.count());  // without a pidfd, look at the child now and then
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (deadline) {
      // A passed deadline leaves the loop; the wait below then returns empty and the child is
      // killed.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) break;
      ms = ms < 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : static_cast<int>(std::min<long long>(ms, left));
    }
    if (::poll(fds, count, ms) < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    // Each stream takes at most 16 buffers, 1 MiB, per round, so one busy stream cannot starve the
    // other or the deadline check.
    for (auto& c : captures) drain(c, sizeof buffer * 16);
    // Once the child has ended, all it wrote is in the pipes: take it and
    // stop, even if a grandchild keeps a pipe open.
    if (child.poll()) break;
  }

  // Both pipes may close before the child ends; this wait still keeps the deadline.
  std::optional<Status> status = state.wait_until(deadline);
  if (!status) {
    result.timed_out = true;
    state.stop_signal(SIGKILL);
    // Killed and reaped without limit; drain_rest then takes what the pipes still hold.
    status = state.wait_until(std::nullopt);
  }
  drain_rest();
  result.status = *status;
  return result;
}

namespace {

// SIGINT and SIGQUIT are ignored while at least one foreground child runs.
struct ForegroundWaits {
  // `depth` counts foreground waits across threads: the first saves the SIGINT and SIGQUIT actions
  // and the last restores them, so overlapping waits never restore early.
  std::mutex mutex;
  int depth = 0;
  struct sigaction saved_int {}, saved_quit {};
};
ForegroundWaits& foreground_waits() {
  static auto* waits = new ForegroundWaits;  // never destroyed: see orphans()
  return *waits;
}

class IgnoreInterrupts {
 public:
  IgnoreInterrupts() {
    auto& w = foreground_waits();
    std::lock_guard lock(w.mutex);
    if (w.depth++ == 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGINT, &ignore, &w.saved_int);
      ::sigaction(SIGQUIT, &ignore, &w.saved_quit);
    }
  }
  ~IgnoreInterrupts() {
    auto& w = foreground_waits();
    std::lock_guard lock(w.mutex);
    if (--w.depth == 0) {
      ::sigaction(SIGINT, &w.saved_int, nullptr);
      ::sigaction(SIGQUIT, &w.saved_quit, nullptr);
    }
  }
  IgnoreInterrupts(const IgnoreInterrupts&) = delete;
  IgnoreInterrupts& operator=(const IgnoreInterrupts&) = delete;
};

}  // namespace

// Interrupts are ignored before spawning, so a SIGINT sent to the whole foreground group ends the
// child, whose actions spawn resets to default, while this process keeps waiting; they are
// restored after the wait.
Status run_foreground(const std::vector<std::string>& argv, const Options& options) {
  IgnoreInterrupts ignore;
  Child child = spawn(argv, options);
  return child.wait();
}

}  // namespace zantrel::process
