#pragma once
// The settings of the HTTP server (server.h) and of its request pipeline:
// address, threads, limits, CORS, the Host check and the API document.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/openapi.h"

namespace zantrel::web {

// Bodies above this many bytes answer 413 unless ServerOptions says
// otherwise: 100 MiB, room for a batch of large pictures.
inline constexpr std::size_t kDefaultMaxBodyBytes = 100u * 1024u * 1024u;

struct CorsOptions {
  bool enabled = true;
  // Allowed origins: an exact origin ("http://127.0.0.1:8000"), one with
  // any port ("http://localhost:*", also matching no port), or "*" for any
  // origin (then answered with "*", or with the request's own origin when
  // it carries a cookie).
  // Unset: default_allowed_origins of the bound host and port.
  std::optional<std::vector<std::string>> allow_origins;
  // Also allow an Origin that names this server as the client reached it
  // ("http://" + the Host header): pages served by the server itself.
  bool allow_same_origin = true;
  std::vector<std::string> allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  std::vector<std::string> expose_headers = {"Mcp-Session-Id"};
  int max_age = 600;
};

// The server's own origin and the loopback origins on any port:
// "http://HOST:PORT", "http(s)://localhost:*", "http(s)://127.0.0.1:*",
// "http(s)://[::1]:*".
std::vector<std::string> default_allowed_origins(std::string_view host, int port);

struct HostCheckOptions {
  // Refuse foreign Host names (421) while bound to a loopback address.
  bool enabled = true;
  // Names allowed besides localhost, 127.0.0.1, [::1] and the bound host.
  std::vector<std::string> extra_hosts;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8000;  // 0: any free port (see Server::port)
  int connection_threads = 64;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // An idle keep-alive connection is closed after this long (stop() ends
  // idle connections at once).
  int keep_alive_timeout_sec = 5;
  int keep_alive_max_count = 1000;
  int read_timeout_sec = 30;
  int write_timeout_sec = 10;
  CorsOptions cors;
  HostCheckOptions host_check;
  // The document at /openapi.json and the pages /docs and /redoc.
  bool docs = true;
  ApiInfo api;
};

}  // namespace zantrel::web
