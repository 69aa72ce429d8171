/*
 * Probes a server's health address and builds the service's status checks on that one request.
 * fetch_health sends a single GET with the same connect and read limit, and turns an error status
 * or any exception into none. The helpers pick keys out of the decoded object, each with its own
 * fallback, and _wait_for_health repeats the probe through wait_until_ready. get_status takes host
 * and port from the settings, chooses a pid from the port or the pid file, and counts it as
 * running only when the process is alive and the probe answers with the expected server_id.
 */
#include "service/health.h"

#include <chrono>
#include <exception>

#include "common/console.h"
#include "common/files.h"
#include "common/ready_wait.h"
#include "common/release.h"
#include "common/text_format.h"
#include "common/version.h"
#include "net/http_client.h"
#include "service/listeners.h"
#include "service/platform.h"
#include "settings/defaults.h"
#include "settings/server_config.h"
#include "settings/settings.h"

namespace zantrel::service {

namespace fs = std::filesystem;

std::optional<Json> fetch_health(const std::string& host, long long port, double seconds) {
  try {
    http::Request request;
    request.url = health_url(host, port);
    // Truncated to whole milliseconds: 3 s gives 3000 ms, and a limit under 1 ms gives 0.
    const auto limit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    request.connect_timeout = limit;
    request.read_timeout = limit;
    request.no_proxy = true;
    const http::Response response = http::send(request);
    // Any status below 400 has its body decoded; a body that is not JSON throws and is caught
    // below like a failed connection.
    if (response.status >= 400) return std::nullopt;
    return parse_json(response.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string health_url(const std::string& host, long long port) {
  // An IPv6 address goes in brackets, or the URL would not parse.
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/api/health";
}

std::optional<Json> _query_health(long long port, const std::string& host) { return fetch_health(host, port, 3); }

bool _is_anpr_server(long long port, const std::string& host) {
  const auto info = fetch_health(host, port, 3);
  if (!info || !info->is_object()) return false;
  const auto it = info->find("server_id");
  // Only a string value exactly equal to kServerId counts; a missing key or a value of another
  // type gives false.
  return it != info->end() && it->is_string() && it->get<std::string>() == kServerId;
}

std::string _query_version(const std::string& host, long long port) {
  const auto info = fetch_health(host, port, 5);
  if (!info || !info->is_object()) return "unknown";
  const auto it = info->find("version");
  if (it == info->end()) return "unknown";
  // Rendered with display, so a version that is not a string still comes back as text.
  return display(*it);
}

bool _wait_for_health(const std::string& host, long long port, double timeout) {
  const Platform& p = platform();
  const double deadline = p.now() + timeout;
  return wait_until_ready({.deadline = deadline,
                           .probe =
                               [&] {
                                 const auto info = fetch_health(host, port, 5);
                                 if (!info || !info->is_object()) return false;
                                 if (is_true(*info, "models_loaded")) return true;
                                 // Seconds since the call, measured on the same platform clock as
                                 // the deadline: with a timeout of 120 and 95 s left this gives
                                 // 25.
                                 const double elapsed = timeout - (deadline - p.now());
                                 print_line("    ... models loading (" + format_fixed(elapsed, 0) + "s)");
                                 return false;
                               },
                           .pause = 2,
                           .now = p.now,
                           .sleep = p.sleep}) == ReadyWaitEnd::ready;
}

ServerStatus get_status() {
  const settings::Settings configured = settings::parse_settings(settings::load_config());
  configured.server.require();
  ServerStatus status;
  status.host = configured.server.host.value_or(settings::defaults::server::host());
  status.port = static_cast<int>(configured.server.port.value_or(settings::defaults::server::port()));
  status.url = "http://" + status.host + ":" + std::to_string(status.port);

  std::optional<Pid> file_pid;
  const fs::path pid_file = get_pid_file();
  std::error_code ec;
  // The error_code overload turns a failing existence check into "no pid file" instead of an
  // exception.
  if (fs::exists(pid_file, ec)) {
    try {
      const auto value = parse_int(read_file(pid_file));
      if (value && valid_pid(*value)) file_pid = *value;
    } catch (const std::exception&) {
    }
    // An unreadable or invalid pid file is removed here, even when the pid on the port later
    // proves to be the running server.
    if (!file_pid) remove_pid_file();
  }

  const auto port_pid = _find_pid_on_port(status.port);
  // The process listening on the port takes precedence over the pid file's pid.
  const std::optional<Pid> candidate = port_pid ? port_pid : file_pid;
  // The HTTP probe comes last, so it is sent only after the liveness check passes.
  if (candidate && _is_process_alive(*candidate) && _is_anpr_server(status.port, status.host)) {
    status.running = true;
    status.pid = candidate;
    return status;
  }
  // Reached whenever no running server is confirmed, so even a valid pid file is removed.
  remove_pid_file();
  return status;
}

std::string get_installed_version() { return release::installed_version_of(release_root()); }

std::optional<std::string> get_running_version() {
  const ServerStatus status = get_status();
  if (!status.running) return std::nullopt;
  const auto info = fetch_health(status.host, status.port, 5);
  if (!info || !info->is_object()) return std::nullopt;
  const auto it = info->find("version");
  // A running server that answers without a version gives "unknown", not none.
  if (it == info->end()) return "unknown";
  return display(*it);
}

}  // namespace zantrel::service
