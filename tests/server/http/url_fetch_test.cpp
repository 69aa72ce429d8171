// Addresses fetched on a request's behalf (Request::fetched) on a real server
// on 127.0.0.1, from remote servers on 127.0.0.1: the request's handler gives
// its thread back while the remote server is asked and runs again once the
// bytes are in; a client that goes ends its download; the server's stop
// answers a request still waiting for one; and the bytes are charged to the
// client's share of the body budget as they arrive.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "fixtures/picture_server.h"
#include "http_test_kit.h"
#include "net/url_guard.h"
#include "server/http/request.h"

namespace zantrel::web {
namespace {

using namespace std::chrono_literals;
using testing::engine_options;
using testing::request;
using testing::start_server;
using testing::wait_until;

net::FetchPolicy loopback_allowed() {
  net::FetchPolicy policy;
  policy.allow.push_back(*net::Cidr::parse("127.0.0.0/8"));
  return policy;
}

// GET /fetch?url=... answers how many bytes it fetched; GET /ping "pong".
RouteTable fetching_routes(std::atomic<int>& runs) {
  RouteTable routes;
  routes.add(Route{.method = "GET",
                   .path = "/fetch",
                   .name = "fetch",
                   .handler = [&runs](const Request& r) {
                     ++runs;
                     const std::string_view bytes = r.fetched(r.query("url").value_or(""), loopback_allowed(), {});
                     return Response::text(std::to_string(bytes.size()));
                   }});
  routes.add(Route{.method = "GET", .path = "/ping", .name = "ping", .handler = [](const Request&) {
                     return Response::text("pong");
                   }});
  return routes;
}

// With one request thread, a request waiting for a remote server that sends
// slowly (above the least rate) leaves it to the next request; the
// server's stop answers the waiting one, whose handler runs again.
TEST(FetchedApart, AWaitForARemoteServerHoldsNoRequestThreadAndTheStopAnswersIt) {
  testkit::PictureServer remote(std::string(1 << 20, 'x'), 4096);
  std::atomic<int> runs{0};
  ServerOptions o = engine_options();
  o.connection_threads = 1;
  auto server = start_server(fetching_routes(runs), o);
  auto fetching = std::async(std::launch::async, [&] { return request(*server, "GET", "/fetch?url=" + remote.url()); });
  ASSERT_TRUE(wait_until([&] { return remote.begun() == 1; }));
  const http::Response ping = request(*server, "GET", "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "pong");
  EXPECT_EQ(remote.whole(), 0);
  server->stop();
  const http::Response fetched = fetching.get();
  EXPECT_EQ(fetched.status, 500);  // the download failed as the server stopped; the handler let it pass
  EXPECT_EQ(runs, 2);
}

// A client that goes while its picture is fetched: the download ends (the
// remote server sees its connection close) and the handler does not run
// again.
TEST(FetchedApart, AClientThatGoesEndsItsDownload) {
  testkit::PictureServer remote(std::string(1 << 20, 'x'), 4096);
  std::atomic<int> runs{0};
  auto server = start_server(fetching_routes(runs));
  const int fd = testing::connect_to(server->port());
  ASSERT_GE(fd, 0);
  const std::string get = "GET /fetch?url=" + remote.url() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  ASSERT_TRUE(wait_until([&] { return remote.begun() == 1; }));
  ::close(fd);
  EXPECT_TRUE(wait_until([&] { return remote.open() == 0; }, 20s));
  EXPECT_EQ(runs, 1);
}

// The bytes count against the client's share of the body budget (a
// quarter of 1 MiB here): a picture larger than that is refused for good,
// naming the settings; a smaller one is fetched whole.
TEST(FetchedApart, APictureLargerThanItsClientsShareIsRefusedWithoutRetryAfter) {
  testkit::PictureServer large(std::string(512 << 10, 'x'), 0);
  testkit::PictureServer small(std::string(100 << 10, 'x'), 0);
  std::atomic<int> runs{0};
  ServerOptions o = engine_options();
  o.body_budget_bytes = 1 << 20;
  auto server = start_server(fetching_routes(runs), o);
  const http::Response refused = request(*server, "GET", "/fetch?url=" + large.url());
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("Picture at the URL too large for this server"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("server.body_budget_per_client_percent"), std::string::npos) << refused.body;
  EXPECT_FALSE(refused.has_header("retry-after"));
  const http::Response fetched = request(*server, "GET", "/fetch?url=" + small.url());
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, std::to_string(100 << 10));
}

}  // namespace
}  // namespace zantrel::web
