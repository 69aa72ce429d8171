#pragma once
// The HTTP server of the route layer (cpp-httplib underneath; nothing else
// in the code base sees that library).
//
// Every request passes, from the outside in:
//   1. the failure guard: anything a handler throws that is not a fault
//      below answers 500 text/plain "Internal Server Error";
//   2. PrettyJSONMiddleware, the pretty-printing of JSON answers
//      (pretty_json.h);
//   3. the Host check (DNS rebinding): while bound to loopback, a Host
//      other than localhost, 127.0.0.1, [::1] or the bound host answers 421;
//   4. CORS (only for requests with an Origin): preflights are answered
//      here; a disallowed Origin gets no CORS headers, and its requests
//      with other methods than GET, HEAD and OPTIONS answer 403
//      {"detail": "Origin not allowed"};
//   5. the body limit: a body over max_body_bytes answers 413;
//   6. the route table (routes.h), then parameter validation (422), then
//      the handler; HttpError answers {"detail": ...}.
//
// Threads: connections are served by a pool of `connection_threads`
// threads of its own (apart from any recognition pool); a keep-alive
// connection or an open stream holds one thread. Handlers run on those
// threads and may block.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "server/http/openapi.h"
#include "server/http/routes.h"

namespace zantrel::web {

// Bodies above this many bytes answer 413 unless ServerOptions says
// otherwise: 100 MiB, room for a batch of large pictures.
inline constexpr std::size_t kDefaultMaxBodyBytes = 100u * 1024u * 1024u;

struct CorsOptions {
  bool enabled = true;
  // Allowed origins: an exact origin ("http://127.0.0.1:8000"), one with
  // any port ("http://localhost:*", also matching no port), or "*" for any
  // origin (then answered with "*", the original framework's behaviour).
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

// Binding failed (port taken, address not available, no permission).
class BindError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class Server {
 public:
  Server(RouteTable routes, ServerOptions options);
  ~Server();  // stops and joins
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. Throws BindError with the reason, e.g.
  // "could not bind to 127.0.0.1:8000: address already in use".
  void bind();
  // The bound port (after bind()).
  int port() const;
  // Binds if needed and serves on a thread of its own; returns at once.
  void start();
  // Binds if needed and serves on the calling thread until stop().
  void serve();
  // Stops: no new connections; idle keep-alive connections close at once;
  // open streams are told at once (StreamSink::wait wakes, open() and
  // write() turn false) and end as their producers return; requests in
  // progress finish. Waits for all of that and for the serving
  // thread started by start(). Safe from any thread but a handler's; safe
  // to call twice.
  void stop();
  bool stopping() const;

  const ServerOptions& options() const;

 private:
  std::unique_ptr<class ServerCore> core_;
};

}  // namespace zantrel::web
