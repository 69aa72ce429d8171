// A store in memory (storage.database ":memory:", or ""): one database for
// every request of the server, over REST and MCP, however many run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <vector>

#include "../mcp/mcp_test_support.h"
#include "app_test_support.h"
#include "common/json.h"
#include "fixtures/anpr_models.h"

namespace zantrel::server::test {
namespace {

const std::pair<std::string, std::string> kAcceptBoth{"Accept", "application/json, text/event-stream"};
const std::pair<std::string, std::string> kJsonBody{"Content-Type", "application/json"};

class MemoryStore : public AppTest {
 protected:
  // Runs `ask` on `count` threads that start together; their answers.
  template <typename Ask>
  static std::vector<http::Response> at_once(int count, Ask ask) {
    std::latch start(count);
    std::vector<std::future<http::Response>> running;
    for (int i = 0; i < count; ++i)
      running.push_back(std::async(std::launch::async, [&start, &ask] {
        start.arrive_and_wait();
        return ask();
      }));
    std::vector<http::Response> answers;
    for (auto& r : running) answers.push_back(r.get());
    return answers;
  }

  // The ids of a list of history rows.
  static std::set<int64_t> ids_of(const Json& rows) {
    std::set<int64_t> ids;
    for (const Json& row : rows) ids.insert(row.at("id").get<int64_t>());
    return ids;
  }
};

// As a user would meet it: pictures posted, then 16 clients each of the
// history, the statistics and the search at once, then 8 posts at once,
// then posts and history readers together: every answer is 200 with every
// row stored so far, and MCP's get_history lists the same rows.
TEST_F(MemoryStore, RequestsAtOnceShareOneDatabase) {
  testkit::serve_v16_pipeline_models(service_);
  const std::string picture = testkit::sample_plates_png();
  for (const std::string database : {":memory:", ""}) {
    SCOPED_TRACE("storage.database \"" + database + "\"");
    settings::ServerConfig tree = config();
    tree["storage"]["database"] = database;
    tree["health"]["enabled"] = false;
    auto app = create_app(tree);
    RunningApp running(*app);
    ASSERT_TRUE(running.serving());

    std::set<int64_t> stored;
    const auto post = [&] {
      return running.request("POST", "/api/anpr/binary", {{"Content-Type", "image/png"}}, picture);
    };
    // Each posted picture answers 200, success, a new id, its plates read.
    const auto note_posts = [&](const std::vector<http::Response>& answers) {
      for (const http::Response& r : answers) {
        ASSERT_EQ(r.status, 200) << r.body;
        const Json answer = parse_json(r.body);
        ASSERT_EQ(answer["success"], true) << r.body;
        ASSERT_FALSE(answer["results"].empty()) << r.body;
        EXPECT_TRUE(stored.insert(answer["detection_id"].get<int64_t>()).second) << r.body;
      }
    };
    for (int i = 0; i < 6; ++i) note_posts({post()});
    ASSERT_EQ(stored.size(), 6u);

    const std::string search = std::string("/api/history/search?q=") + testkit::kPlateText + "&limit=50";
    for (const std::string& target : std::vector<std::string>{"/api/history?limit=50", "/api/stats", search}) {
      SCOPED_TRACE(target);
      for (const http::Response& r : at_once(16, [&] { return running.get(target); })) {
        ASSERT_EQ(r.status, 200) << r.body;
        const Json answer = parse_json(r.body);
        if (target == "/api/stats")
          EXPECT_EQ(answer["total_detections"], 6) << r.body;
        else
          EXPECT_EQ(ids_of(answer), stored) << r.body;
      }
    }

    note_posts(at_once(8, post));
    ASSERT_EQ(stored.size(), 14u);

    // Writers and readers together: each reader sees every row stored
    // before the readers started, and only stored rows.
    const std::set<int64_t> before = stored;
    std::vector<std::future<std::vector<http::Response>>> groups;
    groups.push_back(std::async(std::launch::async, [&] { return at_once(8, post); }));
    groups.push_back(std::async(std::launch::async, [&] {
      return at_once(16, [&] { return running.get("/api/history?limit=50"); });
    }));
    note_posts(groups[0].get());
    for (const http::Response& r : groups[1].get()) {
      ASSERT_EQ(r.status, 200) << r.body;
      const std::set<int64_t> seen = ids_of(parse_json(r.body));
      EXPECT_TRUE(std::includes(seen.begin(), seen.end(), before.begin(), before.end())) << r.body;
      EXPECT_TRUE(std::includes(stored.begin(), stored.end(), seen.begin(), seen.end())) << r.body;
    }
    ASSERT_EQ(stored.size(), 22u);
    const http::Response history = running.get("/api/history?limit=50");
    ASSERT_EQ(history.status, 200);
    EXPECT_EQ(ids_of(parse_json(history.body)), stored);

    // MCP reads the same database.
    const http::Response opened =
        running.request("POST", "/mcp", {kAcceptBoth, kJsonBody},
                        dump_compact(Json{{"jsonrpc", "2.0"},
                                          {"id", 1},
                                          {"method", "initialize"},
                                          {"params",
                                           {{"protocolVersion", "2025-06-18"},
                                            {"capabilities", Json::object()},
                                            {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}}));
    ASSERT_EQ(opened.status, 200) << opened.body;
    const http::Response called = running.request(
        "POST", "/mcp", {kAcceptBoth, kJsonBody, {"Mcp-Session-Id", opened.header("mcp-session-id")}},
        dump_compact(Json{{"jsonrpc", "2.0"},
                          {"id", 2},
                          {"method", "tools/call"},
                          {"params", {{"name", "get_history"}, {"arguments", {{"limit", 50}}}}}}));
    ASSERT_EQ(called.status, 200) << called.body;
    const Json message = sse_message(called.body);
    ASSERT_EQ(message["result"]["isError"], false) << called.body;
    EXPECT_EQ(ids_of(tool_answer(message["result"]["content"])), stored);
  }
}

}  // namespace
}  // namespace zantrel::server::test
