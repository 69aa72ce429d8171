#pragma once
// The MCP streamable-HTTP transport: a session manager that answers every
// HTTP request under the MCP mount for one MCP server (mcp_protocol.h).
//
//   auto manager = std::make_shared<McpSessionManager>(create_mcp_server());
//   routes.mount("/mcp", [](const web::Request& r) { return manager->handle_request(r); },
//                [](const web::Request& r) { return manager->work_cost(r); });
//   auto ctx = manager->run();   ctx->enter();   ... serve ...   ctx->exit();
//
// POST carries one JSON-RPC message. It needs an Accept header naming both
// application/json and text/event-stream (else 406) and the Content-Type
// application/json (else 415); a body that is not JSON answers 400 -32700,
// one that is not a JSON-RPC message 400 -32600. "initialize" without a
// session creates one: the answer carries its id in Mcp-Session-Id and the
// protocol version (the client's when supported, else the newest). Every
// other message names its session: none 400, an unknown or ended one 404;
// an MCP-Protocol-Version header naming an unsupported version 400.
// Notifications and responses answer 202 with no body; a request is
// answered with one "event: message" frame on text/event-stream.
//
// GET opens the session's stream for messages from the server (this server
// sends none): Accept must name text/event-stream (406), one stream per
// session (409). It ends when the client goes, the session ends (DELETE,
// eviction, the run context's exit) or the server stops. No thread waits
// for it and nothing polls it: the session's end wakes it (web::StreamWake),
// and otherwise the event loop pulls it only for its keep-alive comment.
//
// Sessions are bounded. One without a request for the idle expiry is ended
// (its next request answers 404); a session with an open stream does not
// expire (each keep-alive of the stream counts as a use). Sessions are
// counted per client (Request::client(): its address, IPv6 addresses
// grouped by prefix). An "initialize" that finds its client at
// `max_sessions_per_client`, or all sessions at `max_sessions`, first ends
// every expired session, of any client (as any "initialize" does when the
// last such sweep is 30 s old); then, in this order:
//  - a client still at its share ends its own least recently used session
//    that has been idle (no request, no open stream) for `evictable_after`;
//    with none such the answer is 503;
//  - still at the cap, a client holding k sessions ends the least recently
//    used session of the other client holding the most (of several holding
//    as many, the least recently used of all of theirs) when that client
//    holds at least k + 2, however recently used and whether or not its
//    stream is open (the stream ends at once). A client holding none thus
//    gets a session when another holds two or more, and a client's only
//    session is never ended for another's. When no client holds k + 2
//    (every client holds about as many as the asking one) the answer is
//    503.
// An ended session's next request answers 404 as an expired one's does.
// DELETE ends the session (200) and its stream. A request from an Origin the
// server does not allow answers 403 before any of this; other methods
// answer 405 with Allow. Error answers are JSON-RPC error objects with a
// null id.
//
// Lifecycle: requests are served between the run context's enter() and
// exit() (before and after: 503). exit() ends every session and wakes
// their streams at once; run() may be called once per manager.
//
// A call of a tool whose answer can be large takes its client's share of
// the request threads that make costly answers, by what it costs
// (work_cost()); small ones never wait behind it.
//
// Threads: handle_request runs on the connection threads, many at once; a
// request of a session runs in parallel with the others of the same
// session. A request's answer is complete before it is sent.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/http/request.h"
#include "server/http/response.h"
#include "server/mcp/mcp_protocol.h"
#include "settings/defaults.h"

namespace zantrel::server {

class McpSessionContext;

// Defaults: the settings' (server.mcp_session_expiry, mcp_max_sessions,
// mcp_max_sessions_per_client, mcp_session_evictable_after).
struct McpSessionLimits {
  std::chrono::seconds idle_expiry{settings::defaults::server::mcp_session_expiry()};
  std::size_t max_sessions = settings::defaults::server::mcp_max_sessions();
  // Sessions of one client (Request::client(): its address, IPv6 addresses
  // grouped by prefix).
  std::size_t max_sessions_per_client = settings::defaults::server::mcp_max_sessions_per_client();
  // A session idle this long (no request, no open stream) may be ended to
  // make room for a new one of the same client at its share.
  std::chrono::seconds evictable_after{settings::defaults::server::mcp_session_evictable_after()};
};

class McpSessionManager : public std::enable_shared_from_this<McpSessionManager> {
 public:
  // RuntimeError "no MCP server" for a null server.
  explicit McpSessionManager(std::shared_ptr<mcp::Server> server);
  ~McpSessionManager();
  McpSessionManager(const McpSessionManager&) = delete;
  McpSessionManager& operator=(const McpSessionManager&) = delete;

  // Answers one HTTP request (any path under the mount). Never throws for
  // a bad request; throws only what the route layer answers 500.
  web::Response handle_request(const web::Request& request);
  // What making the answer to `request` costs (the mount's
  // web::Mount::work_cost): for a POST that calls a tool whose answer can
  // be large, what the server tells of the call (mcp::Server::work_cost,
  // from the tool's name and the "limit" of its arguments), and for one
  // whose body is not a JSON object the costliest call's cost
  // (mcp::Server::most_work); 0 for any other request (not costly). Looks
  // for the method, the tool's name and that limit in the body without
  // taking it or making its tree (long strings are skipped, not read);
  // cheap enough for the event loop, whatever the body's size.
  std::size_t work_cost(const web::Request& request) const;
  // Whether that is more than 0.
  bool costly(const web::Request& request) const;

  // The run context. RuntimeError on a second call.
  std::shared_ptr<McpSessionContext> run();

  // Sessions alive now.
  std::size_t session_count() const;
  // Replaces the limits; sessions already open are measured by the new ones.
  void set_limits(McpSessionLimits limits);
  bool running() const { return running_.load(); }

 private:
  friend class McpSessionContext;
  struct Session;
  using SessionMap = std::unordered_map<std::string, std::shared_ptr<Session>>;

  void start();
  void stop();

  web::Response handle_post(const web::Request& request);
  web::Response handle_get(const web::Request& request);
  web::Response handle_delete(const web::Request& request);
  // The session a non-initialize request names, after the session and
  // protocol-version checks; otherwise fills `refusal` and returns null.
  std::shared_ptr<Session> session_for(const web::Request& request, web::Response& refusal);
  // A new session of `client`, or null at its share or the cap (after
  // ending expired sessions and evicting an idle one).
  std::shared_ptr<Session> create_session(const std::string& client);
  // Ends the sessions idle past the expiry; under mutex_.
  void end_expired(std::chrono::steady_clock::time_point now);
  // Ends the least recently used session idle (no open stream) for
  // `evictable_after` (of `client` only, unless null); false when there is
  // none. Under mutex_.
  bool evict_idle(std::chrono::steady_clock::time_point now, const std::string* client);
  // At the cap, room for a session of `client`, which holds `holds`: ends
  // the least recently used session (streamed or not, however recent) of
  // the client holding the most, when that holds at least `holds` + 2 (of
  // several holding as many, the least recently used of all of theirs).
  // False when no client holds that many. Under mutex_.
  bool evict_for(const std::string& client, std::size_t holds);
  // Ends a session and takes it from the map and its client's count; under
  // mutex_. The iterator after it.
  SessionMap::iterator end_session(SessionMap::iterator it);

  std::shared_ptr<mcp::Server> server_;
  std::atomic<bool> running_{false};
  std::atomic<bool> ran_{false};
  mutable std::mutex mutex_;
  SessionMap sessions_;
  std::unordered_map<std::string, std::size_t> per_client_;  // live sessions by Request::client()
  McpSessionLimits limits_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

// The manager's run context: entered before the first request is served,
// left when the application stops. Both steps may be repeated safely (a
// second enter() or exit() does nothing; no enter() after exit()).
class McpSessionContext {
 public:
  explicit McpSessionContext(std::shared_ptr<McpSessionManager> manager);
  ~McpSessionContext();
  McpSessionContext(const McpSessionContext&) = delete;
  McpSessionContext& operator=(const McpSessionContext&) = delete;

  void enter();
  // Ends every session and their streams.
  void exit();

 private:
  std::shared_ptr<McpSessionManager> manager_;
  std::mutex mutex_;
  bool entered_ = false;
  bool exited_ = false;
};

}  // namespace zantrel::server
