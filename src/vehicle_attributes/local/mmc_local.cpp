// The on-device client's construction, its llama-server child and the
// process-exit hooks.
#include "vehicle_attributes/local/mmc_local.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/process.h"
#include "common/ready_wait.h"
#include "common/text_format.h"
#include "net/http_client.h"
#include "vehicle_attributes/local/model_files.h"
#include "vehicle_attributes/local/server_bin.h"

namespace zantrel {
namespace {

using Seconds = std::chrono::duration<double>;

// Clients whose close() runs at normal process exit, each with the process
// that registered it. Never destroyed: the hook runs after static objects
// may have gone.
struct ExitHooks {
  std::mutex mutex;
  std::vector<std::pair<za_anpr_mmc_local*, pid_t>> clients;
  // The process that last registered a client. A forked process that
  // registered none skips the hook without touching the mutex (a thread of
  // the parent may have held it at the fork).
  std::atomic<pid_t> owner{0};
};

ExitHooks& exit_hooks() {
  static auto* hooks = new ExitHooks;
  return *hooks;
}

void run_exit_hooks() {
  auto& hooks = exit_hooks();
  const pid_t self = ::getpid();
  if (hooks.owner.load() != self) return;
  std::lock_guard lock(hooks.mutex);
  // Latest first, as exit hooks go.
  for (auto it = hooks.clients.rbegin(); it != hooks.clients.rend(); ++it) {
    if (it->second != self) continue;
    try {
      it->first->close();
    } catch (...) {
    }
  }
}

void register_exit_hook(za_anpr_mmc_local* client) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(run_exit_hooks); });
  auto& hooks = exit_hooks();
  std::lock_guard lock(hooks.mutex);
  hooks.clients.emplace_back(client, ::getpid());
  hooks.owner = ::getpid();
}

void unregister_exit_hook(za_anpr_mmc_local* client) {
  auto& hooks = exit_hooks();
  std::lock_guard lock(hooks.mutex);
  std::erase_if(hooks.clients, [client](const auto& entry) { return entry.first == client; });
}

// mmc_expand x 10 rounded half to even, as an integer.
int64_t expand10_of(double mmc_expand) {
  const double v = round_half_even(mmc_expand * 10.0, 0);
  if (!std::isfinite(v)) throw ValueError("mmc_expand must be a finite number");
  if (v < -9.2e18 || v > 9.2e18) throw ValueError("mmc_expand is beyond the integer range");
  return static_cast<int64_t>(v);
}

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// The owned child, behind the mutex that close() and the exit hook share.
struct za_anpr_mmc_local::ChildSlot {
  mutable std::mutex mutex;
  std::optional<process::Child> child;
  // The waits after SIGTERM and after SIGKILL (the options').
  Seconds term_wait{15.0};
  Seconds kill_wait{5.0};

  // Holds a child here only when the constructor failed after the start or
  // close() failed: it is stopped all the same (Child's own destructor then
  // kills and reaps whatever is left).
  ~ChildSlot() {
    if (!child) return;
    try {
      child->terminate_then_kill(term_wait, kill_wait);
    } catch (...) {
    }
  }
};

za_anpr_mmc_local::za_anpr_mmc_local(const Options& options) : _proc(std::make_unique<ChildSlot>()) {
  _proc->term_wait = Seconds(options.term_wait);
  _proc->kill_wait = Seconds(options.kill_wait);
  _owns = !options.server_url.has_value();
  _prompt = std::string(mmc_local::kPrompt);
  _expand10 = expand10_of(options.mmc_expand);
  _target_long = options.target_long;
  _max_tok = options.max_new_tokens;
  _jpeg_q = options.jpeg_quality;

  if (!_owns) {
    server_url = *options.server_url;
    while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
  } else {
    const std::string llm =
        given(options.model_path)
            ? *options.model_path
            : mmc_local::_resolve_file(std::string(mmc_local::kLlmFile), options.sha256_llm, options.hf_endpoint,
                                       options.allow_download);
    const std::string mmproj =
        given(options.mmproj_path)
            ? *options.mmproj_path
            : mmc_local::_resolve_file(std::string(mmc_local::kMmprojFile), options.sha256_mmproj,
                                       options.hf_endpoint, options.allow_download);
    port = options.port && *options.port != 0 ? *options.port : mmc_local::_free_port();
    server_url = "http://" + options.host + ":" + std::to_string(*port);
    const std::string program = mmc_local::_find_server_bin(options.server_bin);
    _spawn(program, llm, mmproj, options.n_gpu_layers, options.ctx, options.host, *port, options.startup_timeout);
  }
  register_exit_hook(this);
}

za_anpr_mmc_local::~za_anpr_mmc_local() {
  unregister_exit_hook(this);
  try {
    close();
  } catch (...) {
  }
}

void za_anpr_mmc_local::_spawn(const std::string& server_bin, const std::string& llm, const std::string& mmproj,
                               int64_t ngl, int64_t ctx, const std::string& host, int port, double timeout) {
  std::error_code ec;
  if (!std::filesystem::exists(server_bin, ec) && !mmc_local::which(server_bin))
    throw FileNotFoundError("llama-server not found: " + server_bin);
  const std::vector<std::string> argv = {
      server_bin, "-m",     llm,  "--mmproj", mmproj, "-ngl",       std::to_string(ngl), "-c",
      std::to_string(ctx), "--host", host, "--port", std::to_string(port), "--parallel", "1"};
  process::Child child = process::spawn(argv, {.new_session = true,
                                               .out = process::Stream::null(),
                                               .err = process::Stream::null()});
  {
    std::lock_guard lock(_proc->mutex);
    _proc->child.emplace(std::move(child));
  }
  _wait_ready(timeout);
}

void za_anpr_mmc_local::_wait_ready(double timeout) {
  // On the monotonic clock, so a change of the wall clock neither cuts the
  // wait short nor stretches it. NaN, 0 and negative limits probe nothing.
  const std::string url = server_url + "/health";
  std::optional<process::Status> early_exit;
  const ReadyWaitEnd end = wait_until_ready({
      .deadline = steady_seconds() + timeout,
      .probe =
          [&] {
            try {
              http::Request probe;
              probe.url = url;
              probe.connect_timeout = std::chrono::seconds(2);
              probe.read_timeout = std::chrono::seconds(2);
              return http::send(probe).status == 200;
            } catch (const http::Error&) {
              return false;  // refused, reset, timed out: not ready yet
            }
          },
      .exited =
          [&] {
            std::lock_guard lock(_proc->mutex);
            if (_proc->child) early_exit = _proc->child->poll();
            return early_exit.has_value();
          },
      .pause = 0.5,
  });
  if (end == ReadyWaitEnd::ready) return;
  if (early_exit)
    throw RuntimeError("llama-server exited early (code " + std::to_string(early_exit->returncode) + ")");
  close();
  throw TimeoutError("llama-server not ready within " + format_float(timeout) + "s");
}

void za_anpr_mmc_local::close() {
  std::lock_guard lock(_proc->mutex);
  std::optional<process::Child>& child = _proc->child;
  if (!child || !_owns || child->poll()) {
    child.reset();  // an ended child was reaped by poll(): nothing to signal
    return;
  }
  if (!child->terminate_then_kill(_proc->term_wait, _proc->kill_wait))
    throw TimeoutError("llama-server (pid " + std::to_string(child->pid()) + ") still running " +
                       format_float(_proc->kill_wait.count()) + "s after SIGKILL");
  child.reset();
}

std::optional<pid_t> za_anpr_mmc_local::_proc_pid() const {
  std::lock_guard lock(_proc->mutex);
  if (!_proc->child) return std::nullopt;
  return _proc->child->pid();
}

namespace mmc_local {

int _free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw OsError(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throw OsError(errno);
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw OsError(errno);
  return ntohs(address.sin_port);
}

}  // namespace mmc_local
}  // namespace zantrel
