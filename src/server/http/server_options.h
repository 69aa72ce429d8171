#pragma once
// The options of the HTTP server (server.h) and of its request pipeline:
// address, threads, limits, CORS, the Host check and the API document.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/client_identity.h"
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

// The members without a value of their own (zero or empty) are what the
// application sets from its settings: whoever builds a server states each
// of them (the application from its `server` section; tests and benches
// their own figures). Server refuses options where one is left out or
// makes no sense (check_options).
struct ServerOptions {
  // The address or name to bind.
  std::string host;
  int port = 0;  // 0: any free port (see Server::port)
  // Request threads: handlers run on them.
  int connection_threads = 0;
  // Event-loop threads.
  int io_threads = 2;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Connections at once, in total and from one client address.
  int max_connections = 0;
  int max_connections_per_client = 0;
  // The whole request head must arrive within this time.
  int head_timeout_sec = 0;
  // Body bytes may not be further apart than this.
  int body_idle_timeout_sec = 0;
  // An idle keep-alive connection is closed after this long (stop() ends
  // idle connections at once).
  int keep_alive_timeout_sec = 0;
  int keep_alive_max_count = 1000;
  // A client that takes no byte of an answer for this long is dropped.
  int write_timeout_sec = 0;
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_header_fields = 100;
  // Bodies of all requests in flight together.
  std::size_t body_budget_bytes = 0;
  // Unfinished request heads together (what their input buffers take).
  std::size_t head_budget_bytes = 32 * 1024 * 1024;

  // Fair shares of what clients hold. A client is an address, IPv6
  // addresses grouped by their first this many bits (client_identity.h;
  // 0 to 128).
  int ipv6_client_prefix = 0;
  // One client address holds at most this percentage of body_budget_bytes
  // (its bodies in flight and its answers that wait for it to read them)
  // and of head_budget_bytes: 1 to 100.
  int body_budget_per_client_percent = 0;
  // A body must arrive at this many bytes per second on average, measured
  // over windows of body_rate_window_sec after its first window (beyond:
  // 408 and close); 0 asks for no rate.
  std::size_t body_min_rate = 0;
  int body_rate_window_sec = 0;
  // Event streams (text/event-stream answers) at once, in total and from
  // one client address; a quiet stream sends a comment line this often, so
  // that a client that takes nothing meets the write time-out.
  int max_event_streams = 0;
  int max_event_streams_per_client = 0;
  int event_keep_alive_sec = 0;
  // A JSON body's parsed tree may take at most this many times the body's
  // size (Request::parse_json_body); it counts against the budget too.
  std::size_t json_cost_factor = 0;
  // The name servers the loops that fetch URLs ask (url_fetches.h; the
  // form of ZANTREL_URL_FETCH_NAME_SERVERS, net/name_lookups.h): "" for
  // those of /etc/resolv.conf.
  std::string fetch_name_servers;
  CorsOptions cors;
  HostCheckOptions host_check;
  // The document at /openapi.json and the pages /docs and /redoc.
  bool docs = true;
  ApiInfo api;
};

// Throws ValueError naming the first member of `options` that is left out
// or makes no sense: an empty host, a port outside 0..65535, a count, time,
// size or factor below 1 (body_min_rate may be 0), a percentage outside
// 1..100, an IPv6 prefix outside 0..128. Server's constructor calls it.
void check_options(const ServerOptions& options);

}  // namespace zantrel::web
