/*
 * Carries out the stops declared in the header. stop_server picks its target from the options, or,
 * when none is given, from the list of running servers, then the pid file, then the configured
 * port. Each successful path ends in _kill_pid_with_signal, given a still_listening recheck. The
 * pid file is removed after stopping the configured or all servers, but after a stop by pid or
 * port only when it names the stopped process.
 */
#include "service/server_stop.h"

#include <string>
#include <vector>

#include "common/console.h"
#include "settings/server_config.h"
#include "settings/settings.h"
#include "service/health.h"
#include "service/listeners.h"
#include "service/server_list.h"

namespace zantrel::service {
namespace {

std::string text(long long number) { return std::to_string(number); }

// The last check before a signal: `pid` still listens on `port`.
StillTarget still_listening(Pid pid, long long port) {
  // Evaluated at signal time, not now: if the port has been released (no listener) or taken by
  // another process, the optional differs from pid and the kill is skipped.
  return [pid, port] { return _find_pid_on_port(port) == pid; };
}

}  // namespace

bool stop_server(const StopOptions& options) {
  if (options.stop_all) return _stop_all_servers(options.force);
  if (options.target_port && *options.target_port != 0) return _stop_by_port(*options.target_port, options.force);
  if (options.target_pid && *options.target_pid != 0) return _stop_by_pid(*options.target_pid, options.force);

  // With two or more servers, only the first one marked ours is stopped. For example, servers on
  // 8000 and 8001 with neither marked give the hint and false. With one or none, the pid-file path
  // below decides.
  const std::vector<RunningServer> servers = find_all_servers();
  if (servers.size() > 1) {
    _print_server_table(servers);
    print_line("");
    const RunningServer* ours = nullptr;
    for (const RunningServer& server : servers)
      if (server.ours) {
        ours = &server;
        break;
      }
    if (!ours) {
      print_line("None marked as current config. Use --port, --pid, or --all.");
      return false;
    }
    print_line("Stopping current config server (PID " + text(ours->pid) + ", port " + text(ours->port) + ")...");
    _kill_pid_with_signal(ours->pid, options.force, still_listening(ours->pid, ours->port));
    remove_pid_file();
    print_line("Server stopped (PID: " + text(ours->pid) + ")");
    print_line("\nTip: use --all to stop all, or --port/--pid to target a specific one.");
    return true;
  }

  // A live pid from the pid file is stopped only if it listens on a port that answers as ANPR.
  // Otherwise the file is called stale. A dead pid falls through, and its file is removed just
  // below too.
  const std::optional<Pid> pid = _read_our_pid();
  if (pid && _is_process_alive(*pid)) {
    const std::optional<int> port = _port_for_pid(*pid);
    if (port && _is_anpr_server(*port)) {
      _kill_pid_with_signal(*pid, options.force, still_listening(*pid, *port));
      remove_pid_file();
      print_line("Server stopped (PID: " + text(*pid) + ", port " + text(*port) + ")");
      return true;
    }
    print_line("Stale pid-file (PID " + text(*pid) + " is not an ANPR server) \u2014 clearing it.");
  }
  remove_pid_file();

  // Last resort: whatever listens on the configured port, provided it answers as ANPR. The pid
  // file is already gone here, so nothing is removed after the kill.
  const settings::Settings configured = settings::parse_settings(settings::load_config());
  configured.server.require();
  const long long port = configured.server.port.get();
  const std::optional<Pid> listener = _find_pid_on_port(port);
  if (!listener) {
    print_line("Server is not running");
    return false;
  }
  if (!_is_anpr_server(port)) {
    print_line("Port " + text(port) + " is in use by another application (PID " + text(*listener) + ").");
    print_line("Refusing to kill a non-ANPR process.");
    print_line("(If you're sure, use: za-anpr server stop --pid " + text(*listener) + " --force)");
    return false;
  }
  _kill_pid_with_signal(*listener, options.force, still_listening(*listener, port));
  print_line("Server stopped (PID: " + text(*listener) + ", found on port " + text(port) + ")");
  return true;
}

bool _stop_all_servers(bool force) {
  const std::vector<RunningServer> servers = find_all_servers();
  // Returns before touching the pid file, so an empty list leaves it in place.
  if (servers.empty()) {
    print_line("No ANPR servers running.");
    return false;
  }
  print_line("Stopping " + text(static_cast<long long>(servers.size())) + " server(s)...");
  for (const RunningServer& server : servers) {
    _kill_pid_with_signal(server.pid, force, still_listening(server.pid, server.port));
    print_line("  Stopped PID " + text(server.pid) + " (port " + text(server.port) + ")");
  }
  // Removed once after every listed server was signalled, whichever of them the file named.
  remove_pid_file();
  print_line("All " + text(static_cast<long long>(servers.size())) + " server(s) stopped.");
  return true;
}

bool _stop_by_pid(Pid pid, bool force) {
  if (!_is_process_alive(pid)) {
    print_line("No process found with PID " + text(pid) + ".");
    return false;
  }
  const std::optional<int> port = _port_for_pid(pid);
  // With no port found there is nothing to recheck, so a default-constructed StillTarget goes to
  // the kill instead of still_listening.
  const bool anpr = port && _is_anpr_server(*port);
  if (!anpr) {
    if (!force) {
      print_line("PID " + text(pid) + " is not an ANPR server \u2014 refusing to kill.");
      print_line("(Use --force to override, but double-check the PID first:");
      print_line("   ps -p " + text(pid) + " -o pid,user,command )");
      return false;
    }
    print_line("\u26a0\ufe0f  PID " + text(pid) + " is not a known ANPR server, killing anyway (--force).");
  }
  _kill_pid_with_signal(pid, force, port ? still_listening(pid, *port) : StillTarget{});
  // Stopping an unrelated server keeps the configured server's pid file; it is cleared only when
  // it holds exactly this pid.
  if (_read_our_pid() == pid) remove_pid_file();
  print_line("Server stopped (PID: " + text(pid) + (port ? ", port " + text(*port) : std::string()) + ")");
  return true;
}

bool _stop_by_port(long long port, bool force) {
  const std::optional<Pid> pid = _find_pid_on_port(port);
  if (!pid) {
    print_line("No server found on port " + text(port) + ".");
    return false;
  }
  // Unlike _stop_by_pid, force does not override a listener that fails the ANPR probe here.
  if (!_is_anpr_server(port)) {
    print_line("No ANPR server found on port " + text(port) + ".");
    print_line("(Port " + text(port) + " is in use by another application \u2014 refusing to kill PID " + text(*pid) +
               ")");
    return false;
  }
  _kill_pid_with_signal(*pid, force, still_listening(*pid, port));
  if (_read_our_pid() == pid) remove_pid_file();
  print_line("Server stopped (PID: " + text(*pid) + ", port " + text(port) + ")");
  return true;
}

}  // namespace zantrel::service
