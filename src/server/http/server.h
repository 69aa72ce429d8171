#pragma once
// The HTTP server of the route layer (Boost.Beast's parser on Boost.Asio
// underneath; nothing else in the code base sees those libraries).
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
// Threads: a small event loop (io_threads) accepts, reads heads and bodies,
// enforces the limits and time-outs, and writes streams pulled by it
// (Response::pull_stream); idle, slow and streaming connections cost a
// socket and a few KiB, no thread. A request whose body has arrived runs on
// a pool of `connection_threads` request threads (apart from any
// recognition pool): handlers may block there. Its answer is written from
// that thread when the socket takes it at once, else by the loop. A
// StreamProducer runs on the request thread until it returns.
//
// Limits (ServerOptions): connections in total and per client address
// (beyond the address's: a 503 and close at accept; when all are taken, a
// new connection takes the place of an unfinished request head, at once of
// one stalled for half a second, else of the connection kept alive between
// requests idle longest (its client opens another), else of a connection
// of the address holding at least two more than its own, and is refused
// only when there is none, so that no connection running a request goes
// for another's; the total is held under the
// process's descriptor limit, and accept backs off while descriptors run
// out); a connection's slot is
// free once its last answer is whole; the whole head within
// head_timeout_sec, the next request's first byte within
// keep_alive_timeout_sec, body bytes never more than body_idle_timeout_sec
// apart; heads of at most max_head_bytes and max_header_fields lines (431
// and close); any malformed head, or a duplicate Host, Content-Length,
// Origin or Transfer-Encoding header, 400 and close (nothing after it is
// read); a declared Content-Length over max_body_bytes 413 before any body
// byte is read, and close; bodies in flight share body_budget_bytes, and
// unfinished heads head_budget_bytes, each charged for what has arrived
// before it is read, one client address holding at most
// body_budget_per_client_percent of either (its answers that wait for it
// to read them count with its bodies); at a full budget the client holding
// the most gives way (its slowest bodies answer 408, its slowest heads
// close) before one holding less is refused 503 with Retry-After, and close
// (shared_budget.h); a body slower than
// body_min_rate over a window of body_rate_window_sec (its first aside)
// answers 408 and closes. Event streams (text/event-stream answers pulled
// by the loop) have caps of their own, in total and per address (beyond:
// 503, or the oldest stream of the address holding the most ends); a quiet
// one sends a keep-alive comment every event_keep_alive_sec, and one whose
// client takes none of its bytes for write_timeout_sec is dropped.
//
// A client that half-closes after its request (HTTP/1.1) is answered; one
// that closed or reset its connection counts as gone (Request::presence).
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "server/http/routes.h"
#include "server/http/server_options.h"

namespace zantrel::web {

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
  // Binds if needed and serves on threads of its own (the event loop's
  // ServerOptions::io_threads and the request pool's connection_threads);
  // returns at once.
  void start();
  // Binds if needed and serves until stop(), the calling thread being one
  // of the event loop's threads.
  void serve();
  // Stops: no new connections; idle keep-alive connections, connections
  // still sending a head or body and pulled streams close at once; stream
  // producers are told at once (StreamSink::wait wakes, open() and write()
  // turn false) and end as they return; requests in progress finish. Waits for all of that and for the
  // threads started by start(). Safe from any thread but a handler's; safe
  // to call twice.
  void stop();
  bool stopping() const;

  const ServerOptions& options() const;

 private:
  std::unique_ptr<class ServerCore> core_;
};

}  // namespace zantrel::web
