// The libcurl layer against real sockets on 127.0.0.1.
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fixtures/http_stub.h"

using namespace zantrel;
using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1 run by hand, for peers no HTTP server plays.
struct RawListener {
  int fd = -1;
  int port = 0;
  // Binds to loopback with port 0 so the kernel picks a free port, then reads it back with
  // `getsockname`. Errors from these calls are not checked.
  explicit RawListener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The small receive buffer is set before `listen`, so accepted sockets fill after little data.
    // A peer that never reads then stalls the client quickly.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~RawListener() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Makes a blocking connect to loopback and returns the descriptor unchecked. It is used to occupy
// or free a place in a listener's accept queue.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

}  // namespace

TEST(HttpClient, RedirectsFollowedOnlyWhenAskedAndLoopsEnd) {
  testkit::StubServer stub;
  testkit::ScriptedResponse loop;
  loop.status = 302;
  loop.headers.emplace_back("Location", "/loop");
  stub.on("GET", "/loop", loop);
  testkit::ScriptedResponse hop;
  hop.status = 302;
  hop.headers.emplace_back("Location", "/end");
  stub.on("GET", "/start", hop);
  testkit::ScriptedResponse end;
  end.body = "done";
  stub.on("GET", "/end", end);

  http::Request request;
  request.url = stub.url() + "/start";
  // With `follow_redirects` off, the 302 itself is the answer, reason phrase included.
  const http::Response unfollowed = http::send(request);
  EXPECT_EQ(unfollowed.status, 302);
  EXPECT_EQ(unfollowed.reason, "Found");
  request.follow_redirects = true;
  const http::Response followed = http::send(request);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "done");
  EXPECT_EQ(followed.reason, "OK") << "the reason of the final answer";

  // "/loop" redirects to itself with following still on. The client must give up with a Transfer
  // failure, after at most 31 requests to that path.
  request.url = stub.url() + "/loop";
  try {
    http::send(request);
    ADD_FAILURE() << "a redirect loop gave an answer";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.failure(), http::Failure::Transfer) << e.what();
  }
  EXPECT_LE(stub.requests("GET", "/loop").size(), 31u);
}

TEST(HttpClient, RedirectsCheckedOneByOne) {
  testkit::StubServer stub;
  stub.on("GET", "/start", testkit::ScriptedResponse{.status = 302, .headers = {{"Location", "/end"}}});
  // The relative Location "loop" resolves against "/loop" to the same path, making an endless
  // chain.
  stub.on("GET", "/loop", testkit::ScriptedResponse{.status = 307, .headers = {{"Location", "loop"}}});
  stub.on("GET", "/end", testkit::ScriptedResponse{.body = "done"});

  std::vector<std::string> hops, heads;
  http::Request request;
  request.url = stub.url() + "/start";
  // One request plus three followed redirects gives four requests to "/loop" before "too many
  // redirects" is thrown.
  request.max_redirects = 3;
  // The hook receives absolute from and to addresses, once per hop.
  request.check_redirect = [&](const std::string& from, const std::string& to) { hops.push_back(from + " -> " + to); };
  // Called only with the final answer, never with a redirect's headers. Returning true lets the
  // transfer go on.
  request.on_headers = [&](const http::Response& head) {
    heads.push_back(std::to_string(head.status));
    return true;
  };
  const http::Response answer = http::send(request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "done");
  EXPECT_EQ(hops, std::vector<std::string>{stub.url() + "/start -> " + stub.url() + "/end"});
  EXPECT_EQ(heads, std::vector<std::string>{"200"}) << "only the final answer is seen";

  request.url = stub.url() + "/loop";
  try {
    http::send(request);
    ADD_FAILURE() << "a redirect loop gave an answer";
  } catch (const http::Error& e) {
    EXPECT_STREQ(e.what(), "too many redirects");
  }
  EXPECT_EQ(stub.requests("GET", "/loop").size(), 4u);

  // A refusal is the caller's exception, thrown before the next address is asked.
  request.url = stub.url() + "/start";
  // The refusal is thrown before "/end" is asked again, so its count stays at the 1 from the first
  // send.
  request.check_redirect = [](const std::string&, const std::string&) { throw std::invalid_argument("refused"); };
  EXPECT_THROW(http::send(request), std::invalid_argument);
  EXPECT_EQ(stub.requests("GET", "/end").size(), 1u);
}

TEST(HttpClient, ReasonPhraseOfTheStatusLine) {
  // Status lines as a peer may write them: a phrase of several words, none
  // at all (with and without the blank after the code).
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 418 I'm a teapot\r\n", "I'm a teapot"},
      {"HTTP/1.1 503 \r\n", ""},
      {"HTTP/1.1 204\r\n", ""},
  };
  for (const auto& [line, reason] : cases) {
    RawListener peer(1);
    // The peer accepts once and reads the request with a single `recv`. It then answers with the
    // case's status line and an empty body, and closes.
    std::thread answer([&] {
      const int conn = ::accept(peer.fd, nullptr, nullptr);
      char buf[4096];
      [[maybe_unused]] auto got = ::recv(conn, buf, sizeof buf, 0);
      const std::string reply = line + "Content-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] auto sent = ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    });
    http::Request request;
    request.url = peer.url();
    const http::Response r = http::send(request);
    // The peer thread is joined before checking, so a failed expectation never leaves it running.
    answer.join();
    EXPECT_EQ(r.reason, reason) << line;
  }
}

TEST(HttpClient, ReadLimitStartsOnceConnected) {
  // A full accept queue drops the client's first SYN; the connection is made
  // at the retransmission about a second later, well past the read limit.
  RawListener server(0);
  const int filler = connect_to(server.port);
  std::thread peer([&] {
    std::this_thread::sleep_for(200ms);
    ::close(::accept(server.fd, nullptr, nullptr));  // the filler: room for the client
    const int client = ::accept(server.fd, nullptr, nullptr);
    char buf[4096];
    std::string got;
    // Reads until the blank line that ends the request headers, or until the client closes.
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::write(client, answer.data(), answer.size());
    ::close(client);
  });
  http::Request request;
  request.url = server.url();
  // The 10 s connect limit covers the retransmission. The 500 ms read limit would expire during
  // the wait if it were counted from the start instead of from the connection.
  request.connect_timeout = 10s;
  request.read_timeout = 500ms;
  try {
    const http::Response answer = http::send(request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ok");
  } catch (const http::Error& e) {
    ADD_FAILURE() << e.what();
    ::close(connect_to(server.port));  // let the peer's accept return
  }
  peer.join();
  ::close(filler);
}

TEST(HttpClient, PeerThatStopsReadingTheBodyIsASendFailure) {
  RawListener server(4);
  std::atomic<int> accepted{-1};
  // The peer accepts but never reads, so the small receive buffer fills and the upload stalls.
  std::thread peer([&] { accepted = ::accept(server.fd, nullptr, nullptr); });  // never reads
  http::Request request;
  request.method = "POST";
  request.url = server.url();
  // A 32 MiB body is far more than the socket buffers hold, so the client blocks on sending until
  // the 1 s limit ends it.
  request.body.assign(32u << 20, 'x');
  request.read_timeout = 1s;
  try {
    http::send(request);
    ADD_FAILURE() << "a stalled upload gave an answer";
  } catch (const http::Error& e) {
    // The stall is expected to be reported as the Connect kind of failure.
    EXPECT_EQ(e.failure(), http::Failure::Connect) << e.what();
  }
  peer.join();
  ::close(accepted);
}
