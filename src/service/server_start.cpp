#include "service/server_start.h"

#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <vector>

#include "common/console.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/module.h"
#include "common/ready_wait.h"
#include "common/release.h"
#include "common/user_folders.h"
#include "server/app/foreground_entry.h"
#include "settings/secrets.h"
#include "service/health.h"
#include "service/launch.h"
#include "service/listeners.h"
#include "service/platform.h"
#include "service/server_stop.h"
#include "settings/settings.h"
#include "settings/writes.h"

namespace zantrel::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRule = "============================================================";
constexpr const char* kStartedBy = "ZANTREL_ANPR_STARTED_BY";

void set_environment(const char* name, const std::string& value, bool replace) {
  if (!replace && std::getenv(name)) return;
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }
bool given(const std::optional<long long>& number) { return number && *number != 0; }

// A spawned server is gone once it has exited (asked without waiting), or
// when its pid no longer names a live process.
bool alive(LaunchedServer& server) { return !server.exited() && _is_process_alive(server.pid()); }

void prepare_log_folder() {
  fs::create_directories(user_folders::settings());
  fs::create_directory(user_folders::logs());
}

// What a background server writes to its log from the moment it is spawned
// (the log is appended to, so earlier servers' lines are never read): the
// line in which it reports that its models failed to load, and the lines
// it wrote that are neither its own timestamped log lines nor progress
// lines (what it said on standard error: the cause of a failed model load).
// Reads at most 1 MiB per look and keeps at most the last 10 such lines,
// each cut to 500 bytes.
class LogWatch {
 public:
  explicit LogWatch(fs::path file) : file_(std::move(file)) {
    std::error_code ec;
    const auto size = fs::file_size(file_, ec);
    offset_ = ec ? 0 : size;
  }

  // The lines to show (the diagnostics, then the failure line) once the
  // server has reported that its models failed to load; none before.
  std::optional<std::vector<std::string>> model_failure() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk(kReadBytes, '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<std::size_t>(in.gcount()));
    offset_ += chunk.size();
    std::size_t start = 0;
    for (std::size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1) {
      partial_.append(chunk, start, end - start);
      std::string line = std::move(partial_);
      partial_.clear();
      if (auto failure = take(std::move(line))) return failure;
    }
    if (partial_.size() < kLineBytes) partial_.append(chunk, start, kLineBytes - partial_.size());
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kReadBytes = 1 << 20;
  static constexpr std::size_t kLineBytes = 500;
  static constexpr std::size_t kKeptLines = 10;

  std::optional<std::vector<std::string>> take(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.find('\r') != std::string::npos) return std::nullopt;  // a progress line
    if (line.size() > kLineBytes) line.resize(kLineBytes);
    if (line.front() == '[') {
      if (line.find("] [x] Failed to load models: ") == std::string::npos) return std::nullopt;
      std::vector<std::string> shown(said_.begin(), said_.end());
      shown.push_back(std::move(line));
      return shown;
    }
    said_.push_back(std::move(line));
    if (said_.size() > kKeptLines) said_.pop_front();
    return std::nullopt;
  }

  fs::path file_;
  std::uintmax_t offset_ = 0;
  std::string partial_;
  std::deque<std::string> said_;
};

std::unique_ptr<LaunchedServer> spawn_server(const std::string& host, long long port,
                                             const std::optional<std::string>& config_path) {
  std::vector<std::string> argv = server_command(host, port, config_path);
  prepare_log_folder();
  return launch_detached(argv, _launcher_env(), server_log_file());
}

}  // namespace

fs::path server_log_file() { return user_folders::server_log(); }

std::vector<std::string> server_command(const std::string& host, long long port,
                                        const std::optional<std::string>& config_path) {
  std::vector<std::string> argv{release::server_program().string(), "--host", host, "--port", std::to_string(port)};
  if (given(config_path)) {
    argv.push_back("--config");
    argv.push_back(*config_path);
  }
  return argv;
}

std::map<std::string, std::string> _launcher_env() {
  std::map<std::string, std::string> env = process_environment();
  env.try_emplace(kStartedBy, "sdk-cli");
  return env;
}

bool start_server(const StartOptions& options) { return start_server_outcome(options) == StartOutcome::started; }

StartOutcome start_server_outcome(const StartOptions& options) {
  settings::ServerConfig config = settings::load_config(
      given(options.config_path) ? std::optional<fs::path>(*options.config_path) : std::nullopt);
  settings::StartSettings chosen;
  if (given(options.host)) chosen.host = *options.host;
  if (given(options.port)) chosen.port = *options.port;
  if (given(options.threads)) chosen.threads = *options.threads;
  settings::set_start_options(config, chosen);
  // Options out of range are warned about and replaced, as settings are.
  settings::hold_to_ranges(config.tree(), "");
  const settings::Settings configured = settings::parse_settings(config);
  const std::string host = configured.server.host.get();
  const long long port = configured.server.port.get();

  const ServerStatus status = get_status();
  if (status.running) {
    print_line("Server already running (PID: " + std::to_string(status.pid.value_or(0)) + ")");
    print_line("URL: http://" + host + ":" + std::to_string(port));
    return StartOutcome::already_running;
  }
  const bool started = options.daemon ? _start_daemon(host, port, options.config_path)
                                      : _start_foreground(host, port, std::move(config));
  return started ? StartOutcome::started : StartOutcome::failed;
}

bool _start_foreground(const std::string& host, long long port, settings::ServerConfig config) {
  if (port < 1 || port > 65535) throw ValueError("invalid port: " + std::to_string(port));
  server::ForegroundEntry serve = nullptr;
  try {
    serve = reinterpret_cast<server::ForegroundEntry>(
        module_symbol(reinterpret_cast<const void*>(&_start_foreground), ZANTREL_WEBAPP_FILE, server::kForegroundEntry));
  } catch (const RuntimeError& e) {
    print_line(std::string("Error: the server application is not installed (") + e.what() +
               "); reinstall it with: za-anpr-pkg install --force-reinstall zantrel-anpr");
    return false;
  }
  const std::string address = "http://" + host + ":" + std::to_string(port);
  const settings::Settings configured = settings::parse_settings(config);
  configured.server.require();
  const settings::Value<int>& threads = configured.server.threads;
  print_line(kRule);
  print_line("  Zantrel ANPR Server");
  print_line(kRule);
  print_line("  Dashboard: " + address);
  print_line("  API Docs:  " + address + "/docs");
  print_line("  Threads:   " + (threads.ok() ? std::to_string(threads.get()) : std::string("None")));
  print_line(kRule);
  print_line("  Press Ctrl+C to stop\n");

  set_environment("_ANPR_SERVER_CONFIG", dump_compact(settings::masked_settings(config.file_tree())), true);
  set_environment(kStartedBy, "sdk-cli", false);

  serve(&config, host.c_str(), static_cast<int>(port));
  return true;
}

std::optional<Pid> _start_daemon_raw(const std::string& host, long long port,
                                     const std::optional<std::string>& config_path) {
  auto launched = spawn_server(host, port, config_path);
  platform().sleep(2);
  if (!alive(*launched)) return std::nullopt;
  return launched->pid();
}

bool _start_daemon(const std::string& host, long long port, const std::optional<std::string>& config_path) {
  const Platform& p = platform();
  LogWatch watch(server_log_file());
  auto launched = spawn_server(host, port, config_path);
  const Pid pid = launched->pid();
  const std::string log = server_log_file().string();
  write_pid_file(pid);

  p.sleep(2);
  if (!alive(*launched)) {
    remove_pid_file();
    print_line("Error: Server failed to start. Check logs:");
    print_line("  " + log);
    return false;
  }
  print_line("Starting server (PID: " + std::to_string(pid) + ")...");
  print_raw("  Loading models");

  // A server whose models failed to load will not get them by waiting:
  // show what it logged and stop waiting. It runs on (its models can be
  // changed while it runs); only the start failed.
  auto models_failed = [&] {
    const auto failure = watch.model_failure();
    if (!failure) return false;
    print_line("\nError: the server could not load its models. From its log:");
    for (const auto& line : *failure) print_line("  " + line);
    print_line("  The server runs on without models; stop it with: za-anpr server stop");
    print_line("  Logs:  " + log);
    return true;
  };

  std::optional<Json> ready;
  const ReadyWaitEnd end = wait_until_ready({
      .deadline = p.now() + 120,
      .probe =
          [&] {
            auto info = fetch_health(host, port, 3);
            if (!info || !info->is_object() || !is_true(*info, "models_loaded")) return false;
            ready = std::move(info);
            return true;
          },
      .exited = [&] { return !alive(*launched); },
      .stop = models_failed,
      .waiting = [] { print_raw("."); },
      // The 2 s between rounds in four steps, each followed by a look at the log.
      .pause = 2,
      .pause_steps = 4,
      .now = p.now,
      .sleep = p.sleep,
  });
  if (end == ReadyWaitEnd::exited) {
    print_line("\nError: Server process died during startup. Check logs:");
    print_line("  " + log);
    remove_pid_file();
    return false;
  }
  if (end == ReadyWaitEnd::stopped) return false;
  if (!ready) {
    print_line("\n  Timeout waiting for models (server may still be loading).");
    print_line("  Check: za-anpr server status");
    print_line("  Logs:  " + log);
    return true;
  }

  // The process that answered must be ours: the spawned server or one it
  // started. Anything else on the port is another application's, and the
  // pid file never names it.
  if (const auto listener = _find_pid_on_port(port); listener && *listener != pid) {
    if (!is_same_or_descendant(*listener, pid)) {
      print_line("");
      print_line("Port " + std::to_string(port) + " is in use by another application (PID " +
                 std::to_string(*listener) + ").");
      remove_pid_file();
      return false;
    }
    write_pid_file(*listener);
  }

  const bool mmc = ready->contains("mmc_available") ? is_true(*ready, "mmc_available")
                                                     : is_true(*ready, "mmc_enabled");
  print_line(std::string(" done!") + (mmc ? " \u00b7 MMC On" : ""));
  const std::string address = "http://" + host + ":" + std::to_string(port);
  print_line("  Dashboard: " + address);
  print_line("  API Docs:  " + address + "/docs");
  print_line("  Logs:      " + log);
  return true;
}

bool restart_server(const RestartOptions& options) {
  stop_server();
  platform().sleep(1);
  return start_server({.host = options.host,
                       .port = options.port,
                       .daemon = true,
                       .threads = options.threads,
                       .config_path = options.config_path});
}

}  // namespace zantrel::service
