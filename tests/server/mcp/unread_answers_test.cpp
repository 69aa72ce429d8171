// MCP answers whose clients do not read them, on a real create_app server
// on 127.0.0.1 with two request threads: they wait for their readers in the
// event loop, as any other answer does, and hold no request thread.
#include <gmock/gmock.h>

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "../store/store_test_util.h"
#include "fixtures/loopback_client.h"
#include "mcp_test_support.h"

namespace zantrel::server::test {
namespace {
using namespace std::chrono_literals;

class McpUnreadAnswers : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    settings::ServerConfig tree = config();
    tree["health"]["enabled"] = false;
    tree["server"]["connection_threads"] = 2;
    // No answer is dropped for its reader's pause while the test runs.
    tree["server"]["write_timeout"] = 120;
    app_ = create_app(tree);
    running_ = std::make_unique<RunningApp>(*app_);
    ASSERT_TRUE(running_->serving());
  }
  void TearDown() override {
    running_.reset();
    app_.reset();
    AppTest::TearDown();
  }

  static std::string post_head(std::size_t length, const std::string& session) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
           "Content-Type: application/json\r\nMcp-Session-Id: " +
           session + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  static std::string post(const std::string& body, const std::string& session) {
    return post_head(body.size(), session) + body;
  }
  std::string open_session() {
    const http::Response r = running_->request(
        "POST", "/mcp", {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}},
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.header("mcp-session-id");
  }

  std::unique_ptr<Application> app_;
  std::unique_ptr<RunningApp> running_;
};

// Two clients whose windows stay shut (4 KiB receive buffers) call
// get_history for 1,000 detections (about 400 KB of answer each, far more
// than the kernel takes for them) and do not read: with both request
// threads free again, a health check and a third session's call are
// answered while those answers wait. Then the two read theirs whole: the
// same bytes as ever (200, the event-stream head, one chunk holding the one
// "message" event, the last chunk), and the connection takes its next
// request.
TEST_F(McpUnreadAnswers, WaitForTheirReadersWithoutHoldingARequestThread) {
  store::testing::RawDb(home_.zantrel_dir() / "server_history.db")
      .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
            "INSERT INTO detections (timestamp, num_plates, plates, success) "
            "SELECT printf('2026-01-01T%05d', i), 1, '[\"' || printf('%0300d', i) || '\"]', 1 FROM n");
  const std::string call =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_history","arguments":{"limit":1000}}})";
  std::vector<std::string> sessions;
  std::vector<std::unique_ptr<testkit::RawClient>> unread;
  for (int i = 0; i < 2; ++i) {
    sessions.push_back(open_session());
    unread.push_back(std::make_unique<testkit::RawClient>(running_->port(), "127.0.0.1", 4096));
    ASSERT_TRUE(unread.back()->send(post(call, sessions.back())));
  }
  // Both answers have begun (their heads are there to read).
  for (const auto& c : unread) {
    ASSERT_TRUE(eventually([&] {
      pollfd p{c->fd(), POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }, 30s));
  }

  http::Request health;
  health.url = running_->url("/api/health");
  health.read_timeout = 60s;
  EXPECT_EQ(http::send(health).status, 200);
  const std::string third = open_session();
  const http::Response regions = running_->request(
      "POST", "/mcp",
      {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}, {"Mcp-Session-Id", third}},
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"list_regions","arguments":{}}})");
  EXPECT_EQ(regions.status, 200) << regions.body;

  for (std::size_t i = 0; i < unread.size(); ++i) {
    testkit::RawClient& c = *unread[i];
    c.read(60s, [](const std::string& got) { return got.size() > 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0; });
    const std::string& got = c.got();
    const std::size_t head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got.substr(0, 300);
    EXPECT_EQ(got.substr(0, head_end + 4),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
              "Cache-Control: no-cache, no-transform\r\nMcp-Session-Id: " +
                  sessions[i] + "\r\nTransfer-Encoding: chunked\r\n\r\n");
    // One chunk, then the last.
    const std::size_t size_end = got.find("\r\n", head_end + 4);
    const std::size_t size = std::stoul(got.substr(head_end + 4, size_end - head_end - 4), nullptr, 16);
    ASSERT_EQ(got.size(), size_end + 2 + size + 2 + 5) << got.substr(0, 300);
    const Json message = sse_message(got.substr(size_end + 2, size));
    EXPECT_EQ(message["id"], 5);
    EXPECT_EQ(tool_answer(message["result"]["content"]).size(), 1000u);
    // Kept alive for the next request.
    const std::string ping = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
    ASSERT_TRUE(c.send(post(ping, sessions[i])));
    c.read(30s, [](const std::string& all) { return all.find("\"id\":9") != std::string::npos || all.find("\"id\": 9") != std::string::npos; });
    EXPECT_NE(got.find("HTTP/1.1 200 OK", head_end), std::string::npos) << got.substr(got.size() - std::min<std::size_t>(got.size(), 300));
  }
}

}  // namespace
}  // namespace zantrel::server::test
