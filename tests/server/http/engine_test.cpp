// The engine's own parts: the request-head reader (the entry a fuzz target
// drives), query and path decoding, multipart bodies read piece by piece,
// and on a real server: the client's presence, pulled streams with
// back-pressure, pipelined requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "http_test_kit.h"
#include "server/http/multipart.h"
#include "server/http/request_head.h"
#include "server/http/wire.h"

using namespace zantrel;
using namespace zantrel::web;
using namespace zantrel::web::testing;
using namespace std::chrono_literals;

namespace {

std::string lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

// A head of exactly `size` bytes, half of them in the request line.
std::string head_of_size(std::size_t size) {
  // The request line is "GET /" (5 bytes), size/2 - 16 'a's and " HTTP/1.1\r\n" (11 bytes), so it
  // takes size/2 bytes with integer division: 32768 for both 65536 and 65537.
  const std::string line = "GET /" + std::string(size / 2 - 16, 'a') + " HTTP/1.1\r\n";
  // "X-Big: " (7 bytes) and the closing CRLF CRLF (4 bytes) are the 11 taken off, so the header
  // part is size - line.size(). For 65537 that is 32769, making 65537 in all while each half stays
  // at or under 32 KiB + 1.
  return line + "X-Big: " + std::string(size - line.size() - 11, 'b') + "\r\n\r\n";
}

// Each raw byte string maps to an outcome (complete, incomplete or refused) and a status. The
// status is 0 unless the head is refused, and then it is 400 or 431.
TEST(RequestHead, OutcomesOfRawBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    HeadResult::Outcome outcome;
    int status;
  };
  // The head ends without its blank line, so each case chooses whether to finish it. Its Host line
  // makes any further Host, in any letter case, a duplicate.
  const std::string get = "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n";
  // With get's Host line, lines(99) gives 100 header fields, which are taken, and lines(100) gives
  // 101, which are refused with 431. The request line is not among them.
  const std::vector<Case> cases = {
      {"whole", get + "\r\n", HeadResult::complete, 0},
      {"not yet whole", get, HeadResult::incomplete, 0},
      {"empty", "", HeadResult::incomplete, 0},
      {"99 more lines (100 in all)", get + lines(99) + "\r\n", HeadResult::complete, 0},
      {"101 lines", get + lines(100) + "\r\n", HeadResult::refused, 431},
      {"over 64 KiB, unfinished", get + "X-Big: " + std::string(70000, 'a'), HeadResult::refused, 431},
      // The limit is for the request line and the header lines together.
      {"64 KiB in all", head_of_size(64 * 1024), HeadResult::complete, 0},
      {"64 KiB + 1 in all, each half under the limit", head_of_size(64 * 1024 + 1), HeadResult::refused, 431},
      {"two Host", get + "Host: y\r\n\r\n", HeadResult::refused, 400},
      {"two Host in other letter case", get + "host: x\r\n\r\n", HeadResult::refused, 400},
      {"two Content-Length", get + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", HeadResult::refused, 400},
      {"two Transfer-Encoding", get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadResult::refused, 400},
      {"Content-Length and Transfer-Encoding", get + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadResult::refused, 400},
      {"two Origin", get + "Origin: http://a\r\nOrigin: http://b\r\n\r\n", HeadResult::refused, 400},
      {"a header without a colon", get + "Broken\r\n\r\n", HeadResult::refused, 400},
      {"a bad version", "GET / HTTP/7.1\r\n\r\n", HeadResult::refused, 400},
      {"a bad length", get + "Content-Length: -5\r\n\r\n", HeadResult::refused, 400},
      {"a length that is a list", get + "Content-Length: 2, 2\r\n\r\n", HeadResult::refused, 400},
      {"a length with a sign", get + "Content-Length: +2\r\n\r\n", HeadResult::refused, 400},
      {"chunked in other letter case", get + "Transfer-Encoding: Chunked\r\n\r\n", HeadResult::complete, 0},
      {"Transfer-Encoding identity", get + "Transfer-Encoding: identity\r\n\r\n", HeadResult::refused, 400},
      {"Transfer-Encoding xchunked", get + "Transfer-Encoding: xchunked\r\n\r\n", HeadResult::refused, 400},
      {"Transfer-Encoding gzip", get + "Transfer-Encoding: gzip\r\n\r\n", HeadResult::refused, 400},
      {"chunked, then identity", get + "Transfer-Encoding: chunked, identity\r\n\r\n", HeadResult::refused, 400},
      {"gzip, then chunked", get + "Transfer-Encoding: gzip, chunked\r\n\r\n", HeadResult::refused, 400},
      {"an obsolete line folding", get + "X-A: 1\r\n 2\r\n\r\n", HeadResult::refused, 400},
      {"a folding with a tab", get + "X-A: 1\r\n\t2\r\n\r\n", HeadResult::refused, 400},
      {"a folded length", get + "Content-Length:\r\n 5\r\n\r\n", HeadResult::refused, 400},
      {"a folding right after the request line", "GET / HTTP/1.1\r\n X: 1\r\n\r\n", HeadResult::refused, 400},
      {"blanks inside a value are no folding", get + "X-A: 1 \t 2\r\n\r\n", HeadResult::complete, 0},
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), HeadResult::refused, 400},
  };
  // SCOPED_TRACE labels a failure with its case's name, and the reader's reason is printed beside
  // a wrong outcome.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HeadResult r = parse_request_head(c.bytes);
    EXPECT_EQ(r.outcome, c.outcome) << r.reason;
    EXPECT_EQ(r.status, c.status);
    // A refusal must always say why; the other outcomes are not checked for a reason.
    if (r.outcome == HeadResult::refused) {
      EXPECT_FALSE(r.reason.empty());
    }
  }
}

// A complete head is checked field by field: method, raw target, version, keep-alive, length,
// chunked flag and the header list.
TEST(RequestHead, FieldsOfAWholeHead) {
  const std::string bytes =
      "POST /api/x%20y?q=1 HTTP/1.0\r\nHost: h\r\nX-A: 1\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nbody";
  const HeadResult r = parse_request_head(bytes);
  ASSERT_EQ(r.outcome, HeadResult::complete);
  // head_size runs through the blank line that ends the head, so the 4 body bytes "body" that
  // follow are left for the caller.
  EXPECT_EQ(r.head_size, bytes.size() - 4);
  EXPECT_EQ(r.head.method, "POST");
  EXPECT_EQ(r.head.target, "/api/x%20y?q=1");
  // The version is kept as a number, with HTTP/1.0 read as 10.
  EXPECT_EQ(r.head.version, 10);
  // This HTTP/1.0 head keeps the connection open only because of its Connection: keep-alive line.
  // The same version without that line, checked below, does not keep it open.
  EXPECT_TRUE(r.head.keep_alive);
  EXPECT_EQ(r.head.content_length, 4u);
  EXPECT_FALSE(r.head.chunked);
  // Headers come back in the order they arrived, with their names in the letter case that was
  // sent.
  const HeaderList expected = {{"Host", "h"}, {"X-A", "1"}, {"Connection", "keep-alive"}, {"Content-Length", "4"}};
  EXPECT_EQ(r.head.headers, expected);

  // The parse result is not checked for completeness here; only keep_alive is read from it.
  const HeadResult closing = parse_request_head("GET / HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(closing.head.keep_alive);
  EXPECT_TRUE(parse_request_head("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n").head.chunked);
  // Tighter limits are the caller's.
  EXPECT_EQ(parse_request_head("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", {.max_bytes = 1024, .max_fields = 1}).status,
            431);
}

// Every status the server answers has its reason phrase on the status line
// (a status missing from the table would read "Unknown").
TEST(StatusLine, EveryStatusTheServerAnswersHasItsReasonPhrase) {
  // Each status is paired with the exact phrase expected after it on the status line.
  const std::pair<int, const char*> answered[] = {
      {200, "OK"},
      {202, "Accepted"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
  };
  for (const auto& [status, phrase] : answered)
    EXPECT_EQ(detail::status_line(status), "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n");
  // 299 is not in the table, so its line carries "Unknown".
  EXPECT_EQ(detail::status_line(299), "HTTP/1.1 299 Unknown\r\n");
}

// An answer's head and body written together (send_now of two parts): as
// far as the socket takes them, in order, however a write splits them, and
// -1 once the peer has gone.
TEST(SendNow, TwoPartsGoOutInOrderAsFarAsTheSocketTakesThem) {
  int fds[2];
  // Two connected local stream sockets: fds[0] is written by send_now and fds[1] is read by drain.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // A small send buffer makes each call take far less than the 50000 + 1 MiB on offer. That forces
  // partial writes, some of which stop inside the head.
  const int small = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string head(50000, 'h'), body(1 << 20, 'b');
  // Marks at strides of 7 and 13 make a lost, repeated or reordered byte show up in the final
  // comparison.
  for (std::size_t i = 0; i < head.size(); i += 7) head[i] = static_cast<char>('0' + i % 10);
  for (std::size_t i = 0; i < body.size(); i += 13) body[i] = static_cast<char>('a' + i % 26);
  // drain reads, without blocking, whatever has reached fds[1] and stops at the first recv that
  // returns nothing or fails. This frees room so the next send_now can go on.
  const auto drain = [&fds] {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  };
  std::string_view first = head, second = body;
  std::string got;
  int writes = 0, ended_in_head = 0;
  // The cap on tries stops the loop if the socket never takes the rest.
  for (int tries = 0; tries < 100000 && (!first.empty() || !second.empty()); ++tries) {
    const ssize_t n = detail::send_now(fds[0], first, second);
    ASSERT_GE(n, 0);
    // The bytes taken come from the head first and the rest from the body. For example, with 100
    // head bytes left and n = 150, the head empties and 50 bytes come off the body.
    const auto taken = static_cast<std::size_t>(n);
    if (taken > 0) ++writes;
    // This counts only writes that stop strictly inside the head.
    if (taken > 0 && taken < first.size()) ++ended_in_head;
    const std::size_t from_first = std::min(taken, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(taken - from_first);
    got += drain();
  }
  got += drain();
  EXPECT_TRUE(first.empty() && second.empty());
  EXPECT_TRUE(got == head + body) << got.size() << " bytes of " << head.size() + body.size();
  EXPECT_GT(ended_in_head, 0);  // the socket took the head in parts too
  // There must be more writes than those ending in the head plus one, so the body also went out
  // over several writes.
  EXPECT_GT(writes, ended_in_head + 1);
  // The second part alone, and nothing at all.
  EXPECT_EQ(detail::send_now(fds[0], "", "tail"), 4);
  EXPECT_EQ(drain(), "tail");
  // When both parts are empty, nothing is written and send_now returns 0, not -1.
  EXPECT_EQ(detail::send_now(fds[0], "", ""), 0);
  ::close(fds[1]);
  // Once the reading end is closed, send_now returns -1 instead of a count.
  EXPECT_EQ(detail::send_now(fds[0], head, body), -1);
  ::close(fds[0]);
}

TEST(RequestHead, PathAndQueryDecoding) {
  struct Case {
    const char* text;
    bool plus;
    const char* decoded;
  };
  // The plus flag decides whether '+' becomes a space. Broken escapes (%zz, a trailing %4, a lone
  // %) stay as text, and %u00e9 gives the same two UTF-8 bytes as %C3%A9.
  for (const Case& c : {Case{"/a%20b+c", false, "/a b+c"}, Case{"a+b%2Bc", true, "a b+c"}, Case{"%zz%4", true, "%zz%4"},
                        Case{"%u00e9t%C3%A9", false, "\xc3\xa9t\xc3\xa9"}, Case{"%", false, "%"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_url_text(c.text, c.plus), c.decoded);
  }
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pairs keep their order. Blanks around names and values are trimmed, empty segments are
  // skipped, a name without '=' gets an empty value and "=4" comes out as name "4". The repeated
  // a=1 is dropped while a=2 stays.
  EXPECT_EQ(parse_query_text("a=1&b=x+y&a=2& c = 3 &&=4&a=1&d"),
            (Pairs{{"a", "1"}, {"b", "x y"}, {"a", "2"}, {"c", "3"}, {"4", ""}, {"d", ""}}));
  // Only the text after the last '=' is kept as the value.
  EXPECT_EQ(parse_query_text("k=v=w"), (Pairs{{"k", "w"}}));
}

TEST(Multipart, PiecesOfAnySizeGiveTheSameParts) {
  // Contents that nearly hold the delimiter, and large ones (kept in blocks
  // as they come) between small ones.
  std::string large(300 * 1024, 'j');
  // Every 997 bytes a run of "\r\n--XyZ-b" is written in. It matches the delimiter
  // "\r\n--XyZ-boundary" for nine bytes before it differs, so the reader must hold back bytes
  // across piece edges and then give them back as content.
  for (std::size_t i = 0; i < large.size(); i += 997) large.replace(i, 9, "\r\n--XyZ-b");
  // The length 10 keeps the NUL byte. The content starts with a prefix of the delimiter that
  // breaks off at that NUL.
  const std::string tricky = std::string("\r\n--XyZ\0\r\n", 10) + "PNG";
  const std::string body = multipart_body({{"region", "", "kor"},
                                           {"image", "car.png", tricky, "image/png"},
                                           {"big", "a.jpg", large, "image/jpeg"},
                                           {"big2", "b.jpg", large + "!", "image/jpeg"},
                                           {"last", "", "x"}},
                                          "XyZ-boundary");
  ASSERT_EQ(multipart_boundary("multipart/form-data; boundary=XyZ-boundary"), "XyZ-boundary");
  ASSERT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"XyZ-boundary\""), "XyZ-boundary");
  EXPECT_EQ(multipart_boundary("application/json"), std::nullopt);
  // Piece sizes run from one byte up to the whole body, and each must yield the same five parts.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4095}, std::size_t{65536}, body.size()}) {
    SCOPED_TRACE(std::to_string(piece) + " bytes a piece");
    std::vector<FormPart> parts;
    MultipartReader reader("XyZ-boundary", parts);
    // feed returns false as soon as the bytes cannot be a valid body. finish then checks that the
    // closing boundary was seen.
    for (std::size_t at = 0; at < body.size(); at += piece) ASSERT_TRUE(reader.feed(std::string_view(body).substr(at, piece)));
    EXPECT_TRUE(reader.finish());
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0].name, "region");
    EXPECT_FALSE(parts[0].is_file());
    EXPECT_EQ(parts[0].content, "kor");
    EXPECT_EQ(parts[1].filename, "car.png");
    EXPECT_EQ(parts[1].content_type, "image/png");
    EXPECT_EQ(parts[1].content, tricky);
    EXPECT_TRUE(parts[2].content == large);
    EXPECT_TRUE(parts[3].content == large + "!");
    EXPECT_EQ(parts[4].content, "x");
    // Each part's text takes its size, whatever the pieces were.
    for (const FormPart& part : parts) EXPECT_LE(part.content.capacity(), std::max<std::size_t>(part.content.size(), 15));
  }
}

TEST(Multipart, PartHeadsAtTheLimitReadTheSameInPieces) {
  // A part head may take 16 KiB before its blank line: one at the limit is
  // taken and one a byte over is refused, whether the body comes whole or
  // byte by byte (the blank line's first bytes do not count).
  for (const std::size_t head : {std::size_t{16 * 1024 - 1}, std::size_t{16 * 1024}, std::size_t{16 * 1024 + 1}}) {
    const std::string start = "Content-Disposition: form-data; name=\"a\"; filename=\"";
    // start, head - start.size() - 1 'f's and the closing quote add up to exactly `head` bytes
    // before the CRLF CRLF.
    const std::string body =
        "--B\r\n" + start + std::string(head - start.size() - 1, 'f') + "\"\r\n\r\nabc\r\n--B--\r\n";
    for (const std::size_t piece : {std::size_t{1}, body.size()}) {
      SCOPED_TRACE(std::to_string(head) + " bytes of head, pieces of " + std::to_string(piece));
      std::vector<FormPart> parts;
      MultipartReader reader("B", parts);
      bool fed = true;
      // Feeding stops at the first refusal, so refused bytes are never fed again.
      for (std::size_t at = 0; at < body.size() && fed; at += piece) fed = reader.feed(std::string_view(body).substr(at, piece));
      // The body must be accepted exactly when the part head is 16 KiB or less, with the same
      // answer for both piece sizes.
      EXPECT_EQ(fed && reader.finish(), head <= 16 * 1024);
    }
  }
}

TEST(Multipart, MalformedBodies) {
  struct Case {
    const char* what;
    std::string body;
    std::size_t max_parts;
  };
  const std::vector<Case> cases = {
      {"no closing boundary", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc", 10},
      {"a part without a name", "--B\r\nContent-Disposition: form-data\r\n\r\nabc\r\n--B--\r\n", 10},
      {"not form-data", "--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nabc\r\n--B--\r\n", 10},
      {"junk after a boundary", "--Bxx\r\n", 10},
      {"more parts than allowed", multipart_body({{"a", "", "1"}, {"b", "", "2"}}, "B"), 1},
      {"a part head without end", "--B\r\n" + std::string(20000, 'h'), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FormPart> parts;
    // The third argument caps the number of parts. The two-part body is fed with a cap of 1.
    MultipartReader reader("B", parts, c.max_parts);
    const bool fed = reader.feed(c.body);
    // A malformed body may be caught by feed or only by finish; either one failing passes.
    EXPECT_FALSE(fed && reader.finish());
  }
}

// The handler polls presence every 10 ms for up to 1000 rounds (about 10 s). The test closes its
// socket after 200 ms, so the handler should see the client gone long before it gives up.
TEST(Engine, HandlersAndQueuedWorkSeeTheClientGo) {
  auto seen_gone = std::make_shared<std::atomic<bool>>(false);
  auto callback_ran = std::make_shared<std::atomic<bool>>(false);
  RouteTable routes;
  routes.add({.method = "GET", .path = "/wait", .name = "wait", .handler = [=](const Request& r) {
                // The callback registered here must also run once the client goes.
                r.presence()->on_gone([callback_ran] { *callback_ran = true; });
                for (int i = 0; i < 1000 && !r.presence()->gone(); ++i) std::this_thread::sleep_for(10ms);
                *seen_gone = r.presence()->gone();
                return Response::text("late");
              }});
  auto server = start_server(std::move(routes));
  const int s = connect_to(server->port());
  ASSERT_GE(s, 0);
  const std::string get = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(s, get.data(), get.size(), MSG_NOSIGNAL);
  // The pause gives the handler time to start waiting before the socket closes.
  std::this_thread::sleep_for(200ms);
  ::close(s);
  EXPECT_TRUE(wait_until([&] { return seen_gone->load(); }));
  EXPECT_TRUE(wait_until([&] { return callback_ran->load(); }));
}

TEST(Engine, PulledStreamsWaitForTheClient) {
  // A source that never ends, in 64 KiB chunks: while the client reads
  // nothing, the server pulls only what the socket buffers hold.
  auto pulls = std::make_shared<std::atomic<int>>(0);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  RouteTable routes;
  routes.add({.method = "GET", .path = "/endless", .name = "endless", .answer = Answer::other,
              .handler = [=](const Request&) {
                struct Source {
                  std::shared_ptr<std::atomic<bool>> dropped;
                  ~Source() { *dropped = true; }
                };
                // Source is shared with the pull callback, and its destructor sets dropped. That
                // makes dropped show that the server has released the callback.
                auto source = std::make_shared<Source>(Source{dropped});
                return Response::pull_stream(
                    "application/octet-stream",
                    [=](std::string& out) {
                      (void)source;
                      ++*pulls;
                      out.assign(64 * 1024, 'z');
                      // Every pull returns more, so the stream never ends on its own.
                      return StreamStep::more;
                    },
                    10ms);
              }});
  auto server = start_server(std::move(routes));
  const int s = connect_to(server->port());
  ASSERT_GE(s, 0);
  // A small receive buffer makes the socket buffers fill after a few chunks while nothing is read.
  int small = 64 * 1024;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string get = "GET /endless HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(s, get.data(), get.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(wait_until([&] { return pulls->load() > 0; }));
  std::this_thread::sleep_for(500ms);
  // The count is taken after things settle and must not move over the next half second.
  const int stalled = pulls->load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pulls->load(), stalled);  // no pull while the client reads nothing
  // 200 pulls of 64 KiB would be 12.5 MiB, far beyond any socket buffering.
  EXPECT_LT(stalled, 200);            // a few MiB of socket buffers, not the body
  char buf[65536];
  // Each recv frees buffer space, and the server must start pulling again.
  EXPECT_TRUE(wait_until([&] {  // reading lets it go on
    ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
    return pulls->load() > stalled;
  }));
  ::close(s);
  // Closing the connection must release the source.
  EXPECT_TRUE(wait_until([&] { return dropped->load(); }));  // the source goes with the client
}

TEST(Engine, PipelinedRequestsAreAnsweredInOrder) {
  auto server = start_server(test_routes());
  std::string both;
  // The first three requests leave the connection open. The fourth asks the server to close it
  // after its answer.
  for (int id : {1, 2, 3}) both += "GET /api/items/" + std::to_string(id) + "?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  both += "GET /api/items/4?pretty=false HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string out = raw_exchange(server->port(), both);
  std::size_t at = 0;
  for (int id : {1, 2, 3, 4}) {
    // Each search starts where the previous id was found, so the ids must appear in the order 1,
    // 2, 3, 4.
    const std::size_t next = out.find("{\"item_id\":" + std::to_string(id) + "}", at);
    ASSERT_NE(next, std::string::npos) << id << ": " << out;
    at = next;
  }
}

}  // namespace
