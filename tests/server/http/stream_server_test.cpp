// Streamed answers, mounts and the server's life: client disconnects,
// shut-down with open streams, failing producers, streams woken by their
// sources, the connection pool, bind failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/stopwatch.h"
#include "fixtures/build_speed.h"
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
  ServerOptions o = engine_options();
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

// ---------------------------------------------------------------- woken streams

// A source the test feeds from its own threads, pulled when its wake is
// notified.
struct FedSource {
  std::mutex mutex;
  std::string waiting;    // bytes for the next pull
  bool finished = false;  // the next pull ends the stream
  std::atomic<int> pulls{0};
  std::atomic<bool> dropped{false};
  // While `hold` is set, a pull waits for it to clear (holding its loop
  // thread), so that the test can notify while a pull runs.
  std::atomic<bool> hold{false}, holding{false};
  const std::shared_ptr<StreamWake> wake = std::make_shared<StreamWake>();

  void feed(const std::string& bytes, bool last = false) {
    {
      std::lock_guard lock(mutex);
      waiting += bytes;
      finished = finished || last;
    }
    wake->notify();
  }
  StreamStep pull(std::string& out) {
    ++pulls;
    if (hold) {
      holding = true;
      while (hold) std::this_thread::sleep_for(1ms);
      holding = false;
    }
    std::lock_guard lock(mutex);
    out.swap(waiting);
    return finished ? StreamStep::done : StreamStep::wait;
  }
};

struct FedSources {
  std::mutex mutex;
  std::vector<std::shared_ptr<FedSource>> all;
  std::shared_ptr<FedSource> last() {
    std::lock_guard lock(mutex);
    return all.empty() ? nullptr : all.back();
  }
};

// /woken (an event stream) and /woken-plain (any other) answer a woken
// stream of a new source, fed its first bytes by the handler (before the
// engine has taken the answer); /ping answers "pong".
RouteTable woken_routes(const std::shared_ptr<FedSources>& sources) {
  RouteTable t;
  const std::pair<const char*, const char*> kinds[] = {{"/woken", "text/event-stream"}, {"/woken-plain", "text/plain"}};
  for (const auto& [path, type] : kinds) {
    t.add({.method = "GET", .path = path, .name = path + 1, .answer = Answer::other,
           .handler = [sources, type = std::string(type)](const Request&) {
             auto source = std::make_shared<FedSource>();
             {
               std::lock_guard lock(sources->mutex);
               sources->all.push_back(source);
             }
             source->feed("first\n");
             struct Drop {
               std::shared_ptr<FedSource> source;
               ~Drop() { source->dropped = true; }
             };
             // Made in place: a temporary Drop would mark the source dropped at once.
             const std::shared_ptr<Drop> drop(new Drop{source});
             return Response::pull_stream(
                 type, [drop](std::string& out) { return drop->source->pull(out); }, source->wake);
           }});
  }
  t.add({.method = "GET", .path = "/ping", .name = "ping", .handler = [](const Request&) { return Response::text("pong"); }});
  return t;
}

// A raw client of 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(connect_to(port)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const std::string& data) { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // Reads until `text` has arrived since the last call (true), the server
  // closes or `limit` passes.
  bool read_until(const std::string& text, std::chrono::milliseconds limit = 5000ms) {
    read([&] { return got_.find(text, seen_) != std::string::npos; }, limit);
    const std::size_t at = got_.find(text, seen_);
    if (at == std::string::npos) return false;
    seen_ = at + text.size();
    return true;
  }
  // Whether the server closes the connection within `limit`.
  bool closes(std::chrono::milliseconds limit = 5000ms) {
    read([] { return false; }, limit);
    return closed_;
  }
  // Ends the connection with a reset.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  const std::string& got() const { return got_; }

 private:
  template <class Done>
  void read(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && !closed_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) closed_ = true;
      else got_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::string got_;
  std::size_t seen_ = 0;
  bool closed_ = false;
};

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

struct WokenKind {
  const char* path;
  bool event_stream;
};
const WokenKind kWokenKinds[] = {{"/woken", true}, {"/woken-plain", false}};

TEST(WokenStreams, ArePulledWhenNotifiedOnceForManyNotifiesAndNeverOnATimer) {
  auto sources = std::make_shared<FedSources>();
  ServerOptions o = engine_options();
  o.event_keep_alive_sec = 3600;  // no keep-alive comment in this test
  auto server = start_server(woken_routes(sources), o);
  for (const WokenKind& kind : kWokenKinds) {
    SCOPED_TRACE(kind.path);
    RawClient client(server->port());
    client.send(get(kind.path));
    // What the handler fed before the engine took the answer arrives.
    ASSERT_TRUE(client.read_until("first\n")) << client.got();
    const auto source = sources->last();
    // Waiting: no pull until a notify.
    std::this_thread::sleep_for(300ms);
    const int waiting = source->pulls;
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(source->pulls, waiting);
    // A notify from another thread is sent on at once.
    std::thread([&] { source->feed("second\n"); }).join();
    EXPECT_TRUE(client.read_until("second\n")) << client.got();
    EXPECT_EQ(source->pulls, waiting + 1);

    // A thousand notifies while a pull runs come to one more pull after it.
    source->hold = true;
    source->feed("third\n");
    ASSERT_TRUE(wait_until([&] { return source->holding.load(); }));
    const int held = source->pulls;
    {
      std::vector<std::thread> notifiers;
      for (int t = 0; t < 4; ++t) {
        notifiers.emplace_back([&] {
          for (int i = 0; i < 250; ++i) source->wake->notify();
        });
      }
      for (auto& t : notifiers) t.join();
    }
    source->hold = false;
    EXPECT_TRUE(client.read_until("third\n")) << client.got();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(source->pulls, held + 1);

    // Its last bytes end it; the source goes, and a notify after that does
    // nothing.
    source->feed("last\n", true);
    EXPECT_TRUE(client.read_until("last\n\r\n0\r\n\r\n")) << client.got();
    EXPECT_TRUE(wait_until([&] { return source->dropped.load(); }));
    source->wake->notify();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(source->pulls, held + 2);
    if (kind.event_stream) {
      EXPECT_TRUE(client.closes());  // an event stream ends its connection
    } else {
      client.send(get("/ping"));
      EXPECT_TRUE(client.read_until("pong")) << client.got();
    }
  }
}

TEST(WokenStreams, AWaitingEventStreamStillSendsItsKeepAliveComments) {
  auto sources = std::make_shared<FedSources>();
  ServerOptions o = engine_options();
  o.event_keep_alive_sec = 1;
  auto server = start_server(woken_routes(sources), o);
  RawClient client(server->port());
  client.send(get("/woken"));
  ASSERT_TRUE(client.read_until("first\n"));
  // One comment after another, though nothing notifies; news goes out
  // between them as ever.
  EXPECT_TRUE(client.read_until("\r\n: keep-alive\n\n\r\n")) << client.got();
  sources->last()->feed("news\n");
  EXPECT_TRUE(client.read_until("news\n")) << client.got();
  EXPECT_TRUE(client.read_until("\r\n: keep-alive\n\n\r\n")) << client.got();
}

TEST(WokenStreams, AWaitingStreamEndsWithItsClientAndWithTheServer) {
  auto sources = std::make_shared<FedSources>();
  ServerOptions o = engine_options();
  o.event_keep_alive_sec = 3600;
  auto server = start_server(woken_routes(sources), o);
  // A client that goes: an event stream sees it close, any stream a reset.
  for (const WokenKind& kind : kWokenKinds) {
    SCOPED_TRACE(kind.path);
    RawClient client(server->port());
    client.send(get(kind.path));
    ASSERT_TRUE(client.read_until("first\n"));
    const auto source = sources->last();
    client.reset();
    EXPECT_TRUE(wait_until([&] { return source->dropped.load(); }, 5000ms));
  }

  // Ten waiting streams of each kind: stop() ends them at once.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    clients.back()->send(get(kWokenKinds[i % 2].path));
    ASSERT_TRUE(clients.back()->read_until("first\n"));
  }
  Stopwatch watch;
  server->stop();
  EXPECT_LT(watch.seconds(), 5.0);
  for (auto& c : clients) EXPECT_TRUE(c->closes(1000ms));
  server.reset();
  for (const auto& source : sources->all) {
    EXPECT_TRUE(source->dropped);
    source->wake->notify();  // the server is gone: nothing happens
  }
}

// An event stream whose client takes none of its bytes is dropped once
// its socket has taken nothing for write_timeout: the event streams' loop
// sweeps the connections on it for as long as it runs.
TEST(WokenStreams, AnEventStreamWhoseClientReadsNothingIsDroppedAfterTheWriteTimeout) {
  auto sources = std::make_shared<FedSources>();
  ServerOptions o = engine_options();
  o.event_keep_alive_sec = 3600;
  o.write_timeout_sec = 1;
  auto server = start_server(woken_routes(sources), o);
  RawClient client(server->port());
  client.send(get("/woken"));
  ASSERT_TRUE(client.read_until("first\n")) << client.got();
  const auto source = sources->last();
  // Far more than the two sockets hold, none of it read.
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 32; ++i) source->feed(mib);
  EXPECT_TRUE(wait_until([&] { return source->dropped.load(); }, 10s * testkit::kBuildSlowdown));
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
  ServerOptions o = engine_options();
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

TEST(ServerLife, OptionsLeftOutOrMeaninglessAreRefusedBeforeAnythingRuns) {
  // The engine has no figures of its own for what the application sets:
  // options that leave one out, or state one that means nothing, build no
  // server. The bounds themselves are taken.
  struct Case {
    const char* what;
    std::function<void(ServerOptions&)> change;
    std::string refusal;  // empty: a server is built and answers
  };
  const std::vector<Case> cases = {
      {"nothing stated", [](ServerOptions& o) { o = ServerOptions(); },
       "ServerOptions.host must name an address to bind"},
      {"no host", [](ServerOptions& o) { o.host.clear(); }, "ServerOptions.host must name an address to bind"},
      {"no request threads", [](ServerOptions& o) { o.connection_threads = 0; },
       "ServerOptions.connection_threads must be at least 1, not 0"},
      {"no connections", [](ServerOptions& o) { o.max_connections = 0; },
       "ServerOptions.max_connections must be at least 1, not 0"},
      {"negative time-out", [](ServerOptions& o) { o.write_timeout_sec = -1; },
       "ServerOptions.write_timeout_sec must be at least 1, not -1"},
      {"no event streams of a client", [](ServerOptions& o) { o.max_event_streams_per_client = 0; },
       "ServerOptions.max_event_streams_per_client must be at least 1, not 0"},
      {"no body budget", [](ServerOptions& o) { o.body_budget_bytes = 0; },
       "ServerOptions.body_budget_bytes must be at least 1, not 0"},
      {"no JSON cost factor", [](ServerOptions& o) { o.json_cost_factor = 0; },
       "ServerOptions.json_cost_factor must be at least 1, not 0"},
      {"share of no budget", [](ServerOptions& o) { o.body_budget_per_client_percent = 0; },
       "ServerOptions.body_budget_per_client_percent must be from 1 to 100, not 0"},
      {"share beyond the budget", [](ServerOptions& o) { o.body_budget_per_client_percent = 101; },
       "ServerOptions.body_budget_per_client_percent must be from 1 to 100, not 101"},
      {"prefix beyond an address", [](ServerOptions& o) { o.ipv6_client_prefix = 129; },
       "ServerOptions.ipv6_client_prefix must be from 0 to 128, not 129"},
      {"negative prefix", [](ServerOptions& o) { o.ipv6_client_prefix = -1; },
       "ServerOptions.ipv6_client_prefix must be from 0 to 128, not -1"},
      {"port beyond 16 bits", [](ServerOptions& o) { o.port = 65536; },
       "ServerOptions.port must be from 0 to 65535, not 65536"},
      {"whole budget to one client, IPv6 as one client, no body rate", [](ServerOptions& o) {
         o.body_budget_per_client_percent = 100;
         o.ipv6_client_prefix = 0;
         o.body_min_rate = 0;
       }, ""},
      {"every IPv6 address a client of its own", [](ServerOptions& o) { o.ipv6_client_prefix = 128; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions o = engine_options();
    c.change(o);
    try {
      Server server(test_routes(), o);
      EXPECT_EQ(c.refusal, "") << "built";
      server.start();
      EXPECT_EQ(request(server, "GET", "/api/items/1").status, 200);
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
}

TEST(ServerLife, ServeOnTheCallingThreadUntilStopped) {
  ServerOptions o = engine_options();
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
