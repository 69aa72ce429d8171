#include "service/upgrade.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <vector>

#include "common/ascii.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/process.h"
#include "common/release.h"
#include "common/unicode.h"
#include "common/version.h"
#include "service/health.h"
#include "service/listeners.h"
#include "service/platform.h"
#include "service/processes.h"
#include "service/server_start.h"
#include "settings/defaults.h"
#include "settings/server_config.h"
#include "settings/settings.h"

namespace zantrel::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRule = "============================================================";
constexpr const char* kPackage = "zantrel-anpr";
constexpr const char* kUnchanged = "  Old server unchanged \u2014 no downtime.";

std::string n(long long value) { return std::to_string(value); }

// "  <label>" padded so that every value begins after 22 characters.
std::string labelled(const std::string& label, const std::string& value) {
  std::string line = "  " + label;
  if (line.size() < 22) line.resize(22, ' ');
  return line + value;
}

// The accelerator variant of ONNX Runtime installed now, from the
// installer's listing ("<name> <version>" per line): onnxruntime-gpu before
// onnxruntime-directml. Any failure of the listing means none.
std::optional<std::string> accelerator_variant() {
  std::vector<std::string> runtimes;
  try {
    const process::RunResult listing = release::run_installer({"list"});
    if (!listing.status.success()) return std::nullopt;
    size_t start = 0;
    while (start < listing.out.size()) {
      size_t end = listing.out.find('\n', start);
      if (end == std::string::npos) end = listing.out.size();
      const auto words = unicode_split(std::string_view(listing.out).substr(start, end - start));
      if (!words.empty()) {
        std::string name = ascii_lower(words.front());
        if (name.starts_with("onnxruntime")) runtimes.push_back(std::move(name));
      }
      start = end + 1;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const char* variant : {"onnxruntime-gpu", "onnxruntime-directml"})
    for (const std::string& name : runtimes)
      if (name == variant) return name;
  return std::nullopt;
}

// The last `count` lines of `text` with white space removed at both ends.
std::vector<std::string> last_lines(const std::string& text, std::size_t count) {
  const std::string trimmed = unicode_strip(text);
  std::vector<std::string> lines;
  if (trimmed.empty()) return lines;
  size_t start = 0;
  for (;;) {
    const size_t end = trimmed.find_first_of("\r\n", start);
    lines.push_back(trimmed.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + (trimmed.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

// True while `pid` is a child of this process: a verification server it
// launched, not a later process that reused the pid.
bool our_child(Pid pid) { return parent_of(pid) == static_cast<Pid>(::getpid()); }

// ---------------------------------------------------------------- the verification server

// The signals that end an upgrade early. While a verification server runs,
// each first terminates that server, then goes on to the disposition in
// force before (the console's Ctrl-C message and exit, or the default).
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = static_cast<int>(std::size(kEndSignals));

enum State : int { kPassOn = 0, kLaunching = 1, kRunning = 2 };

// Read by the handler; written only while no handler of ours can run or
// through the atomics.
struct sigaction g_previous[kSignalCount];
std::atomic<int> g_state{kPassOn};
std::atomic<int> g_pidfd{-1};
std::atomic<pid_t> g_pid{0};
std::atomic<int> g_pending{0};  // a signal that came while the launch was under way

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

int signal_slot(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kEndSignals[i] == sig) return i;
  return -1;
}

// Hands `sig` on to the disposition in force before ours (async-signal-safe).
void pass_on(int sig, siginfo_t* info, void* context) {
  const int slot = signal_slot(sig);
  if (slot < 0) return;
  const struct sigaction& previous = g_previous[slot];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler == SIG_DFL) {
    // Delivered, with its default effect, as soon as this handler returns.
    ::sigaction(sig, &previous, nullptr);
    ::raise(sig);
    return;
  }
  previous.sa_handler(sig);
}

void on_end_signal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  switch (g_state.load()) {
    case kLaunching:
      g_pending.store(sig);
      break;
    case kRunning: {
      const int fd = g_pidfd.load();
      if (fd >= 0) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
      } else if (const pid_t pid = g_pid.load(); pid > 0) {
        ::kill(pid, SIGTERM);
      }
      pass_on(sig, info, context);
      break;
    }
    default:
      pass_on(sig, info, context);
  }
  errno = saved;
}

// The verification server of one upgrade, from its launch until it is
// terminated; see the header for the signals. Destruction terminates a
// server still running and puts the earlier signal handlers back.
class VerificationServer {
 public:
  VerificationServer() {
    struct sigaction ours{};
    ours.sa_sigaction = on_end_signal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    for (int sig : kEndSignals) sigaddset(&ours.sa_mask, sig);
    g_state.store(kPassOn);
    g_pending.store(0);
    for (int i = 0; i < kSignalCount; ++i) {
      installed_[i] = false;
      if (::sigaction(kEndSignals[i], nullptr, &g_previous[i]) != 0) continue;
      // An ignored signal stays ignored: it ends nothing.
      if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN) continue;
      installed_[i] = ::sigaction(kEndSignals[i], &ours, nullptr) == 0;
    }
  }

  ~VerificationServer() {
    try {
      stop();
    } catch (...) {
    }
    restore();
  }

  VerificationServer(const VerificationServer&) = delete;
  VerificationServer& operator=(const VerificationServer&) = delete;

  // The raw background launch on host:port; its pid while it runs 2 s
  // after the launch, else none. An end signal that comes meanwhile is
  // held until the pid is known: the server is terminated, then the signal
  // goes on (none is returned should the process survive it).
  std::optional<Pid> launch(const std::string& host, long long port) {
    g_state.store(kLaunching);
    std::optional<Pid> launched;
    try {
      launched = _start_daemon_raw(host, port);
    } catch (...) {
      g_state.store(kPassOn);
      throw;
    }
    if (launched) {
      pid_ = launched;
      fd_ = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*launched), 0));
      if (fd_ >= 0 && !our_child(*launched)) {
        ::close(fd_);
        fd_ = -1;
      }
      g_pidfd.store(fd_);
      g_pid.store(static_cast<pid_t>(*launched));
      g_state.store(kRunning);
    } else {
      g_state.store(kPassOn);
    }
    if (const int sig = g_pending.exchange(0); sig != 0) {
      stop();
      restore();
      ::raise(sig);
      return std::nullopt;  // the earlier disposition let the process go on
    }
    return launched;
  }

  // Terminates the server (SIGTERM, then SIGKILL after about 3 s), as long
  // as it is still this process's child.
  void stop() {
    if (!pid_) return;
    const Pid pid = *pid_;
    _kill_pid(pid, [pid] { return our_child(pid); });
    g_state.store(kPassOn);
    g_pidfd.store(-1);
    g_pid.store(0);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pid_.reset();
  }

 private:
  void restore() {
    for (int i = 0; i < kSignalCount; ++i)
      if (installed_[i]) ::sigaction(kEndSignals[i], &g_previous[i], nullptr);
    for (bool& installed : installed_) installed = false;
    g_state.store(kPassOn);
  }

  std::optional<Pid> pid_;
  int fd_ = -1;
  bool installed_[kSignalCount] = {};
};

}  // namespace

bool upgrade_server(const std::optional<std::string>& host_option, std::optional<int> port_option,
                    const std::optional<std::string>& pip_args) {
  const std::string installed = get_installed_version();
  const ServerStatus status = get_status();
  const bool running = status.running && status.pid;
  const Pid old_pid = status.pid.value_or(0);
  const settings::Settings configured = settings::parse_settings(settings::load_config());
  configured.server.require();
  const std::string host = host_option && !host_option->empty()
                               ? *host_option
                               : configured.server.host.value_or(settings::defaults::server::host());
  const long long port = port_option && *port_option != 0
                             ? *port_option
                             : configured.server.port.value_or(settings::defaults::server::port());
  const long long temp_port = port + 1;

  print_line(kRule);
  print_line("  Zantrel ANPR Server \u2014 Seamless Upgrade");
  print_line(kRule);
  print_line(labelled("Installed version:", installed));
  if (running) {
    print_line(labelled("Running version:", get_running_version().value_or("None") + " (PID: " + n(old_pid) + ")"));
    print_line("  Old server stays live during upgrade");
  } else {
    print_line(labelled("Running version:", "(not running)"));
  }
  const std::optional<std::string> variant = accelerator_variant();
  if (variant) print_line(labelled("GPU backend:", *variant + " (will restore after upgrade)"));

  // 1: the package, while the old server keeps serving.
  print_line("\n[1/5] Upgrading package (old server still serving)...");
  const fs::path prefix = release::package_prefix();
  std::vector<std::string> args{"install", "--prefix", prefix.string(), "--upgrade", kPackage};
  if (pip_args)
    for (std::string& word : unicode_split(*pip_args)) args.push_back(std::move(word));
  const process::RunResult upgraded = release::run_installer(args);
  if (!upgraded.status.success()) {
    print_line(std::string("  ") + release::kInstallerName + " upgrade FAILED (exit code " +
               n(upgraded.status.returncode) + ")");
    for (const std::string& line : last_lines(upgraded.err, 5)) print_line("    " + line);
    print_line(kUnchanged);
    return false;
  }
  if (variant) {
    print_line("  Restoring GPU backend (" + *variant + ")...");
    release::run_installer({"uninstall", "onnxruntime", "-y"});
    if (release::run_installer({"install", "--force-reinstall", *variant}).status.success())
      print_line("  \u2705 " + *variant + " restored");
    else
      print_line("  \u26a0\ufe0f  Failed to restore " + *variant + ". Run: za-anpr gpu-setup cuda");
  }
  const std::string latest = release::current_version(prefix).value_or("unknown");
  if (latest == installed)
    print_line("  Already at latest version (" + latest + ")");
  else
    print_line("  Upgraded: " + installed + " -> " + latest);

  if (!running) {
    print_line("\n[2/5] Server was not running \u2014 skip seamless swap");
    print_line("[3/5] Skip");
    print_line("[4/5] Skip");
    print_line("[5/5] Package upgraded to " + latest);
    print_line("  Start with: za-anpr server start --daemon");
    print_line(kRule);
    return true;
  }

  // 2 and 3: the new release proves itself on port + 1.
  print_line("[2/5] Starting new server on temp port " + n(temp_port) + " (old still on " + n(port) + ")...");
  if (_find_pid_on_port(temp_port)) {
    print_line("  Port " + n(temp_port) + " is busy.");
    print_line(kUnchanged);
    return false;
  }
  {
    VerificationServer verification;
    const std::optional<Pid> temp_pid = verification.launch(host, temp_port);
    if (!temp_pid) {
      print_line("  Failed to start new server on temp port.");
      print_line(kUnchanged);
      return false;
    }
    print_line("[3/5] Waiting for new server to load models...");
    if (!_wait_for_health(host, temp_port, 120)) {
      print_line("  New server failed health check. Killing it.");
      verification.stop();
      print_line(kUnchanged);
      return false;
    }
    // Whatever answered must be the server launched here.
    if (const auto listener = _find_pid_on_port(temp_port); !listener || !is_same_or_descendant(*listener, *temp_pid)) {
      print_line("  New server is not the one answering on port " + n(temp_port) + ". Killing it.");
      verification.stop();
      print_line(kUnchanged);
      return false;
    }
    print_line("  New server healthy! (version: " + _query_version(host, temp_port) + ")");

    // 4: the swap.
    print_line("[4/5] Swapping: kill old (PID " + n(old_pid) + "), restart new on port " + n(port) + "...");
    verification.stop();
  }
  _kill_pid(old_pid, [old_pid, port] {
    const auto listener = _find_pid_on_port(port);
    return listener && is_same_or_descendant(*listener, old_pid);
  });
  remove_pid_file();
  for (int check = 0; check < 10; ++check) {
    if (!_is_process_alive(old_pid)) break;
    platform().sleep(0.3);
  }
  if (!_start_daemon(host, port)) {
    print_line("  CRITICAL: Failed to start on real port after swap!");
    print_line("  Try manually: za-anpr server start --daemon");
    return false;
  }

  // 5: the new release on the real port.
  print_line("[5/5] Verifying on port " + n(port) + "...");
  if (_wait_for_health(host, port, 120)) {
    const std::string live = _query_version(host, port);
    print_line("  Server live! Version: " + live);
    if (live == latest)
      print_line("  Upgrade verified \u2014 zero downtime!");
    else
      print_line("  Version mismatch (expected " + latest + ", got " + live + ")");
  } else {
    print_line("  Server not responding yet (may still be loading models).");
    print_line("  Check: za-anpr server status");
  }
  print_line(kRule);
  return true;
}

}  // namespace zantrel::service
