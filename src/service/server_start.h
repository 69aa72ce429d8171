#pragma once
// Starting the REST server: in the foreground in this process, or in the
// background as a detached za-anpr-server that outlives its launcher; and
// the restart, which stops the configured server and starts a background
// one.
//
// A background server is `za-anpr-server --host H --port P [--config F]`
// of the installed release (release::server_program, common/release.h), in
// a session of its own, its standard output and error appended to
// logs/server.log in the configuration directory, only its standard streams
// inherited. Its pid goes to the pid file. The launcher waits until the server's health
// answer reports its models loaded, printing "  Loading models" and a dot
// per unsuccessful round, then " done!".
//
// Messages go to standard output, one line each. Blocking calls on the
// caller's thread; two starts at once are not serialised.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "settings/server_config.h"
#include "service/processes.h"

namespace zantrel::service {

// Options of start_server; a host that is empty or a port or thread count
// of 0 counts as not given. config_path: a settings file (none or empty:
// the default one), passed to a background server as given.
struct StartOptions {
  std::optional<std::string> host{};
  std::optional<long long> port{};
  bool daemon = false;
  std::optional<long long> threads{};
  std::optional<std::string> config_path{};
};

// Loads the settings (config_path or the default file), lays the given
// options over its `server` section (a port or thread count out of range is
// warned about and replaced by its default, settings::hold_to_ranges) and,
// unless the configured server
// already runs ("Server already running (PID: {pid})", "URL:
// http://{host}:{port}", false), starts in the background (daemon) or in
// the foreground. The result is that of the start. Settings errors and
// failures to spawn reach the caller.
bool start_server(const StartOptions& options = {});

// How a start ended, for callers that treat a server that already runs apart
// from a start that failed (the command line: the server asked for is
// running, so its start is no failure).
enum class StartOutcome {
  started,          // the start's result was true
  already_running,  // the configured server runs; the two lines were printed
  failed,           // the start's result was false
};

// start_server, telling the three endings apart: the same steps, messages
// and errors.
StartOutcome start_server_outcome(const StartOptions& options = {});

// The banner, then the application of create_app(config) served on
// host:port in this process until SIGINT or SIGTERM; true once it stopped.
// Sets _ANPR_SERVER_CONFIG to the settings as saved with every secret
// masked (settings::masked_settings) and ZANTREL_ANPR_STARTED_BY to
// "sdk-cli" unless set. The variable only tells what the server runs with:
// the server gets `config` itself, secrets included, and every child the
// process starts inherits the environment, so no secret goes there.
// Start-up and bind failures reach the caller.
bool _start_foreground(const std::string& host, long long port, settings::ServerConfig config);

// The full background start: spawn, pid file, the start-up wait (up to
// 120 s) and its messages. False when the server died during start-up,
// when it logged that its models failed to load (the wait ends at once,
// showing that log line and the lines the server wrote on standard error
// since its spawn, the cause among them; the server runs on and its pid
// file stays), or when another process holds the port ("Port {port} is in
// use by another application (PID {pid})."; the pid file never names that
// process); true when ready, and when the wait ran out while it still runs.
bool _start_daemon(const std::string& host, long long port,
                   const std::optional<std::string>& config_path = std::nullopt);

// The spawn alone, silent and without a pid file: the server's pid when it
// is still alive 2 s later, else none. It is left to itself either way.
std::optional<Pid> _start_daemon_raw(const std::string& host, long long port,
                                     const std::optional<std::string>& config_path = std::nullopt);

// This process's environment plus ZANTREL_ANPR_STARTED_BY=sdk-cli when
// that is not set.
std::map<std::string, std::string> _launcher_env();

// Options of restart_server (it always starts in the background).
struct RestartOptions {
  std::optional<std::string> host{};
  std::optional<long long> port{};
  std::optional<long long> threads{};
  std::optional<std::string> config_path{};
};

// stop_server() (its result not looked at), a pause of 1 s, then
// start_server with daemon and these options; its result.
bool restart_server(const RestartOptions& options = {});

// logs/server.log in the configuration directory.
std::filesystem::path server_log_file();

// The argument vector of a background server.
std::vector<std::string> server_command(const std::string& host, long long port,
                                        const std::optional<std::string>& config_path);

}  // namespace zantrel::service
