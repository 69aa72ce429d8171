// A request body larger than what one client may hold of the body budget
// can never be read, however long its client waits: the za-anpr-server
// program refuses it without Retry-After, naming the settings that refuse
// it, whether its length is declared (before a byte of it is read), it
// arrives chunked, or its bytes and its parsed JSON tree pass the share
// (then naming both); REST routes in their own form, MCP as a JSON-RPC
// error. A body that fits in the share, to its last byte, is read in
// either framing, and a JSON body that fits with its tree is parsed.
#include <string>
#include <tuple>
#include <vector>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/json.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {

// body_budget_mb: 2 and a quarter of it per client.
constexpr std::size_t kShare = 512 * 1024;
const std::string kRefusal =
    "Request body too large for this server: it takes more than the 524288 bytes in flight that one client may "
    "hold (server.body_budget_per_client_percent of server.body_budget_mb)";

Headers mcp_post_headers(const std::string& session = {}) {
  Headers h = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
  return h;
}

// A JSON object holding a list of `strings` short strings: for 36,000, 396 KB
// whose tree takes 1.15 MB, within what a body of that size may cost, none
// of it as text; for 18,000, 198 KB whose tree takes less than a mebibyte.
std::string costly_object(int strings = 36000) {
  std::string list = R"({"plate": "AB12CD", "label": "x", "more": ["abcdefgh")";
  for (int i = 1; i < strings; ++i) list += R"(,"abcdefgh")";
  return list + "]}";
}

// `body` in chunks of `chunk` bytes, ended by `last` (the last chunk line
// and the trailers).
std::string chunked(const std::string& body, std::size_t chunk, const std::string& last = "0\r\n\r\n") {
  std::string framed;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string part = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    framed += size + part + "\r\n";
  }
  return framed + last;
}

// Whether `detail` refuses a JSON body of `body` bytes for good, naming its
// bytes and what parsing them took, which together pass `share`.
::testing::AssertionResult refuses_parsed(const std::string& detail, std::size_t body, std::size_t share) {
  const std::string head = "Request body too large for this server: its " + std::to_string(body) + " bytes and the ";
  const std::string tail = " bytes or more that parsing them takes are more than the " + std::to_string(share) +
                           " bytes in flight that one client may hold (server.body_budget_per_client_percent of "
                           "server.body_budget_mb)";
  if (detail.rfind(head, 0) != 0 || detail.size() <= head.size() + tail.size() ||
      detail.compare(detail.size() - tail.size(), tail.size(), tail) != 0)
    return ::testing::AssertionFailure() << "not the refusal of a parsed body: " << detail;
  const std::string parsed = detail.substr(head.size(), detail.size() - head.size() - tail.size());
  if (parsed.find_first_not_of("0123456789") != std::string::npos)
    return ::testing::AssertionFailure() << "no figure for the parse: " << detail;
  if (body + std::stoull(parsed) <= share)
    return ::testing::AssertionFailure() << "refused though its bytes and parse fit: " << detail;
  return ::testing::AssertionSuccess();
}

class BodyShare : public HostileClients {
 protected:
  // An answer read whole from a raw connection: status, headers and body.
  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
  };
  Answer raw_post(const std::string& target, const std::string& headers, const std::string& body) {
    Raw c(port_, "127.0.0.1");
    c.send(request_head("POST " + target + " HTTP/1.1", headers) + body);
    c.read(60s, testkit::RawClient::answer_complete);
    Answer a;
    a.status = c.status();
    const std::size_t end = c.got().find("\r\n\r\n");
    a.head = c.got().substr(0, end);
    if (end != std::string::npos) a.body = c.got().substr(end + 4);
    return a;
  }
  std::string mcp_session() {
    const auto opened = call("POST", "/mcp", mcp_post_headers(),
                             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                             R"("2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(opened.status, 200) << opened.body;
    return opened.header("mcp-session-id");
  }
};

TEST_F(BodyShare, ABodyOverItsClientsShareIsRefusedForGoodNamingTheSettingsOnRestAndMcp) {
  start("  body_budget_mb: 2\n");
  const std::string session = mcp_session();
  // A tool call whose picture alone passes the share.
  const std::string big_call =
      Json{{"jsonrpc", "2.0"},
           {"id", 7},
           {"method", "tools/call"},
           {"params", {{"name", "detect_plate"}, {"arguments", {{"image_base64", std::string(kShare, 'A')}}}}}}
          .dump();
  // A JSON body within the share whose tree is not; and one whose tree is
  // less than a mebibyte, which passes the share with its bytes.
  const std::string costly_tree = costly_object();
  ASSERT_LT(costly_tree.size(), kShare * 4 / 5);
  const std::string smaller_tree = costly_object(18000);
  const std::string mcp_tree = R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"x":)" + costly_tree + "}}";
  const std::string mcp_head =
      "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\nMcp-Session-Id: " + session +
      "\r\n";
  struct Case {
    const char* what;
    const char* target;
    std::string headers;  // besides Host, with the framing
    std::string body;     // as sent
    bool mcp;
    bool parsed = false;  // refused for its bytes with its tree
  };
  const std::string over(kShare + 1, 'A');
  const std::string big_json = Json{{"image", over}}.dump();
  const std::string form = "--b0undary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"p.jpg\"\r\n"
                           "Content-Type: image/jpeg\r\n\r\n" + over + "\r\n--b0undary--\r\n";
  const auto length = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; };
  const std::vector<Case> cases = {
      {"declared raw body", "/api/anpr/binary", "Content-Type: image/jpeg\r\n" + length(over), over, false},
      {"declared form", "/api/anpr", "Content-Type: multipart/form-data; boundary=b0undary\r\n" + length(form), form,
       false},
      {"declared JSON", "/api/anpr/mmc/base64", "Content-Type: application/json\r\n" + length(big_json), big_json,
       false},
      {"chunked raw body", "/api/anpr/binary", "Content-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n",
       chunked(over, 40000), false},
      {"JSON tree", "/api/watchlist", "Content-Type: application/json\r\n" + length(costly_tree), costly_tree, false,
       true},
      {"JSON tree for a URL", "/api/anpr/url", "Content-Type: application/json\r\n" + length(costly_tree), costly_tree,
       false, true},
      {"JSON tree under a mebibyte", "/api/watchlist", "Content-Type: application/json\r\n" + length(smaller_tree),
       smaller_tree, false, true},
      {"declared MCP call", "/mcp", mcp_head + length(big_call), big_call, true},
      {"chunked MCP call", "/mcp", mcp_head + "Transfer-Encoding: chunked\r\n", chunked(big_call, 40000), true},
      {"MCP tree", "/mcp", mcp_head + length(mcp_tree), mcp_tree, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = raw_post(c.target, c.headers, c.body);
    EXPECT_EQ(a.status, 503) << a.head << "\n" << a.body.substr(0, 300);
    EXPECT_EQ(ascii_lower(a.head).find("retry-after"), std::string::npos) << a.head;
    const Json answer = parse_json(a.body);
    if (c.mcp) {
      EXPECT_EQ(answer["jsonrpc"], "2.0") << a.body;
    }
    const Json& detail = c.mcp ? answer["error"]["message"] : answer["detail"];
    ASSERT_TRUE(detail.is_string()) << a.body;
    if (c.parsed) {
      EXPECT_TRUE(refuses_parsed(detail.get<std::string>(), c.mcp ? mcp_tree.size() : c.body.size(), kShare));
    } else {
      EXPECT_EQ(detail, kRefusal) << a.body;
    }
  }

  // Bodies within the share are read: a photo, a declared body of the
  // whole share (its last reads bring only what fits), a chunked one; and
  // the session is still there.
  const auto photo_answer = call("POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo());
  EXPECT_EQ(photo_answer.status, 200) << photo_answer.body.substr(0, 200);
  EXPECT_TRUE(parse_json(photo_answer.body)["success"].get<bool>());
  const std::string whole(kShare, 'A'), most(kShare - 64 * 1024, 'A');
  for (const auto& [what, headers, body] : std::vector<std::tuple<const char*, std::string, std::string>>{
           {"declared", length(whole), whole}, {"chunked", "Transfer-Encoding: chunked\r\n", chunked(most, 40000)}}) {
    const Answer a = raw_post("/api/anpr/binary?pretty=false", "Content-Type: image/jpeg\r\n" + headers, body);
    EXPECT_EQ(a.status, 200) << what << ": " << a.body.substr(0, 300);
  }
  const auto listed =
      call("POST", "/mcp", mcp_post_headers(session), R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})");
  EXPECT_EQ(listed.status, 200) << listed.body.substr(0, 200);
  EXPECT_TRUE(probe());
}

TEST_F(BodyShare, AChunkedBodyWhoseDataIsTheWholeShareIsReadAndOneByteMoreIsRefused) {
  start("  body_budget_mb: 2\n");
  const std::string whole(kShare, 'A'), over(kShare + 1, 'A');
  const std::string trailers = "0;last=1\r\nX-Checksum: 1\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;  // as sent, chunked
    bool read;
  };
  const std::vector<Case> cases = {
      // The data fills the share at the end of a chunk, the last chunk
      // line still to come: chunks of a read's size, a shorter last chunk,
      // one chunk, the last chunk line with an extension and trailers.
      {"whole share in 16 KiB chunks", chunked(whole, 16 * 1024), true},
      {"whole share in 40000-byte chunks", chunked(whole, 40000), true},
      {"whole share in one chunk", chunked(whole, kShare), true},
      {"whole share with an extension and trailers", chunked(whole, 16 * 1024, trailers), true},
      // One byte more: in a chunk of its own after the share is full, or at
      // the end of a chunk that would pass it.
      {"a byte more in a chunk of its own", chunked(over, 16 * 1024), false},
      {"a byte more at the end of one chunk", chunked(over, kShare + 1), false},
      {"a byte more with trailers", chunked(over, 16 * 1024, trailers), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = raw_post("/api/anpr/binary?pretty=false",
                              "Content-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n", c.body);
    if (c.read) {
      EXPECT_EQ(a.status, 200) << a.head << "\n" << a.body.substr(0, 300);
      continue;
    }
    EXPECT_EQ(a.status, 503) << a.head << "\n" << a.body.substr(0, 300);
    EXPECT_EQ(ascii_lower(a.head).find("retry-after"), std::string::npos) << a.head;
    EXPECT_EQ(parse_json(a.body)["detail"], kRefusal) << a.body;
  }
  EXPECT_TRUE(probe());
}

// The parsed tree's cost is counted in steps of a mebibyte: a share of two
// shows a body that fits with what parsing it takes. A string that takes
// at least half of its body (a picture's base64) takes over the body's
// memory and costs nothing more; any other is held beside the body's text
// while it is parsed, and counted.
TEST_F(BodyShare, AJsonBodyThatFitsTheShareWithItsTreeIsReadOnRestAndMcp) {
  start("  body_budget_mb: 8\n");
  constexpr std::size_t kBigShare = 2 * 1024 * 1024;
  const std::string session = mcp_session();
  const std::string picture = base64_encode(photo());
  // A JSON body of `size` bytes, padded by a member the route does not read.
  const auto padded = [](std::string before, const std::string& after, std::size_t size) {
    before += R"("pad": ")";
    return before + std::string(size - before.size() - after.size() - 1, 'x') + '"' + after;
  };
  // Bodies a little under the share, their trees within the rest of it:
  // a picture that is most of its body (the photo and zeros after it).
  for (const std::size_t under : {std::size_t{2048}, std::size_t{4096}, std::size_t{9032}}) {
    SCOPED_TRACE(std::to_string(under) + " bytes under the share");
    const std::string head = R"({"image": ")", tail = R"("})";
    std::string large = photo();
    large.resize((kBigShare - under - head.size() - tail.size()) / 4 * 3, '\0');
    const std::string rest = head + base64_encode(large) + tail;
    const auto a = call("POST", "/api/anpr/base64?pretty=false", {{"Content-Type", "application/json"}}, rest);
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
    EXPECT_TRUE(parse_json(a.body)["success"].get<bool>()) << a.body.substr(0, 300);
    const std::string list = padded(R"({"jsonrpc": "2.0", "id": 3, "method": "tools/list", "params": {)", "}}",
                                    kBigShare - under);
    const auto m = call("POST", "/mcp", mcp_post_headers(session), list);
    ASSERT_EQ(m.status, 200) << m.body.substr(0, 300);
    // Answered as one event of a stream.
    const std::size_t data = m.body.find("data: ");
    ASSERT_NE(data, std::string::npos) << m.body.substr(0, 300);
    EXPECT_FALSE(parse_json(m.body.substr(data + 6, m.body.find('\n', data) - data - 6))["result"]["tools"].empty())
        << m.body.substr(0, 300);
  }
  // A body under the share whose picture is copied beside a padding that
  // takes over its memory holds the picture twice: refused for good when
  // the two pass the share, naming both.
  const std::string twice = padded(R"({"image": ")" + picture + R"(", )", "}", kBigShare - 2048);
  const auto t = call("POST", "/api/anpr/base64?pretty=false", {{"Content-Type", "application/json"}}, twice);
  EXPECT_EQ(t.status, 503) << t.body.substr(0, 300);
  EXPECT_EQ(t.header("retry-after"), "");
  EXPECT_TRUE(refuses_parsed(parse_json(t.body)["detail"].get<std::string>(), twice.size(), kBigShare));
  // A body of the whole share cannot hold its tree besides: refused for
  // good, naming both.
  const std::string full = padded(R"({"jsonrpc": "2.0", "id": 4, "method": "tools/list", "params": {)", "}}", kBigShare);
  const auto a = call("POST", "/mcp", mcp_post_headers(session), full);
  EXPECT_EQ(a.status, 503) << a.body.substr(0, 300);
  EXPECT_EQ(a.header("retry-after"), "");
  EXPECT_TRUE(refuses_parsed(parse_json(a.body)["error"]["message"].get<std::string>(), kBigShare, kBigShare));
  EXPECT_TRUE(probe());
}

}  // namespace
}  // namespace zantrel::server::test
