// The streamable-HTTP transport at /mcp of a real create_app server on
// 127.0.0.1, with requests as a plain HTTP client sends them: sessions,
// the answers of every refusal, the GET stream and how it ends.
#include <gmock/gmock.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "common/base64.h"
#include "common/version.h"
#include "fixtures/loopback_client.h"
#include "fixtures/anpr_models.h"
#include "../core/gated_detector.h"
#include "mcp_test_support.h"
#include "server/core/recognition_service.h"
#include "server/core/services.h"
#include "server/app/mcp_mount.h"
#include "server/mcp/streamable_http.h"
#include "server/mcp/tool_server.h"

namespace zantrel::server::test {
namespace {
using namespace std::chrono_literals;

const std::pair<std::string, std::string> kAcceptBoth{"Accept", "application/json, text/event-stream"};
const std::pair<std::string, std::string> kJsonBody{"Content-Type", "application/json"};

std::string initialize_body(const std::string& version) {
  return dump_compact(Json{{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "initialize"},
                           {"params",
                            {{"protocolVersion", version},
                             {"capabilities", Json::object()},
                             {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}});
}

std::string request_body(const std::string& method, Json params = nullptr, Json id = 7) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = std::move(params);
  return dump_compact(m);
}

class McpTransport : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    settings::ServerConfig tree = config();
    tree["health"]["enabled"] = false;
    app_ = create_app(tree);
    running_ = std::make_unique<RunningApp>(*app_);
    ASSERT_TRUE(running_->serving());
  }
  void TearDown() override {
    running_.reset();
    app_.reset();
    AppTest::TearDown();
  }

  http::Response post(const std::string& body, Headers headers, const std::string& target = "/mcp") {
    return running_->request("POST", target, std::move(headers), body);
  }
  // A session's request with the usual headers.
  http::Response ask(const std::string& session, const std::string& body) {
    return post(body, {kAcceptBoth, kJsonBody, {"Mcp-Session-Id", session}});
  }
  // A new session; its id.
  std::string open_session(const std::string& version = "2025-06-18") {
    const http::Response r = post(initialize_body(version), {kAcceptBoth, kJsonBody});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.header("mcp-session-id");
  }

  std::unique_ptr<Application> app_;
  std::unique_ptr<RunningApp> running_;
};

// A GET stream held open on a thread of its own.
class OpenStream {
 public:
  OpenStream(RunningApp& app, const std::string& session) {
    thread_ = std::thread([this, &app, session] {
      http::Request r;
      r.url = app.url("/mcp");
      r.headers = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}};
      r.read_timeout = std::chrono::seconds(30);
      r.on_headers = [this](const http::Response& head) {
        status_ = head.status;
        {
          std::lock_guard lock(mutex_);
          connection_ = head.header("connection");
        }
        open_ = true;
        return true;
      };
      try {
        http::send(r);
      } catch (const std::exception&) {
      }
      ended_ = true;
      ended_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
    });
  }
  ~OpenStream() {
    if (thread_.joinable()) thread_.join();
  }
  bool wait_open() { return eventually([&] { return open_.load() || ended_.load(); }, 10s) && open_; }
  int status() const { return status_; }
  std::string connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
  }
  bool ended() const { return ended_; }
  // How long after `since` the stream ended (waits for it).
  std::chrono::steady_clock::duration ended_after(std::chrono::steady_clock::time_point since) {
    thread_.join();
    return std::chrono::steady_clock::duration(ended_at_.load()) - since.time_since_epoch();
  }

 private:
  std::thread thread_;
  std::atomic<bool> open_{false}, ended_{false};
  std::atomic<int> status_{0};
  std::atomic<int64_t> ended_at_{0};
  mutable std::mutex mutex_;
  std::string connection_;  // the answer's Connection header
};

TEST_F(McpTransport, InitializeOpensASessionAndRequestsAnswerAsOneEventFrame) {
  EXPECT_TRUE(has_line(app_->services(), "info: MCP endpoint mounted at /mcp/"));
  int mounted = 0;
  for (const auto& line : log_lines(app_->services())) mounted += line.find("MCP endpoint mounted") != std::string::npos;
  EXPECT_EQ(mounted, 1);

  // The client's version when supported, else the newest; /mcp and /mcp/ alike.
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
      {"2025-11-25", "2025-06-18"}, {"1.0", "2025-06-18"}};
  std::set<std::string> sessions;
  for (const auto& [asked, answered] : versions) {
    for (const char* target : {"/mcp", "/mcp/"}) {
      SCOPED_TRACE(asked + " " + target);
      const http::Response r = post(initialize_body(asked), {kAcceptBoth, kJsonBody}, target);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.header("content-type"), "text/event-stream; charset=utf-8");
      EXPECT_EQ(r.header("cache-control"), "no-cache, no-transform");
      const std::string session = r.header("mcp-session-id");
      EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{32}"))) << session;
      sessions.insert(session);
      const Json m = sse_message(r.body);
      EXPECT_EQ(m, (Json{{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"result",
                          {{"protocolVersion", answered},
                           {"capabilities", {{"tools", {{"listChanged", false}}}}},
                           {"serverInfo", {{"name", "zantrel-anpr"}, {"version", package_version()}}}}}}));
    }
  }
  EXPECT_EQ(sessions.size(), 2 * versions.size());

  const std::string session = *sessions.begin();
  // Notifications and responses: 202 without a body.
  for (const std::string body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                 R"({"jsonrpc":"2.0","id":"s1","result":{}})",
                                 R"({"jsonrpc":"2.0","id":"s2","error":{"code":-1,"message":"no"}})"}) {
    const http::Response r = ask(session, body);
    EXPECT_EQ(r.status, 202) << body;
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(sse_message(ask(session, request_body("ping", nullptr, "p-1")).body),
            (Json{{"jsonrpc", "2.0"}, {"id", "p-1"}, {"result", Json::object()}}));
  const Json listed = sse_message(ask(session, request_body("tools/list", Json::object())).body);
  EXPECT_EQ(listed["result"]["tools"], TOOLS());
  const Json called = sse_message(
      ask(session, request_body("tools/call", {{"name", "list_regions"}, {"arguments", Json::object()}})).body);
  EXPECT_EQ(called["result"]["isError"], false);
  EXPECT_EQ(tool_answer(called["result"]["content"]),
            (Json{{"major_regions", {"euplus", "na", "korea", "china", "japan", "univ"}}}));
  // A supported version header other than the negotiated one is accepted.
  const http::Response older = post(request_body("ping"), {kAcceptBoth, kJsonBody, {"Mcp-Session-Id", session},
                                                           {"MCP-Protocol-Version", "2024-11-05"}});
  EXPECT_EQ(older.status, 200);

  // JSON-RPC errors answer in the frame.
  struct RpcCase {
    std::string body;
    int code;
  };
  for (const auto& c : std::vector<RpcCase>{{request_body("resources/list"), -32601},
                                            {request_body("tools/call", Json::object()), -32602},
                                            {request_body("tools/call", {{"name", "x"}, {"arguments", 3}}), -32602}}) {
    const Json m = sse_message(ask(session, c.body).body);
    EXPECT_EQ(m["id"], 7);
    EXPECT_EQ(m["error"]["code"], c.code) << c.body;
  }
  // An initialize with bad params answers its error and opens no session.
  const http::Response bad = post(request_body("initialize", {{"capabilities", Json::object()}}), {kAcceptBoth, kJsonBody});
  EXPECT_EQ(bad.status, 200);
  EXPECT_FALSE(bad.has_header("mcp-session-id"));
  EXPECT_EQ(sse_message(bad.body)["error"]["code"], -32602);
}

TEST_F(McpTransport, RefusalsAnswerTheirStatusBeforeAnySessionWork) {
  const std::string session = open_session();
  const std::string ping = request_body("ping");
  struct Case {
    const char* what;
    std::string method;
    Headers headers;
    std::string body;
    int status;
    std::string message;  // the start of error.message, or of the detail
  };
  const std::pair<std::string, std::string> sid{"Mcp-Session-Id", session};
  const std::pair<std::string, std::string> unknown{"Mcp-Session-Id", "0123456789abcdef0123456789abcdef"};
  const std::vector<Case> cases = {
      {"no Accept", "POST", {kJsonBody, sid}, ping, 406, "Not Acceptable: Client must accept both"},
      {"Accept json only", "POST", {{"Accept", "application/json"}, kJsonBody, sid}, ping, 406, "Not Acceptable"},
      {"Accept any", "POST", {{"Accept", "*/*"}, kJsonBody, sid}, ping, 406, "Not Acceptable"},
      {"text body", "POST", {kAcceptBoth, {"Content-Type", "text/plain"}, sid}, ping, 415, "Unsupported Media Type"},
      {"no type", "POST", {kAcceptBoth, sid}, ping, 415, "Unsupported Media Type"},
      {"bad JSON", "POST", {kAcceptBoth, kJsonBody, sid}, "{\"jsonrpc\":", 400, "Parse error: "},
      {"empty body", "POST", {kAcceptBoth, kJsonBody, sid}, "", 400, "Parse error: "},
      {"batch", "POST", {kAcceptBoth, kJsonBody, sid}, "[" + ping + "]", 400, "Invalid Request"},
      {"wrong jsonrpc", "POST", {kAcceptBoth, kJsonBody, sid}, R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400,
       "Invalid Request"},
      {"null id", "POST", {kAcceptBoth, kJsonBody, sid}, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400,
       "Invalid Request"},
      {"no session", "POST", {kAcceptBoth, kJsonBody}, ping, 400, "Bad Request: Missing session ID"},
      {"unknown session", "POST", {kAcceptBoth, kJsonBody, unknown}, ping, 404, "Not Found"},
      {"unsupported version", "POST", {kAcceptBoth, kJsonBody, sid, {"MCP-Protocol-Version", "1999-01-01"}}, ping,
       400, "Bad Request: Unsupported protocol version: 1999-01-01"},
      {"initialize again", "POST", {kAcceptBoth, kJsonBody, sid}, initialize_body("2025-06-18"), 400,
       "Invalid Request: Server already initialized"},
      {"initialize unknown", "POST", {kAcceptBoth, kJsonBody, unknown}, initialize_body("2025-06-18"), 404,
       "Not Found"},
      {"GET no session", "GET", {{"Accept", "text/event-stream"}}, "", 400, "Bad Request: Missing session ID"},
      {"GET unknown", "GET", {{"Accept", "text/event-stream"}, unknown}, "", 404, "Not Found"},
      {"GET json", "GET", {{"Accept", "application/json"}, sid}, "", 406,
       "Not Acceptable: Client must accept text/event-stream"},
      {"GET bad version", "GET", {{"Accept", "text/event-stream"}, sid, {"MCP-Protocol-Version", "x"}}, "", 400,
       "Bad Request: Unsupported protocol version"},
      {"DELETE no session", "DELETE", {}, "", 400, "Bad Request: Missing session ID"},
      {"DELETE unknown", "DELETE", {unknown}, "", 404, "Not Found"},
      {"PUT", "PUT", {kAcceptBoth, kJsonBody, sid}, ping, 405, "Method Not Allowed"},
      {"foreign Origin POST", "POST", {kAcceptBoth, kJsonBody, sid, {"Origin", "http://evil.example"}}, ping, 403,
       "Origin not allowed"},
      {"foreign Origin GET", "GET", {{"Accept", "text/event-stream"}, sid, {"Origin", "http://evil.example"}}, "",
       403, "Origin not allowed"},
      {"foreign Origin DELETE", "DELETE", {sid, {"Origin", "http://evil.example"}}, "", 403, "Origin not allowed"},
      {"foreign Host", "POST", {kAcceptBoth, kJsonBody, sid, {"Host", "evil.example"}}, ping, 421,
       "Invalid Host header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Response r = running_->request(c.method, "/mcp", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    const Json answer = parse_json(r.body);
    const Json& text = answer.contains("detail") ? answer["detail"] : answer["error"]["message"];
    EXPECT_EQ(text.get<std::string>().rfind(c.message, 0), 0u) << r.body;
    if (answer.contains("error")) {
      EXPECT_EQ(answer["jsonrpc"], "2.0");
      EXPECT_EQ(answer["id"], nullptr);
      EXPECT_EQ(answer["error"]["code"], c.status == 400 && c.message.rfind("Parse", 0) == 0 ? -32700 : -32600);
    }
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), "GET, POST, DELETE");
    }
  }
  // An allowed origin passes, and sees the session header.
  const http::Response local =
      post(ping, {kAcceptBoth, kJsonBody, sid, {"Origin", "http://localhost:3000"}});
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.header("access-control-expose-headers"), "Mcp-Session-Id");
  // The session survived every refusal.
  EXPECT_EQ(ask(session, ping).status, 200);
}

TEST_F(McpTransport, OneGetStreamPerSessionEndingWithTheClientOrTheSession) {
  const std::string session = open_session();
  {
    OpenStream stream(*running_, session);
    ASSERT_TRUE(stream.wait_open());
    EXPECT_EQ(stream.status(), 200);
    // The stream ends its connection, and its head says so: a request sent
    // behind it on that connection would never be answered.
    EXPECT_EQ(stream.connection(), "close");
    const http::Response second =
        running_->get("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}});
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(parse_json(second.body)["error"]["message"], "Conflict: Only one SSE stream is allowed per session");
    EXPECT_FALSE(stream.ended());
    // Requests go on beside the stream.
    EXPECT_EQ(ask(session, request_body("ping")).status, 200);

    // DELETE ends the session and its stream.
    const auto deleted_at = std::chrono::steady_clock::now();
    const http::Response del = running_->request("DELETE", "/mcp", {{"Mcp-Session-Id", session}});
    EXPECT_EQ(del.status, 200);
    EXPECT_LT(stream.ended_after(deleted_at), 1s);
  }
  EXPECT_EQ(ask(session, request_body("ping")).status, 404);
  EXPECT_EQ(running_->request("DELETE", "/mcp", {{"Mcp-Session-Id", session}}).status, 404);

  // A client that goes away gives the stream back.
  const std::string other = open_session();
  http::Request r;
  r.url = running_->url("/mcp");
  r.headers = {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", other}};
  r.on_headers = [](const http::Response& head) { return false; };  // hang up at once
  try {
    http::send(r);
  } catch (const http::Error&) {
  }
  std::unique_ptr<OpenStream> again;
  EXPECT_TRUE(eventually([&] {
    again = std::make_unique<OpenStream>(*running_, other);
    return again->wait_open() && again->status() == 200;
  }));
  EXPECT_EQ(running_->request("DELETE", "/mcp", {{"Mcp-Session-Id", other}}).status, 200);
  again.reset();
}

TEST_F(McpTransport, ShutDownEndsSessionsAndAnOpenStreamWithinOneSecond) {
  const std::string session = open_session();
  auto manager = app_->mcp().manager.load();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->running());
  EXPECT_GE(manager->session_count(), 1u);
  OpenStream stream(*running_, session);
  ASSERT_TRUE(stream.wait_open());
  const auto stopped_at = std::chrono::steady_clock::now();
  running_->stop();
  EXPECT_LT(stream.ended_after(stopped_at), 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
  running_->rethrow();
  EXPECT_FALSE(manager->running());
  EXPECT_EQ(manager->session_count(), 0u);
  EXPECT_EQ(log_lines(app_->services()).back(), "info: Server shutting down");
}

TEST_F(McpTransport, SessionContextEndsStreamsBeforeTheServerStops) {
  const std::string session = open_session();
  OpenStream stream(*running_, session);
  ASSERT_TRUE(stream.wait_open());
  const auto stopped_at = std::chrono::steady_clock::now();
  _mcp_shutdown(app_->mcp());  // the shut-down's first step, while the server still serves
  EXPECT_LT(stream.ended_after(stopped_at), 1s);
  const http::Response after = ask(session, request_body("ping"));
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(parse_json(after.body)["error"]["code"], -32603);
  EXPECT_EQ(post(initialize_body("2025-06-18"), {kAcceptBoth, kJsonBody}).status, 503);
  _mcp_shutdown(app_->mcp());  // a second stop does nothing
}

// ---------------------------------------------------------------- fair shares by address

// One MCP request over a connection of its own from loopback address `from`
// (a raw client: the library's client cannot choose its source address). The
// whole answer as sent, read until the server closes.
std::string mcp_post_from(int port, const std::string& from, const std::string& body,
                          const std::string& session = {}) {
  const int fd = testkit::connect_from(port, from);
  if (fd < 0) return {};
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
                        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!session.empty()) request += "Mcp-Session-Id: " + session + "\r\n";
  request += "\r\n" + body;
  std::string_view left = request;
  while (!left.empty()) {
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string got;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// A new MCP session of address `from`: its id, or "" when the exchange failed.
std::string open_session_from(int port, const std::string& from) {
  const std::string opened = mcp_post_from(port, from, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
                                                       R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                                                       R"("clientInfo":{"name":"t","version":"1"}}})");
  std::smatch m;
  if (!std::regex_search(opened, m, std::regex("[Mm]cp-[Ss]ession-[Ii]d: ([^\r\n]+)"))) return {};
  return m[1].str();
}

// The body of one detect_plate call on `picture`.
std::string detect_call(const std::string& picture) {
  return Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
              {"params", {{"name", "detect_plate"}, {"arguments", {{"image_base64", base64_encode(picture)}}}}}}
      .dump();
}

// The answer of one detect_plate call on a new session of address `from`:
// the tool's JSON answer, or null when the exchange failed.
Json detect_from(int port, const std::string& from, const std::string& picture) {
  const std::string session = open_session_from(port, from);
  if (session.empty()) return nullptr;
  const std::string answered = mcp_post_from(port, from, detect_call(picture), session);
  const auto data = answered.find("data: ");
  if (data == std::string::npos) return nullptr;
  const Json message = parse_json(answered.substr(data + 6, answered.find('\n', data) - data - 6));
  return parse_json(message["result"]["content"][0]["text"].get<std::string>());
}

// A session's GET stream held open over a connection from loopback address
// `from` (a raw client, as above).
class StreamFrom {
 public:
  StreamFrom(int port, const std::string& from, const std::string& session)
      : fd_(testkit::connect_from(port, from)) {
    const std::string request = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                                "Mcp-Session-Id: " + session + "\r\n\r\n";
    if (fd_ >= 0) ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~StreamFrom() {
    if (fd_ >= 0) ::close(fd_);
  }
  StreamFrom(const StreamFrom&) = delete;
  StreamFrom& operator=(const StreamFrom&) = delete;

  // Whether its head came, 200.
  bool open() {
    read_for(10s, [&] { return got_.find("\r\n\r\n") != std::string::npos; });
    return got_.rfind("HTTP/1.1 200 ", 0) == 0;
  }
  // Whether the server ended it (its last chunk, then the close) within
  // `limit`.
  bool ends_within(std::chrono::milliseconds limit) {
    read_for(limit, [] { return false; });
    return ended_ && got_.ends_with("0\r\n\r\n");
  }

 private:
  template <class Done>
  void read_for(std::chrono::milliseconds limit, Done done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0 && !ended_ && !done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) ended_ = true;
      else got_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::string got_;
  bool ended_ = false;
};

// The status of one request of `session` from `from`.
int ping_from(int port, const std::string& from, const std::string& session) {
  const std::string answer = mcp_post_from(port, from, R"({"jsonrpc":"2.0","id":5,"method":"ping"})", session);
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

// At the cap, an initialize from a client holding k sessions ends the least
// recently used session of the client holding the most when that holds at
// least k + 2, streamed or not, however recent; else 503.
TEST_F(McpTransport, AtTheCapTheClientHoldingTheMostGivesWayToOneHoldingTwoFewer) {
  auto manager = app_->mcp().manager.load();
  ASSERT_TRUE(manager);
  const int port = running_->port();
  const auto address = [](int n) { return "127.0.0." + std::to_string(2 + n); };
  struct Case {
    const char* what;
    std::vector<int> holds;  // sessions of addresses 0, 1, ... opened in that order; the cap is their sum
    int streamed;            // of address 0's sessions, how many (its first) have a GET stream open
    int asker;               // the address that sends the initialize (one past `holds`: a fresh one)
    bool admitted;
    int victim;  // the address whose least recently used session ends, or -1
  };
  const std::vector<Case> cases = {
      {"a fresh client takes a streamed session of the holder of the most", {3, 1}, 3, 2, true, 0},
      {"a client holding one takes from one holding three", {3, 1}, 3, 1, true, 0},
      {"k + 2: a client holding two takes from one holding four", {4, 2}, 0, 1, true, 0},
      {"k + 1 is not enough", {3, 2}, 1, 1, false, -1},
      {"a client's only session is never ended for another", {1, 1, 1}, 1, 3, false, -1},
      {"every client holds about as many as the asking one", {2, 2, 3}, 2, 0, false, -1},
      {"of two holding the most, the least recently used session of both", {3, 3}, 0, 2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int cap = 0;
    for (int n : c.holds) cap += n;
    // Recent sessions only, and no share of an address in the way.
    manager->set_limits({.idle_expiry = 3600s,
                         .max_sessions = static_cast<std::size_t>(cap),
                         .max_sessions_per_client = 100,
                         .evictable_after = 3600s});
    std::vector<std::vector<std::string>> sessions(c.holds.size() + 1);
    for (std::size_t a = 0; a < c.holds.size(); ++a) {
      for (int i = 0; i < c.holds[a]; ++i) {
        sessions[a].push_back(open_session_from(port, address(static_cast<int>(a))));
        ASSERT_FALSE(sessions[a].back().empty());
      }
    }
    std::vector<std::unique_ptr<StreamFrom>> streams;
    for (int i = 0; i < c.streamed; ++i) {
      streams.push_back(std::make_unique<StreamFrom>(port, address(0), sessions[0][i]));
      ASSERT_TRUE(streams.back()->open());
    }
    ASSERT_EQ(manager->session_count(), static_cast<std::size_t>(cap));
    // The test decides the order of use: every session used once more, in
    // the order opened, so each address's first is its least recently used.
    for (std::size_t a = 0; a < c.holds.size(); ++a)
      for (const std::string& id : sessions[a]) ASSERT_EQ(ping_from(port, address(static_cast<int>(a)), id), 200);

    const std::string asked = open_session_from(port, address(c.asker));
    EXPECT_EQ(!asked.empty(), c.admitted);
    if (!asked.empty()) sessions[c.asker].push_back(asked);
    for (std::size_t a = 0; a < sessions.size(); ++a) {
      for (std::size_t i = 0; i < sessions[a].size(); ++i) {
        const bool ended = static_cast<int>(a) == c.victim && i == 0;
        EXPECT_EQ(ping_from(port, address(static_cast<int>(a)), sessions[a][i]), ended ? 404 : 200)
            << "address " << a << ", session " << i;
      }
    }
    // The ended session's stream ends at once; the others stay open.
    for (std::size_t i = 0; i < streams.size(); ++i) {
      EXPECT_EQ(streams[i]->ends_within(i == 0 && c.victim == 0 ? 2000ms : 100ms), i == 0 && c.victim == 0)
          << "stream " << i;
    }
    for (const auto& of_address : sessions) {
      for (const std::string& id : of_address) running_->request("DELETE", "/mcp", {{"Mcp-Session-Id", id}});
    }
    EXPECT_EQ(manager->session_count(), 0u);
  }
}

// The app serving the pipeline models with one recognition worker, which a
// picture of the test's own keeps busy until release() (or the end), so
// admitted pictures wait (BusyWorker).
class OneBusyWorker {
 public:
  explicit OneBusyWorker(settings::ServerConfig tree) : app_(create_app(one_worker(std::move(tree)))), running_(*app_) {
    if (running_.serving() && services().models.take().loaded()) busy_.emplace(services());
  }

  void release() {
    if (busy_) busy_->release();
  }
  bool ready() { return busy_ && running_.serving() && services().models.take().loaded(); }
  Services& services() { return app_->services(); }
  int port() const { return running_.port(); }

 private:
  static settings::ServerConfig one_worker(settings::ServerConfig tree) {
    tree["health"]["enabled"] = false;
    tree["server"]["threads"] = 1;
    return tree;
  }

  std::unique_ptr<Application> app_;
  RunningApp running_;
  std::optional<BusyWorker> busy_;
};

// Tool calls take places in the recognition queue of their own client, as
// REST requests do: one address with its queue full is refused, another
// address still gets in.
TEST_F(AppTest, McpDetectionsTakeTheirCallersShareOfTheRecognitionBounds) {
  testkit::serve_v16_pipeline_models(service_);
  settings::ServerConfig tree = config();
  tree["server"]["recognition_queue_per_client"] = 1;
  OneBusyWorker server(tree);
  ASSERT_TRUE(server.ready());
  Services& services = server.services();
  const std::string car = testkit::car_picture_png();

  Json first, other;
  std::thread a([&] { first = detect_from(server.port(), "127.0.0.2", car); });
  // Held: its picture and the busy worker's own.
  const bool held = eventually([&] { return services.recognition.queues().pictures_held() == 2; }, 20s);
  // The same address again: beyond its share.
  const Json again = detect_from(server.port(), "127.0.0.2", car);
  EXPECT_EQ(again, (Json{{"error", "503: Server busy: too many requests waiting for recognition; retry later"}}));
  // Another address: its own share.
  std::thread b([&] { other = detect_from(server.port(), "127.0.0.3", car); });
  const bool admitted = eventually([&] { return services.recognition.queues().pictures_held() == 3; }, 20s);
  server.release();
  a.join();
  b.join();
  EXPECT_TRUE(held);
  EXPECT_TRUE(admitted);
  EXPECT_EQ(first["count"], 2) << first.dump();
  EXPECT_EQ(other["count"], 2) << other.dump();
  EXPECT_EQ(services.recognition.queues().pictures_held(), 0);
}

// A tool call whose client hangs up while its picture waits for the worker
// is withdrawn: the picture is never recognised, stored or counted.
TEST_F(AppTest, McpDetectionsOfAClientThatHasGoneAreWithdrawn) {
  testkit::serve_v16_pipeline_models(service_);
  OneBusyWorker server(config());
  ASSERT_TRUE(server.ready());
  Services& services = server.services();

  const std::string session = open_session_from(server.port(), "127.0.0.2");
  ASSERT_FALSE(session.empty());
  const std::string body = detect_call(testkit::car_picture_png());
  const int fd = testkit::connect_from(server.port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
                              "Content-Type: application/json\r\nMcp-Session-Id: " + session +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  const bool held = sent && eventually([&] { return services.recognition.queues().pictures_of("127.0.0.2") == 1; }, 20s);
  ::close(fd);
  EXPECT_TRUE(sent);
  ASSERT_TRUE(held);
  // Withdrawn while the worker is still busy.
  EXPECT_TRUE(eventually([&] { return services.recognition.queues().pictures_of("127.0.0.2") == 0; }, 20s));
  server.release();  // the worker's own picture is done
  EXPECT_EQ(services.counters.recognised(), 0);
  EXPECT_TRUE(services.records.agent_history(1000).rows.empty());
}

// Which MCP requests share the request threads that make costly answers,
// told on the event loop from the body as sent: a call of
// get_history, whatever else the body holds, and never another tool's call
// however large its picture. Each JSON body is told as the full reading of
// the message (parse_json, parse_message) tells it.
TEST(McpCostlyCalls, TheToolCalledAsTheMessageIsReadWhateverTheBodysSize) {
  auto server = std::make_shared<mcp::Server>("t", "1");
  server->on_tool_answer_cost([](const std::string&, const Json&) { return std::size_t{1}; }, {"get_history"});
  const auto manager = std::make_shared<McpSessionManager>(server);
  const std::string picture(64 * 1024, 'A');
  const auto call = [](const std::string& params) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}";
  };
  struct Case {
    const char* what;
    std::string method;
    std::string body;
    bool costly;
    bool json = true;
  };
  const std::vector<Case> cases = {
      {"history", "POST", call(R"({"name":"get_history","arguments":{"limit":1000}})"), true},
      {"a picture", "POST", call(R"({"name":"detect_plate","arguments":{"image_base64":")" + picture + R"("}})"), false},
      {"history after a long argument", "POST",
       call(R"({"arguments":{"pad":")" + picture + R"(","n":[1,-2.5e3,true,null,{}]},"name":"get_history"})"), true},
      {"the last name counts", "POST",
       call(R"({"name":"detect_plate","arguments":{"image_base64":")" + picture + R"("},"name":"get_history"})"), true},
      {"the last name counts, other way", "POST", call(R"({"name":"get_history","name":"detect_plate"})"), false},
      {"the last params count", "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_history"},"params":{"name":"x"}})", false},
      {"escaped names", "POST", call(R"({"na\u006de":"get_\u0068istory"})"), true},
      {"escaped quotes and backslashes in a string", "POST",
       call(R"({"arguments":{"s":"a\"},\"name\":\"x\\"},"name":"get_history"})"), true},
      {"a name that is not text", "POST", call(R"({"name":["get_history"]})"), false},
      {"another method", "POST",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"name":"get_history","x":")" + picture + R"("}})",
       false},
      {"a batch", "POST", "[" + call(R"({"name":"detect_plate"})") + "]", true, false},
      {"not JSON", "POST", call(R"({"name":"get_history")"), true, false},
      {"a stream's opening", "GET", "", false, false},
  };
  for (const Case& c : cases) {
    web::RequestMessage message;
    message.method = c.method;
    message.path = "/mcp";
    message.body = c.body;
    EXPECT_EQ(manager->costly(web::Request(std::move(message))), c.costly) << c.what;
    if (c.json) {
      EXPECT_EQ(server->costly(mcp::parse_message(parse_json(c.body))), c.costly) << c.what;
    }
  }
}

// What an MCP request costs for its share of the costly request threads,
// told on the event loop from the body as sent: a get_history call the
// rows it asks for (its limit; 20 without one; 1,000 for one outside
// 0..1,000, which is answered so; 1 for one refused, and at least 1),
// found past long arguments and as the full reading of the message finds
// it (the last of repeated keys); 0 for another tool's call; text the scan
// cannot follow, and a limit too long for it to read (a whole number
// written out at length is one the call takes), the costliest call's
// 1,000.
TEST(McpCostlyCalls, AHistoryCallCostsTheRowsItAsksFor) {
  auto server = std::make_shared<mcp::Server>("t", "1");
  server->on_tool_answer_cost([](const std::string&, const Json&) { return std::size_t{1}; }, {"get_history"});
  server->on_tool_work(tool_work, 1000);
  const auto manager = std::make_shared<McpSessionManager>(server);
  const std::string pad(64 * 1024, 'A');
  const auto call = [](const std::string& params) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}";
  };
  const auto history = [&](const std::string& arguments) {
    return call(R"({"name":"get_history","arguments":)" + arguments + "}");
  };
  struct Case {
    const char* what;
    std::string body;
    std::size_t cost;
    bool json = true;
  };
  const std::vector<Case> cases = {
      {"a limit", history(R"({"limit":50})"), 50},
      {"the most", history(R"({"limit":1000})"), 1000},
      {"no arguments", call(R"({"name":"get_history"})"), 20},
      {"no limit", history("{}"), 20},
      {"a null limit", history(R"({"limit":null})"), 20},
      {"none asked for", history(R"({"limit":0})"), 1},
      {"beyond the most", history(R"({"limit":5000})"), 1000},
      {"below the least", history(R"({"limit":-3})"), 1000},
      {"a whole number written as a real", history(R"({"limit":1e2})"), 100},
      {"true", history(R"({"limit":true})"), 1},
      {"text, refused", history(R"({"limit":"50"})"), 1},
      {"long text, not read", history(R"({"limit":")" + pad + R"("})"), 1000, false},
      {"a whole number written out at length", history(R"({"limit":1000.)" + std::string(300, '0') + "}"), 1000},
      {"a small one written out at length", history(R"({"limit":2.)" + std::string(300, '0') + "}"), 1000, false},
      {"after a long argument", history(R"({"pad":")" + pad + R"(","limit":7})"), 7},
      {"the last limit counts", history(R"({"limit":5,"limit":900})"), 900},
      {"the last arguments count", call(R"({"arguments":{"limit":1000},"name":"get_history","arguments":{"limit":5}})"), 5},
      {"arguments that are no object", call(R"({"name":"get_history","arguments":[1000]})"), 20},
      {"another tool", call(R"({"name":"detect_plate","arguments":{"limit":1000}})"), 0},
      {"not JSON", history(R"({"limit":5)"), 1000, false},
  };
  for (const Case& c : cases) {
    web::RequestMessage message;
    message.method = "POST";
    message.path = "/mcp";
    message.body = c.body;
    EXPECT_EQ(manager->work_cost(web::Request(std::move(message))), c.cost) << c.what;
    if (c.json) {
      EXPECT_EQ(server->work_cost(mcp::parse_message(parse_json(c.body))), c.cost) << c.what;
    }
  }
}

}  // namespace
}  // namespace zantrel::server::test
