#pragma once
// Health probes and the status of the configured server.
//
// A server of this system is recognised only by GET /api/health on its
// host and port answering a JSON object whose server_id is "zantrel-anpr";
// a pid, a pid file or a listening port alone never counts. Each probe is
// one request of its own, sent directly (no proxy of the environment; the
// address is one of this host's ports), with the time limit of its table
// row applied to the connection and to the wait for the answer. Every
// failure (refused, timed out, an error status, a body that is not JSON, a
// value that is not an object where a key is read) gives the probe's
// fallback; nothing is printed except the loading lines of _wait_for_health.
//
// Blocking calls on the caller's thread; no state is kept between calls.
#include <optional>
#include <string>

#include "common/json.h"
#include "service/processes.h"
#include "settings/defaults.h"

namespace zantrel::service {

inline constexpr const char* kServerId = "zantrel-anpr";

// The status of the server the default settings file describes.
struct ServerStatus {
  bool running = false;
  std::optional<Pid> pid;  // none unless running
  std::string host;
  int port = 0;
  std::string url;  // "http://" + host + ":" + port
};

// "http://{host}:{port}/api/health" (an IPv6 host in brackets)
std::string health_url(const std::string& host, long long port);

// One GET of the health address with `seconds` as its limit: the decoded
// answer (any JSON value), or none on any failure.
std::optional<Json> fetch_health(const std::string& host, long long port, double seconds);

// The decoded answer (any JSON value), or none. 3 s.
std::optional<Json> _query_health(long long port, const std::string& host = settings::defaults::server::host());
// server_id == "zantrel-anpr"; models_loaded is not looked at. 3 s.
bool _is_anpr_server(long long port, const std::string& host = settings::defaults::server::host());
// The answer's version, "unknown" when absent or on any failure. 5 s.
std::string _query_version(const std::string& host, long long port);
// Asks every 2 s (5 s per request) until models_loaded is true (true) or
// `timeout` seconds have passed (false). An answer without the models
// prints "    ... models loading (Ns)", N the whole seconds since the call.
bool _wait_for_health(const std::string& host, long long port, double timeout = 120);

// The configured server (default settings file and ANPR_ overrides): the
// process listening on its port, else the pid file's, counts as running
// when it is alive and the port answers as an ANPR server. A pid file that
// cannot be read or parsed is removed, and so is the pid file whenever the
// server is not found running. Settings errors reach the caller.
ServerStatus get_status();

// The version of the installed release: release::installed_version_of the
// release this program runs from (common/release.h).
std::string get_installed_version();

// The running configured server's version (get_status, then GET
// <url>/api/health with 5 s): "unknown" when its answer lacks one; none
// when it is not running or does not answer.
std::optional<std::string> get_running_version();

}  // namespace zantrel::service
