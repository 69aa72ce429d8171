#include "server/mcp/streamable_http.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/errors.h"
#include "common/strings.h"

namespace zantrel::server {
namespace {

constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr const char* kProtocolHeader = "MCP-Protocol-Version";
constexpr const char* kJson = "application/json";
constexpr const char* kEventStream = "text/event-stream";
// A request whose answer finds no room in the server's memory budget.
constexpr const char* kAnswersWaiting = "Server busy: too many answers waiting for their readers; retry later";
// The most nesting a message may have (parse_json refuses deeper ones).
constexpr int kMostNesting = 1000;
// Text of a key or a string value decoded when it is at most this long; a
// longer one names no method and no tool.
constexpr std::size_t kMostNameBytes = 256;
// Expired sessions are looked for at most this often (and whenever the cap
// is reached).
constexpr std::chrono::seconds kSweepEvery{30};

using SteadyClock = std::chrono::steady_clock;

// What a JSON-RPC message names: its "method" and its "params"' "name" (the
// last of repeated keys, as parse_json keeps them); "" for one that is not
// a short string. And the "limit" of the params' "arguments" (the rows a
// get_history call asks for), as parsed when it is a short value; for a
// long one (a number written out at length may still be a limit the call
// takes) none, and `long_limit`.
struct CalledNames {
  std::string method;
  std::optional<std::string> tool;
  std::optional<Json> limit;
  bool long_limit = false;
};

// Reads a message's body for CalledNames without making its tree, so that
// it may run on the event loop whatever the body's size: strings are
// skipped by their closing quote, and only short ones are decoded. For
// JSON it finds what parse_json and parse_message find; nullopt for text
// that is not a JSON object (which those refuse).
class NameScan {
 public:
  explicit NameScan(std::string_view text) : text_(text) {}

  std::optional<CalledNames> run() {
    CalledNames out;
    const bool read = members(1, [&](std::string_view key) {
      if (key == "method") {
        std::string_view raw;
        if (!string_here(raw)) {
          out.method.clear();
          return skip_value(1);
        }
        out.method = decoded(raw).value_or("");
        return true;
      }
      if (key == "params") {
        out.tool.reset();
        out.limit.reset();
        out.long_limit = false;
        if (!at('{')) return skip_value(1);
        return members(2, [&](std::string_view inner) {
          if (inner == "arguments") {
            out.limit.reset();
            out.long_limit = false;
            if (!at('{')) return skip_value(2);
            const int depth = 3;
            return members(depth, [&](std::string_view argument) {
              if (argument != "limit") return skip_value(depth);
              return value_here(depth, out.limit, out.long_limit);
            });
          }
          if (inner != "name") return skip_value(2);
          std::string_view raw;
          if (!string_here(raw)) {
            out.tool.reset();
            return skip_value(2);
          }
          out.tool = decoded(raw).value_or("");
          return true;
        });
      }
      return skip_value(1);
    });
    if (!read) return std::nullopt;
    return out;
  }

 private:
  void blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool at(char c) {
    blanks();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  // The string that begins here, quotes and escapes as sent.
  bool string_here(std::string_view& raw) {
    if (!at('"')) return false;
    const std::size_t from = pos_;
    std::size_t i = from + 1;
    for (;;) {
      const auto* q = static_cast<const char*>(std::memchr(text_.data() + i, '"', text_.size() - i));
      if (!q) return false;
      const auto end = static_cast<std::size_t>(q - text_.data());
      std::size_t slashes = 0;
      while (end - slashes > from + 1 && text_[end - slashes - 1] == '\\') ++slashes;
      i = end + 1;
      if (slashes % 2 == 0) break;
    }
    raw = text_.substr(from, i - from);
    pos_ = i;
    return true;
  }
  // A short string of the request's body, quotes and escapes as sent, as
  // its text (none when long or not a string).
  static std::optional<std::string> decoded(std::string_view body_string) {
    if (body_string.size() > kMostNameBytes) return std::nullopt;
    try {
      Json value = parse_json(body_string);
      if (value.is_string()) return value.get<std::string>();
    } catch (...) {
    }
    return std::nullopt;
  }
  // An object's members from here (at its "{"), each key decoded (or ""
  // when long) and handed to `member`, which reads the value.
  template <class Member>
  bool members(int depth, Member&& member) {
    if (depth > kMostNesting || !take('{')) return false;
    if (take('}')) return true;
    for (;;) {
      std::string_view raw;
      if (!string_here(raw) || !take(':')) return false;
      if (!member(decoded(raw).value_or(""))) return false;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }
  // The value that begins here, parsed when short (a string when it is
  // not JSON); none when long, and `long_value`.
  bool value_here(int depth, std::optional<Json>& value, bool& long_value) {
    blanks();
    const std::size_t from = pos_;
    if (!skip_value(depth)) return false;
    const std::string_view body_part = text_.substr(from, pos_ - from);
    value.reset();
    long_value = body_part.size() > kMostNameBytes;
    if (long_value) return true;
    value = Json("");
    try {
      value = parse_json(body_part);
    } catch (...) {
    }
    return true;
  }
  bool skip_value(int depth) {
    blanks();
    if (pos_ >= text_.size() || depth > kMostNesting) return false;
    std::string_view raw;
    switch (text_[pos_]) {
      case '"':
        return string_here(raw);
      case '{':
        return members(depth + 1, [&](std::string_view) { return skip_value(depth + 1); });
      case '[':
        ++pos_;
        if (take(']')) return true;
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          if (take(']')) return true;
          if (!take(',')) return false;
        }
      default: {
        // A number or a literal: up to the next delimiter.
        const std::size_t from = pos_;
        while (pos_ < text_.size() && std::string_view(",]} \t\n\r").find(text_[pos_]) == std::string_view::npos) ++pos_;
        return pos_ > from;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The media type of a header value without parameters, lower-cased.
std::string media_type(std::string_view value) { return ascii_lower(trim_blanks(value.substr(0, value.find(';')))); }

// Whether an Accept header names `type` among its media ranges.
bool accepts(const std::string& accept, std::string_view type) {
  std::string_view rest = accept;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (media_type(rest.substr(0, comma)) == type) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// A JSON-RPC error answer with a null id.
web::Response rpc_error(int status, int code, std::string_view message, const std::string& session_id = {}) {
  web::Response r = web::Response::json(mcp::error_message(nullptr, code, message), status);
  if (!session_id.empty()) r.set_header(kSessionHeader, session_id);
  return r;
}

web::Response bad_request(std::string_view message, const std::string& session_id = {}) {
  return rpc_error(400, mcp::kInvalidRequest, message, session_id);
}

// 32 hexadecimal digits from the kernel's random source.
std::string new_session_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

// The answer to a request: one event, "message", whose data is the
// response message. Made whole here and written like any plain answer
// (the loop writes what its client has not taken yet, counted against that
// client), so that no request thread waits for a client that does not read.
web::Response message_answer(const Json& response) {
  return web::Response::events(web::event_frame(dump_answer_compact(response), "message"));
}

web::Response event_stream_headers(web::Response r, const std::string& session_id) {
  r.set_header("Cache-Control", "no-cache, no-transform");
  r.set_header(kSessionHeader, session_id);
  return r;
}

}  // namespace

struct McpSessionManager::Session {
  Session(std::string session_id, std::string client_address)
      : id(std::move(session_id)), client(std::move(client_address)) {
    touch();
  }
  void touch() { last_used = SteadyClock::now().time_since_epoch().count(); }
  SteadyClock::time_point used() const { return SteadyClock::time_point(SteadyClock::duration(last_used.load())); }
  // Ends the session; its open stream (if any) is woken, sees it and ends.
  void end() {
    closed = true;
    std::shared_ptr<web::StreamWake> wake;
    {
      std::lock_guard lock(wake_mutex);
      wake = stream_wake;
    }
    if (wake) wake->notify();
  }
  const std::string id;
  const std::string client;
  std::atomic<bool> closed{false};
  std::atomic<bool> stream_open{false};
  std::atomic<SteadyClock::rep> last_used{0};
  // The open GET stream's wake.
  std::mutex wake_mutex;
  std::shared_ptr<web::StreamWake> stream_wake;
};

McpSessionManager::McpSessionManager(std::shared_ptr<mcp::Server> server) : server_(std::move(server)) {
  if (!server_) throw RuntimeError("no MCP server");
}

McpSessionManager::~McpSessionManager() { stop(); }

std::shared_ptr<McpSessionContext> McpSessionManager::run() {
  if (ran_.exchange(true)) throw RuntimeError("McpSessionManager.run() can only be called once per instance");
  return std::make_shared<McpSessionContext>(shared_from_this());
}

void McpSessionManager::start() { running_ = true; }

void McpSessionManager::stop() {
  running_ = false;
  SessionMap ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(sessions_);
    per_client_.clear();
  }
  for (auto& [id, session] : ended) session->end();
}

std::size_t McpSessionManager::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void McpSessionManager::set_limits(McpSessionLimits limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

McpSessionManager::SessionMap::iterator McpSessionManager::end_session(SessionMap::iterator it) {
  Session& s = *it->second;
  s.end();
  auto count = per_client_.find(s.client);
  if (count != per_client_.end() && --count->second == 0) per_client_.erase(count);
  return sessions_.erase(it);
}

void McpSessionManager::end_expired(SteadyClock::time_point now) {
  last_sweep_ = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = *it->second;
    if (!s.stream_open && now - s.used() > limits_.idle_expiry) it = end_session(it);
    else ++it;
  }
}

bool McpSessionManager::evict_idle(SteadyClock::time_point now, const std::string* client) {
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const Session& s = *it->second;
    if (s.stream_open || (client && s.client != *client)) continue;
    if (now - s.used() < limits_.evictable_after) continue;
    if (oldest == sessions_.end() || s.used() < oldest->second->used()) oldest = it;
  }
  if (oldest == sessions_.end()) return false;
  end_session(oldest);
  return true;
}

bool McpSessionManager::evict_for(const std::string& client, std::size_t holds) {
  std::size_t most = 0;
  for (const auto& [key, n] : per_client_)
    if (key != client) most = std::max(most, n);
  if (most < holds + 2) return false;  // so never a client's only session
  auto chosen = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const Session& s = *it->second;
    if (s.client == client) continue;
    if (chosen != sessions_.end() && s.used() >= chosen->second->used()) continue;
    const auto owner = per_client_.find(s.client);
    if (owner != per_client_.end() && owner->second == most) chosen = it;
  }
  if (chosen == sessions_.end()) return false;
  end_session(chosen);
  return true;
}

std::shared_ptr<McpSessionManager::Session> McpSessionManager::create_session(const std::string& client) {
  auto session = std::make_shared<Session>(new_session_id(), client);
  const auto now = SteadyClock::now();
  std::lock_guard lock(mutex_);
  const auto mine = [&] {
    const auto it = per_client_.find(client);
    return it == per_client_.end() ? std::size_t{0} : it->second;
  };
  if (sessions_.size() >= limits_.max_sessions || mine() >= limits_.max_sessions_per_client ||
      now - last_sweep_ > kSweepEvery) {
    end_expired(now);
  }
  // A client at its share makes room among its own sessions; at the cap,
  // among those of the clients holding the most (evict_for).
  if (mine() >= limits_.max_sessions_per_client && !evict_idle(now, &client)) return nullptr;
  if (sessions_.size() >= limits_.max_sessions && !evict_for(client, mine())) return nullptr;
  sessions_.emplace(session->id, session);
  ++per_client_[client];
  return session;
}

web::Response McpSessionManager::handle_request(const web::Request& request) {
  // DNS rebinding: a page of a foreign origin never reaches a session.
  if (!request.origin_allowed()) return web::Response::json(Json{{"detail", "Origin not allowed"}}, 403);
  if (!running_) return rpc_error(503, mcp::kInternalError, "Service Unavailable: the MCP endpoint is not running");
  const std::string& method = request.method();
  if (method == "POST") return handle_post(request);
  if (method == "GET") return handle_get(request);
  if (method == "DELETE") return handle_delete(request);
  web::Response r = rpc_error(405, mcp::kInvalidRequest, "Method Not Allowed");
  r.set_header("Allow", "GET, POST, DELETE");
  return r;
}

std::size_t McpSessionManager::work_cost(const web::Request& request) const {
  if (request.method() != "POST") return 0;  // a stream's opening, a session's end
  std::optional<CalledNames> names = NameScan(request.body()).run();
  // Text the scan cannot follow is refused once it has been read: until
  // then it counts as the costliest call.
  if (!names) return server_->most_work();
  if (names->method != "tools/call" || !names->tool) return 0;
  mcp::Message call;
  call.method = names->method;
  call.params = Json{{"name", *names->tool}, {"arguments", Json::object()}};
  if (names->limit) call.params["arguments"]["limit"] = std::move(*names->limit);
  // A limit too long to read here counts as the most a call may ask for.
  if (names->long_limit) call.params["arguments"]["limit"] = server_->most_work();
  return server_->work_cost(call);
}

bool McpSessionManager::costly(const web::Request& request) const { return work_cost(request) > 0; }

std::shared_ptr<McpSessionManager::Session> McpSessionManager::session_for(const web::Request& request,
                                                                           web::Response& refusal) {
  if (!request.has_header(kSessionHeader)) {
    refusal = bad_request("Bad Request: Missing session ID");
    return nullptr;
  }
  const std::string id = request.header(kSessionHeader);
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      session = it->second;
      if (!session->stream_open && SteadyClock::now() - session->used() > limits_.idle_expiry) end_session(it);
    }
  }
  if (!session || session->closed) {
    refusal = rpc_error(404, mcp::kInvalidRequest, "Not Found: Session not found");
    return nullptr;
  }
  if (request.has_header(kProtocolHeader)) {
    const std::string version = request.header(kProtocolHeader);
    if (!mcp::is_supported_protocol_version(version)) {
      std::string supported;
      for (const char* v : mcp::kSupportedProtocolVersions) supported += (supported.empty() ? "" : ", ") + std::string(v);
      refusal = bad_request("Bad Request: Unsupported protocol version: " + version +
                                ". Supported versions: " + supported,
                            session->id);
      return nullptr;
    }
  }
  session->touch();
  return session;
}

web::Response McpSessionManager::handle_post(const web::Request& request) {
  const std::string accept = request.header("Accept");
  if (!accepts(accept, kJson) || !accepts(accept, kEventStream)) {
    return rpc_error(406, mcp::kInvalidRequest,
                     "Not Acceptable: Client must accept both application/json and text/event-stream");
  }
  if (media_type(request.header("Content-Type")) != kJson) {
    return rpc_error(415, mcp::kInvalidRequest, "Unsupported Media Type: Content-Type must be application/json");
  }
  // The message, parsed once: a call whose tool fetches an address runs
  // again once the bytes are in (web::Request::fetched), the message kept
  // for that run (its body's text is gone by then).
  std::shared_ptr<mcp::Message> kept = request.carried<mcp::Message>();
  if (!kept) {
    kept = std::make_shared<mcp::Message>();
    try {
      Json body;
      try {
        // The text goes as soon as it is parsed, and a large argument (a
        // base64 picture) takes over its memory: it is held once, not twice.
        body = request.parse_json_body_taking(request.take_body());
      } catch (const ValueError& e) {
        return rpc_error(400, mcp::kParseError, std::string("Parse error: ") + e.what());
      } catch (const web::HttpError& e) {
        // Too costly to read, or no room in the body budget for its tree.
        web::Response r = rpc_error(e.status(), e.status() == 503 ? mcp::kInternalError : mcp::kInvalidRequest,
                                    e.detail().is_string() ? e.detail().get<std::string>() : "Request body refused");
        for (const auto& [k, v] : e.headers()) r.set_header(k, v);
        return r;
      }
      *kept = mcp::parse_message(std::move(body));
    } catch (const mcp::RpcError& e) {
      return rpc_error(400, e.code(), e.what());
    }
  }
  const mcp::Message& message = *kept;
  const mcp::Caller caller(request.caller(), &request);

  std::shared_ptr<Session> session;
  if (message.is_request() && message.method == "initialize") {
    if (request.has_header(kSessionHeader)) {
      web::Response refusal;
      session = session_for(request, refusal);
      if (!session) return refusal;
      return bad_request("Invalid Request: Server already initialized", session->id);
    }
    Json answer = server_->respond(message, caller);
    // A refused initialize (bad params) creates no session.
    std::string session_id;
    if (answer.contains("result")) {
      const auto created = create_session(request.client());
      if (!created) {
        return rpc_error(503, mcp::kInternalError, "Service Unavailable: too many MCP sessions; retry later");
      }
      session_id = created->id;
    }
    web::Response r = message_answer(answer);
    if (session_id.empty()) {
      r.set_header("Cache-Control", "no-cache, no-transform");
      return r;
    }
    return event_stream_headers(std::move(r), session_id);
  }

  web::Response refusal;
  session = session_for(request, refusal);
  if (!session) return refusal;
  if (!message.is_request()) {
    // Notifications (initialized, cancelled, ...) and responses need no
    // answer; this server sends no requests, so responses are dropped.
    web::Response r;
    r.status = 202;
    r.set_header(kSessionHeader, session->id);
    return r;
  }
  // Room for what the answer will take, before it is made (a page of the
  // history), as the REST routes take it: none answers 503 with
  // Retry-After, and nothing is made.
  if (const std::size_t cost = server_->answer_cost(message); cost > 0) {
    const auto hold = request.answer_budget();
    if (!hold->reserve_now(std::min(cost, hold->most()))) {
      const web::HttpError busy = web::busy_fault(kAnswersWaiting);
      web::Response r = rpc_error(busy.status(), mcp::kInternalError, kAnswersWaiting, session->id);
      for (const auto& [k, v] : busy.headers()) r.set_header(k, v);
      return r;
    }
  }
  Json answer;
  try {
    answer = server_->respond(message, caller);
  } catch (const web::FetchFirst&) {
    request.carry(kept);
    throw;
  }
  return event_stream_headers(message_answer(answer), session->id);
}

web::Response McpSessionManager::handle_get(const web::Request& request) {
  if (!accepts(request.header("Accept"), kEventStream)) {
    return rpc_error(406, mcp::kInvalidRequest, "Not Acceptable: Client must accept text/event-stream");
  }
  web::Response refusal;
  auto session = session_for(request, refusal);
  if (!session) return refusal;
  if (session->stream_open.exchange(true)) {
    return rpc_error(409, mcp::kInvalidRequest, "Conflict: Only one SSE stream is allowed per session", session->id);
  }
  // The stream waits for nothing but its session's end, which wakes it
  // (Session::end); it is pulled otherwise only for its keep-alive comment.
  auto wake = std::make_shared<web::StreamWake>();
  {
    std::lock_guard lock(session->wake_mutex);
    session->stream_wake = wake;
  }
  // The slot is given back when the stream ends, or when the answer is
  // dropped before its stream began.
  struct StreamSlot {
    std::shared_ptr<Session> session;
    bool pulled = false;  // the loop's own thread only
    ~StreamSlot() {
      {
        std::lock_guard lock(session->wake_mutex);
        session->stream_wake.reset();
      }
      session->stream_open = false;
    }
  };
  std::shared_ptr<StreamSlot> slot(new StreamSlot{session});
  web::Response r = web::Response::pull_stream(
      kEventStream,
      [slot](std::string&) {
        Session& s = *slot->session;
        if (s.closed) return web::StreamStep::done;
        // An open stream keeps its session, refreshed at each keep-alive;
        // its opening (the GET) was its first use, so the pull that
        // follows the head at once is none.
        if (std::exchange(slot->pulled, true)) s.touch();
        return web::StreamStep::wait;
      },
      std::move(wake));
  return event_stream_headers(std::move(r), session->id);
}

web::Response McpSessionManager::handle_delete(const web::Request& request) {
  web::Response refusal;
  auto session = session_for(request, refusal);
  if (!session) return refusal;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session->id);
    if (it != sessions_.end()) end_session(it);
  }
  session->end();
  web::Response r;
  r.status = 200;
  return r;
}

// ---------------------------------------------------------------- run context

McpSessionContext::McpSessionContext(std::shared_ptr<McpSessionManager> manager) : manager_(std::move(manager)) {}

McpSessionContext::~McpSessionContext() = default;

void McpSessionContext::enter() {
  std::lock_guard lock(mutex_);
  if (entered_ || exited_) return;
  entered_ = true;
  manager_->start();
}

void McpSessionContext::exit() {
  std::lock_guard lock(mutex_);
  if (exited_) return;
  exited_ = true;
  manager_->stop();
}

}  // namespace zantrel::server

