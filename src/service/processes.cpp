/*
 * Keeps the server's pid file, tests whether processes live, walks parent chains and terminates
 * processes. On POSIX, termination goes through posix_schedule: Held pins the target with a pidfd
 * when pidfd_open succeeds, else with the bare pid, then still_target is asked, the first signal
 * is sent, liveness is polled up to ten times, and SIGKILL may follow. On Windows, taskkill runs
 * through the platform instead. Liveness and parent lookups read /proc/<pid>/stat, with ps as the
 * macOS fallback for parents and tasklist on Windows. Liveness, parent and termination functions
 * refuse pids outside valid_pid before any system call.
 */
#include "service/processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text_format.h"
#include "common/user_folders.h"
#include "service/platform.h"

namespace zantrel::service {

namespace fs = std::filesystem;

namespace {

// The fields of /proc/<pid>/stat after the command name: state, ppid, ...
std::optional<std::string> proc_stat_tail(Pid pid) {
  std::string text;
  try {
    // Any exception while reading, such as a missing process or no /proc, gives none.
    text = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The command name sits in parentheses and may itself hold ") ".
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  return text.substr(close + 2);
}

bool is_zombie(Pid pid) {
  const auto tail = proc_stat_tail(pid);
  // A zombie is a tail starting with 'Z'; an unreadable stat file counts as no zombie.
  return tail && !tail->empty() && (*tail)[0] == 'Z';
}

// A process held by a pidfd where the kernel offers one (Linux 5.3 and
// later), else by its bare pid.
class Held {
 public:
  explicit Held(Pid pid) : pid_(pid) {
    // Only ESRCH marks the process as already gone. Any other failure leaves fd_ at -1, and
    // signals and checks then fall back to the bare pid.
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    gone_ = fd_ < 0 && errno == ESRCH;
  }
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  bool gone_at_start() const { return gone_; }

  bool send(int sig) {
    // Through the pidfd, a signal can only reach the process opened in the constructor, even if
    // its pid has since been reused.
    if (fd_ >= 0) return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
    return ::kill(static_cast<pid_t>(pid_), sig) == 0;
  }

  bool alive() {
    // Our own ended children are collected, so they do not linger as zombies.
    process::reap_detached();
    if (fd_ < 0) return _is_process_alive(pid_);
    // The descriptor turns readable once the process has ended.
    struct pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes this a non-blocking look: 0 ready descriptors means still running, and
    // a poll error falls back to the pid-based check.
    const int r = ::poll(&p, 1, 0);
    if (r < 0) return _is_process_alive(pid_);
    return r == 0;
  }

 private:
  Pid pid_;
  int fd_ = -1;
  bool gone_ = false;
};

// Returns false only when nothing was sent: an invalid or already gone pid, still_target answering
// false, or a refused first signal. Otherwise it returns true, even if the process outlived every
// check. With interval 0.3 there are ten checks and ten sleeps, about 3 s, before the optional
// SIGKILL.
bool posix_schedule(Pid pid, int first_signal, double interval, bool kill_last, const StillTarget& still_target) {
  if (!valid_pid(pid)) return false;
  // The process is pinned before still_target runs, so every later signal reaches the process that
  // was checked.
  Held target(pid);
  if (target.gone_at_start()) return false;
  if (still_target && !still_target()) return false;
  if (!target.send(first_signal)) return false;
  for (int check = 0; check < 10; ++check) {
    if (!target.alive()) return true;
    platform().sleep(interval);
  }
  // The outcome of this final SIGKILL is ignored.
  if (kill_last) target.send(SIGKILL);
  return true;
}

bool taskkill(Pid pid, bool forced) {
  std::vector<std::string> argv{"taskkill"};
  if (forced) argv.push_back("/F");
  argv.push_back("/PID");
  argv.push_back(std::to_string(pid));
  // True means taskkill started and did not time out; its exit status is not examined.
  return try_run(argv).has_value();
}

}  // namespace

bool valid_pid(Pid pid) { return pid >= 1 && pid <= std::numeric_limits<pid_t>::max(); }

fs::path get_pid_file() { return user_folders::pid_file(); }

std::optional<Pid> _read_our_pid() {
  const fs::path path = get_pid_file();
  std::error_code ec;
  // A missing file, or an error while checking for it, gives none without a read.
  if (!fs::exists(path, ec)) return std::nullopt;
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto value = parse_int(text);
  if (!value || !valid_pid(*value)) return std::nullopt;
  return *value;
}

bool _is_process_alive(Pid pid) {
  if (!valid_pid(pid)) return false;
  if (on_windows()) {
    const std::string id = std::to_string(pid);
    // This calls run_program directly rather than try_run, so a tasklist that cannot start throws
    // OsError. Liveness is whether the decimal pid appears in the output.
    const process::RunResult r = platform().run_program({"tasklist", "/FI", "PID eq " + id});
    return r.out.find(id) != std::string::npos;
  }
  process::reap_detached();
  // kill with signal 0 sends nothing and only tests whether the process exists and may be
  // signalled.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  return !is_zombie(pid);
}

void write_pid_file(Pid pid) {
  // Written atomically, with sync off and no explicit file mode.
  write_file_atomically(get_pid_file(), std::to_string(pid), WriteOptions{.mode = std::nullopt, .sync = false});
}

void remove_pid_file() { fs::remove(get_pid_file()); }

std::optional<Pid> parent_of(Pid pid) {
  if (!valid_pid(pid) || on_windows()) return std::nullopt;
  if (const auto tail = proc_stat_tail(pid)) {
    // "<state> <ppid> ..."
    const auto space = tail->find(' ');
    if (space == std::string::npos) return std::nullopt;
    const auto end = tail->find(' ', space + 1);
    // For a tail of "S 1234 ...", this parses the text between the first two spaces, giving 1234.
    return parse_int(tail->substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1));
  }
  // Without a readable /proc entry, only macOS asks ps; other systems give none.
  if (!on_macos()) return std::nullopt;
  const auto r = try_run({"ps", "-o", "ppid=", "-p", std::to_string(pid)});
  if (!r || !r->status.success()) return std::nullopt;
  return parse_int(r->out);
}

bool is_same_or_descendant(Pid pid, Pid ancestor) {
  if (!valid_pid(pid) || !valid_pid(ancestor)) return false;
  Pid current = pid;
  // A chain of parents ends at the first process (pid 1) or earlier.
  for (int step = 0; step < 4096; ++step) {
    if (current == ancestor) return true;
    const auto parent = parent_of(current);
    if (!parent || !valid_pid(*parent) || *parent == current) return false;
    current = *parent;
  }
  return false;
}

bool _kill_pid(std::optional<Pid> pid, const StillTarget& still_target) {
  if (!pid || !valid_pid(*pid)) return false;
  if (on_windows()) {
    if (still_target && !still_target()) return false;
    return taskkill(*pid, true);
  }
  // SIGTERM, then ten checks 0.3 s apart, then SIGKILL.
  return posix_schedule(*pid, SIGTERM, 0.3, true, still_target);
}

bool _kill_pid_with_signal(Pid pid, bool force, const StillTarget& still_target) {
  if (!valid_pid(pid)) return false;
  // With force, SIGKILL is sent first and no final SIGKILL follows; otherwise SIGTERM, then ten
  // checks 0.5 s apart, then SIGKILL.
  if (!on_windows()) return posix_schedule(pid, force ? SIGKILL : SIGTERM, 0.5, !force, still_target);
  if (still_target && !still_target()) return false;
  if (force) return taskkill(pid, true);
  // A graceful taskkill that cannot start returns false, and no forced kill follows.
  if (!taskkill(pid, false)) return false;
  try {
    for (int check = 0; check < 10; ++check) {
      if (!_is_process_alive(pid)) return true;
      platform().sleep(0.5);
    }
  } catch (const OsError&) {
    return true;  // tasklist missing: the schedule ends without its last step
  }
  // Still alive after ten checks, about 5 s: a forced taskkill runs, and its outcome does not
  // change the true result.
  taskkill(pid, true);
  return true;
}

}  // namespace zantrel::service
