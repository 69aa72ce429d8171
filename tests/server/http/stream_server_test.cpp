// Streamed answers, mounts and the server's life: client disconnects,
// shut-down with open streams, failing producers, the connection pool,
// bind failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/stopwatch.h"
#include "http_test_kit.h"

using namespace zantrel;
using namespace zantrel::web;
using namespace zantrel::web::testing;
using namespace std::chrono_literals;

namespace {

// Reads a stream until `enough` says so, then hangs up.
http::Response read_stream(const Server& server, const std::string& target,
                           std::function<bool(const std::string&)> enough) {
  http::Request r;
  r.url = url(server, target);
  auto body = std::make_shared<std::string>();
  r.on_data = [body, enough](const char* d, size_t n) {
    body->append(d, n);
    return !enough(*body);
  };
  http::Response res;
  try {
    res = http::send(r);
  } catch (const http::Error&) {
  }
  res.body = *body;
  return res;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(Streams, EventStreamFramesEndWhenTheClientLeaves) {
  auto log = std::make_shared<StreamLog>();
  auto server = start_server(test_routes(log));
  http::Response head;
  http::Request r;
  r.url = url(*server, "/api/events");
  std::string body;
  r.on_headers = [&](const http::Response& h) {
    head = h;
    return true;
  };
  r.on_data = [&](const char* d, size_t n) {
    body.append(d, n);
    return body.find("data: {\"n\": 2}\n\n") == std::string::npos;
  };
  try {
    http::send(r);  // returns or fails as we hang up
  } catch (const http::Error&) {
  }
  EXPECT_EQ(head.header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(head.header("cache-control"), "no-cache");
  EXPECT_EQ(head.header("x-accel-buffering"), "no");
  EXPECT_EQ(head.header("transfer-encoding"), "chunked");
  EXPECT_EQ(body.rfind("event: connected\ndata: {}\n\ndata: {\"n\": 0}\n\ndata: {\"n\": 1}\n\n", 0), 0u) << body;
  EXPECT_TRUE(eventually([&] { return log->closed == 1; }));

  // A stream that writes nothing still learns that its client has gone.
  read_stream(*server, "/api/quiet", [](const std::string& b) { return b.find("\n\n") != std::string::npos; });
  EXPECT_TRUE(eventually([&] { return log->closed == 2; }));
}

TEST(Streams, StopEndsOpenStreamsAndIdleConnectionsAtOnce) {
  auto log = std::make_shared<StreamLog>();
  ServerOptions o;
  o.keep_alive_timeout_sec = 60;  // idle connections must not hold stop() back
  auto server = start_server(test_routes(log), o);
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(20);
  for (size_t i = 0; i < bodies.size(); ++i) {
    clients.emplace_back([&, i] { bodies[i] = read_stream(*server, "/api/quiet", [](const std::string&) { return false; }).body; });
  }
  ASSERT_TRUE(eventually([&] { return log->opened == 20; }));
  // 20 open streams and an idle keep-alive connection: the pool, sized
  // apart, still answers others.
  std::mutex idle_mutex;
  std::string idle_reply;
  std::thread idle([&] {
    // One request on a keep-alive connection, then read until it closes.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server->port()));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string get = "GET /api/items/1?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ::send(s, get.data(), get.size(), MSG_NOSIGNAL);
      char buf[4096];
      for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) {
        std::lock_guard lock(idle_mutex);
        idle_reply.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(s);
  });
  EXPECT_EQ(request(*server, "GET", "/api/items/2").status, 200);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(idle_mutex);
    return idle_reply.find(R"({"item_id":1})") != std::string::npos;
  }));

  Stopwatch watch;
  server->stop();
  const double seconds = watch.seconds();
  for (auto& c : clients) c.join();
  idle.join();
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(log->closed, 20);
  for (const auto& b : bodies) EXPECT_EQ(b, "event: connected\ndata: {}\n\n");  // ended cleanly
  EXPECT_NE(idle_reply.find("200 OK"), std::string::npos);
  server->stop();  // twice is harmless
}

TEST(Streams, FailingProducerCutsOnlyItsConnection) {
  auto server = start_server(test_routes());
  http::Request r;
  r.url = url(*server, "/api/bad-stream");
  EXPECT_THROW(http::send(r), http::Error);
  EXPECT_EQ(request(*server, "GET", "/api/items/1").status, 200);
}

TEST(Mounts, SubHandlerGetsTheRequestUnchanged) {
  auto server = start_server(test_routes());
  struct Case {
    const char* target;
    const char* sub_path;
  };
  for (const Case& c : {Case{"/mcp", ""}, Case{"/mcp/", "/"}, Case{"/mcp/x/y?pretty=false", "/x/y"}}) {
    SCOPED_TRACE(c.target);
    auto r = request(*server, "POST", c.target,
                     {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s1"}, {"Origin", "http://localhost:9"}},
                     R"({"jsonrpc":"2.0"})");
    EXPECT_EQ(r.status, 200);
    Json j = parse_json(r.body);
    EXPECT_EQ(j["method"], "POST");
    EXPECT_EQ(j["sub_path"], c.sub_path);
    EXPECT_EQ(j["session"], "s1");
    EXPECT_EQ(j["body"], R"({"jsonrpc":"2.0"})");
    EXPECT_EQ(r.header("mcp-session-id"), "abc123");
    EXPECT_EQ(r.header("access-control-expose-headers"), "Mcp-Session-Id");
  }
  // A foreign page's reads reach the sub-handler, which is told.
  auto foreign = request(*server, "OPTIONS", "/mcp?pretty=false", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(parse_json(foreign.body)["origin_allowed"], false);
  EXPECT_FALSE(foreign.has_header("access-control-allow-origin"));
  // JSON answers of the mount are indented like any other.
  EXPECT_EQ(request(*server, "DELETE", "/mcp").body.rfind("{\n  \"method\": \"DELETE\"", 0), 0u);
  auto s = read_stream(*server, "/mcp", [](const std::string&) { return false; });
  EXPECT_EQ(s.body, "event: message\ndata: {\"hello\": 1}\ndata: second\n\n");
  // "/mcpx" is not below the mount.
  EXPECT_EQ(request(*server, "POST", "/mcpx").status, 404);
}

TEST(ServerLife, TakenPortIsABindError) {
  auto first = start_server(test_routes());
  ServerOptions o;
  o.port = first->port();
  Server second(test_routes(), o);
  try {
    second.bind();
    FAIL() << "bound a taken port";
  } catch (const BindError& e) {
    EXPECT_STREQ(e.kind(), "RuntimeError");
    EXPECT_NE(std::string(e.what()).find("address already in use"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(std::to_string(first->port())), std::string::npos) << e.what();
  }
  EXPECT_EQ(request(*first, "GET", "/api/items/1").status, 200);
}

TEST(ServerLife, ServeOnTheCallingThreadUntilStopped) {
  ServerOptions o;
  o.port = 0;
  Server server(test_routes(), o);
  server.bind();
  std::thread serving([&] { server.serve(); });
  EXPECT_TRUE(eventually([&] {
    try {
      return request(server, "GET", "/api/items/1").status == 200;
    } catch (const http::Error&) {
      return false;
    }
  }));
  server.stop();
  serving.join();
  EXPECT_TRUE(server.stopping());
  EXPECT_THROW(request(server, "GET", "/api/items/1"), http::Error);
}

}  // namespace
