// CORS before routing (allowed origins, preflights, refused writes) and the
// Host check against DNS rebinding, through a real server.
#include <gtest/gtest.h>

#include "fixtures/loopback_hosts.h"
#include "http_test_kit.h"

using namespace zantrel;
using namespace zantrel::web;
using namespace zantrel::web::testing;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(Cors, DefaultOriginsAreOwnOriginAndLoopback) {
  auto server = start_server(test_routes());
  const std::string own = "http://127.0.0.1:" + std::to_string(server->port());
  struct Case {
    std::string method, target, origin;
    int status;
    bool cors;  // Access-Control-Allow-Origin echoed
  };
  const std::vector<Case> cases = {
      {"GET", "/api/items/1", own, 200, true},
      {"GET", "/api/items/1", "http://localhost:3000", 200, true},
      {"GET", "/api/items/1", "http://localhost", 200, true},
      {"DELETE", "/api/items/1", "http://[::1]:8080", 200, true},
      {"GET", "/api/nothing", "http://127.0.0.1:1", 404, true},  // answers of the framework get them too
      // A foreign page may not read (no CORS headers) and may not write.
      {"GET", "/api/items/1", "http://evil.example", 200, false},
      {"GET", "/api/items/1", "http://localhost.evil.example:80", 200, false},
      {"GET", "/api/items/1", "null", 200, false},
      {"DELETE", "/api/items/1", "http://evil.example", 403, false},
      {"POST", "/api/items/batch-delete", "http://127.0.0.2:8000", 403, false},
      {"PUT", "/api/threads?count=2", "https://evil.example", 403, false},
      {"POST", "/mcp/", "http://evil.example", 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " from " + c.origin);
    auto r = request(*server, c.method, c.target, {{"Origin", c.origin}}, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status);
    if (c.cors) {
      EXPECT_EQ(r.header("access-control-allow-origin"), c.origin);
      EXPECT_EQ(r.header("access-control-expose-headers"), "Mcp-Session-Id");
      EXPECT_EQ(r.header("vary"), "Origin");
    } else {
      for (const auto& [k, v] : r.headers) EXPECT_EQ(k.rfind("access-control-", 0), std::string::npos) << k;
    }
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\n  \"detail\": \"Origin not allowed\"\n}");
    }
  }
  // Without an Origin: no CORS headers at all.
  auto plain = request(*server, "GET", "/api/items/1");
  EXPECT_FALSE(plain.has_header("access-control-allow-origin"));
}

TEST(Cors, Preflights) {
  auto server = start_server(test_routes());
  struct Case {
    std::string origin, method;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"http://localhost:5173", "DELETE", 200, "OK"},
      {"http://localhost:5173", "PATCH", 400, "Disallowed CORS method"},
      {"http://evil.example", "POST", 400, "Disallowed CORS origin"},
      {"http://evil.example", "TRACE", 400, "Disallowed CORS origin, method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.method);
    // Any path: the preflight is answered before routing.
    auto r = request(*server, "OPTIONS", "/api/whatever",
                     {{"Origin", c.origin},
                      {"Access-Control-Request-Method", c.method},
                      {"Access-Control-Request-Headers", "content-type, x-custom"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    const bool origin_ok = c.origin.find("evil") == std::string::npos;
    EXPECT_EQ(r.header("access-control-allow-origin"), origin_ok ? c.origin : "");
    EXPECT_EQ(r.header("access-control-allow-methods"), origin_ok ? "GET, POST, PUT, DELETE, OPTIONS" : "");
    EXPECT_EQ(r.header("access-control-max-age"), origin_ok ? "600" : "");
    EXPECT_EQ(r.header("access-control-allow-headers"), origin_ok ? "content-type, x-custom" : "");
  }
  // OPTIONS that is no preflight is routed like any method.
  auto r = request(*server, "OPTIONS", "/api/items/1", {{"Origin", "http://localhost:1"}});
  EXPECT_EQ(r.status, 405);
}

TEST(Cors, StarAllowsEveryOrigin) {
  ServerOptions o = engine_options();
  o.cors.allow_origins = std::vector<std::string>{"*"};
  auto server = start_server(test_routes(), o);
  auto r = request(*server, "DELETE", "/api/items/3", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_FALSE(r.has_header("vary"));
  // With a cookie the origin itself is named ("*" does not cover credentials).
  auto c = request(*server, "GET", "/api/items/3", {{"Origin", "http://evil.example"}, {"Cookie", "a=b"}});
  EXPECT_EQ(c.header("access-control-allow-origin"), "http://evil.example");
  auto pre = request(*server, "OPTIONS", "/x", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "*");
  EXPECT_FALSE(pre.has_header("access-control-allow-headers"));
}

TEST(Cors, ListedOriginsAndSameOrigin) {
  ServerOptions o = engine_options();
  o.host_check.enabled = false;  // reached by name: the page's own origin is the Host it used
  o.cors.allow_origins = std::vector<std::string>{"https://dash.example:*"};
  auto server = start_server(test_routes(), o);
  const std::string host = "myhost:" + std::to_string(server->port());
  EXPECT_EQ(request(*server, "DELETE", "/api/items/1", {{"Origin", "https://dash.example:8443"}}).status, 200);
  EXPECT_EQ(request(*server, "DELETE", "/api/items/1", {{"Origin", "http://dash.example:8443"}}).status, 403);
  EXPECT_EQ(request(*server, "DELETE", "/api/items/1", {{"Origin", "http://localhost:1"}}).status, 403);
  EXPECT_EQ(request(*server, "DELETE", "/api/items/1", {{"Origin", "http://" + host}, {"Host", host}}).status, 200);
}

TEST(HostCheck, LoopbackServerRefusesForeignHostNames) {
  auto server = start_server(test_routes());
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"LOCALHOST", 200},
      {"[::1]:" + port, 200},     {"evil.example:" + port, 421}, {"127.0.0.1.nip.io:" + port, 421},
      {"[::2]:" + port, 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = request(*server, "GET", "/api/items/1", {{"Host", c.host}, {"Origin", "http://" + c.host}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 421) {
      EXPECT_EQ(r.body, "{\n  \"detail\": \"Invalid Host header\"\n}");
      EXPECT_FALSE(r.has_header("access-control-allow-origin"));
    }
  }
  // A server bound elsewhere, or with the check off, takes any name.
  ServerOptions off = engine_options();
  off.host_check.enabled = false;
  auto open = start_server(test_routes(), off);
  EXPECT_EQ(request(*open, "GET", "/api/items/1", {{"Host", "evil.example"}}).status, 200);
}

TEST(Origins, DefaultsAndLoopbackNames) {
  EXPECT_EQ(default_allowed_origins("127.0.0.1", 8000),
            (std::vector<std::string>{"http://127.0.0.1:8000", "http://localhost:*", "http://127.0.0.1:*",
                                      "http://[::1]:*", "https://localhost:*", "https://127.0.0.1:*",
                                      "https://[::1]:*"}));
  EXPECT_EQ(default_allowed_origins("::1", 9000).front(), "http://[::1]:9000");
  EXPECT_EQ(default_allowed_origins("0.0.0.0", 9000).front(), "http://localhost:*");
}

// The check is on for every form of a loopback host that the server can
// bind (the loopback rule's table); its other hosts are never bound here.
TEST(HostCheck, OnForEveryBindableLoopbackForm) {
  std::vector<std::string> bound;
  for (const auto& c : testkit::loopback_cases()) {
    if (!c.loopback) continue;
    SCOPED_TRACE(c.host);
    ServerOptions o = engine_options();
    o.host = c.host;
    std::unique_ptr<Server> server;
    try {
      server = start_server(test_routes(), o);
    } catch (const std::exception&) {
      continue;  // a form the C library does not bind (a name with a trailing dot, say)
    }
    http::Request get;
    get.url = testkit::url_with_host(c.host, "") + ":" + std::to_string(server->port()) + "/api/items/1";
    get.headers = {{"Host", "evil.example"}};
    EXPECT_EQ(http::send(get).status, 421);
    bound.push_back(c.host);
  }
  // The plain forms at least are bound and checked.
  for (const char* host : {"127.0.0.1", "127.1", "::1", "localhost"})
    EXPECT_NE(std::find(bound.begin(), bound.end(), host), bound.end()) << host;
}

}  // namespace
