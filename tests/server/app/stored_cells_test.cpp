// A history store holding cells of a kind the server never writes (a BLOB,
// an integer, text that is not UTF-8), as another program or a damaged
// file leaves them: the za-anpr-server program serves every page that holds
// them, over REST, MCP and both exports, and names each odd row in its log.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../mcp/mcp_test_support.h"
#include "../store/store_test_util.h"
#include "common/json.h"
#include "server/store/anpr_database.h"
#include "server_process.h"

namespace zantrel::server::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoredCells : public AppTest {
 protected:
  http::Response call(const std::string& method, const std::string& target, Headers headers = {},
                      std::string body = {}) {
    http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.read_timeout = 60s;
    return http::send(r);
  }

  // Starts the program on the store `db_file`; fails the test when it does
  // not answer.
  void start(const fs::path& db_file) {
    const fs::path settings = db_file.parent_path() / "settings.yaml";
    testkit::write_file(settings, "health:\n  enabled: false\nserver:\n  threads: 2\nstorage:\n  database: " +
                                      db_file.string() + "\n");
    LocalPort free_port(false);
    port_ = free_port.port();
    server_.emplace(std::vector<std::string>{"--host", "127.0.0.1", "--port", std::to_string(port_), "--config",
                                             settings.string()},
                    process::EnvChanges{{"ANPR_MMC_ENABLED", "false"}, {"ZANTREL_MMC_URL", std::nullopt}});
    ASSERT_TRUE(server_->wait_for_output("Server ready on")) << server_->out() << server_->err();
    ASSERT_TRUE(eventually([&] {
      try {
        return call("GET", "/api/health").status == 200;
      } catch (const http::Error&) {
        return false;
      }
    }));
  }

  // The body of a GET answered 200.
  std::string ok(const std::string& target) {
    const http::Response r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.body;
  }

  // MCP get_history's rows, the call answered without a tool error.
  Json mcp_history() {
    const Headers both = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
    const http::Response opened =
        call("POST", "/mcp", both,
             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
             R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})");
    EXPECT_EQ(opened.status, 200) << opened.body;
    Headers session = both;
    session.emplace_back("Mcp-Session-Id", opened.header("mcp-session-id"));
    const http::Response called =
        call("POST", "/mcp", session,
             R"({"jsonrpc":"2.0","id":2,"method":"tools/call",)"
             R"("params":{"name":"get_history","arguments":{"limit":50}}})");
    EXPECT_EQ(called.status, 200) << called.body;
    const Json message = sse_message(called.body);
    EXPECT_EQ(message["result"]["isError"], false) << called.body;
    return tool_answer(message["result"]["content"]);
  }

  // Every answer that lists the history.
  struct Answers {
    Json history, search, mcp;
    std::map<int64_t, Json> detections;  // GET /api/history/{id} of each listed row
    std::string csv, json_export;
  };
  Answers read_all() {
    Answers a;
    a.history = parse_json(ok("/api/history?limit=100"));
    a.search = parse_json(ok("/api/history/search?limit=100"));
    for (const Json& row : a.history) {
      const int64_t id = row["id"].get<int64_t>();
      a.detections[id] = parse_json(ok("/api/history/" + std::to_string(id)));
    }
    a.csv = ok("/api/history/export/csv");
    a.json_export = ok("/api/history/export/json");
    a.mcp = mcp_history();
    return a;
  }

  // The log lines that name detection `id` as odd.
  std::size_t odd_lines_naming(int64_t id) const {
    const std::string named = "[!] History: detection #" + std::to_string(id) + " ";
    std::size_t count = 0;
    for (const std::string& line : server_->out_lines()) count += line.find(named) != std::string::npos;
    return count;
  }

  int port_ = 0;
  std::optional<ServerProcess> server_;
};

// Rows of the JSON answer `list` by id.
std::map<int64_t, Json> by_id(const Json& list) {
  std::map<int64_t, Json> rows;
  for (const Json& row : list) rows[row.at("id").get<int64_t>()] = row;
  return rows;
}

TEST_F(StoredCells, RowsWithCellsOfAnOddKindAreServedAndNamedInTheLog) {
  const fs::path db_file = home_.path() / "odd" / "history.db";
  fs::create_directories(db_file.parent_path());
  {
    // Detections 1 and 2 as the server stores them.
    store::ANPRDatabase db(db_file);
    db.add_detection({.plates = {"AB123", "XY9"},
                      .confidences = Json::array({91.5, 88.25}),
                      .bboxes = Json::array({Json::array({10, 20, 110, 60}), Json::array({120, 20, 220, 60})}),
                      .processing_time = 0.25,
                      .detection_confidences = Json::array({0.9, 0.8}),
                      .mmc_data = Json{{"meta", {{"source", "test"}}},
                                       {"per_plate", Json::array({{{"mmc_make", "Kia"}, {"mmc_color", "red"}}})}}});
    db.add_detection({.success = false});
  }
  start(db_file);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(call("POST", "/api/watchlist", {{"Content-Type", "application/json"}},
                 R"({"plate": "CD456", "label": "blob"})")
                .status,
            200);
  const Answers before = read_all();
  ASSERT_EQ(before.history.size(), 2u) << before.history.dump();

  // Detections 3 to 8, older than the others, written by another program.
  {
    store::testing::RawDb raw(db_file);
    // A BLOB of JSON text: read as that text.
    raw.insert_detection("2000-01-01T00:00:08", 1, "CAST('[\"CD456\"]' AS BLOB)", {{"confidences", "'[75.5]'"}});
    // A BLOB that is not UTF-8: no plates.
    raw.insert_detection("2000-01-01T00:00:07", 1, "X'FF00FE'");
    // An integer: handed out as stored, as a number always was.
    raw.insert_detection("2000-01-01T00:00:06", 1, "7");
    // Text that is not UTF-8: no plates.
    raw.insert_detection("2000-01-01T00:00:05", 1, "CAST(X'5B22FF225D' AS TEXT)");
    // Good plates, every other JSON column odd: one line for the row.
    raw.insert_detection("2000-01-01T00:00:04", 1, "'[\"EF789\"]'",
                         {{"confidences", "CAST('[60]' AS BLOB)"},
                          {"bboxes", "CAST(X'5B5B312CFF5D5D' AS TEXT)"},
                          {"mmc_data", "X'C0FF'"},
                          {"detection_confidences", "CAST(X'5BFF5D' AS TEXT)"}});
    // BLOBs outside the JSON columns, and one of text that is no JSON.
    raw.insert_detection("2000-01-01T00:00:03", 1, "'[\"GH012\"]'",
                         {{"thumbnail_path", "CAST('8_thumb.jpg' AS BLOB)"},
                          {"image_path", "X'FF'"},
                          {"mmc_data", "CAST('garbage' AS BLOB)"}});
  }
  const std::set<int64_t> odd = {3, 4, 6, 7, 8};

  // The first page that holds them: 200, and one warning per odd row.
  const Json page = parse_json(ok("/api/history?limit=100"));
  ASSERT_EQ(page.size(), 8u) << page.dump();
  for (int64_t id = 1; id <= 8; ++id) EXPECT_EQ(odd_lines_naming(id), odd.count(id)) << id << "\n" << server_->out();

  const Answers after = read_all();
  EXPECT_EQ(after.history, page);
  const std::map<int64_t, Json> rows = by_id(page);
  ASSERT_EQ(rows.size(), 8u);

  // The rows as stored by the server are unchanged, in every answer.
  const std::map<int64_t, Json> normal = by_id(before.history);
  for (const auto& [id, row] : normal) EXPECT_EQ(rows.at(id), row) << id;
  EXPECT_EQ(by_id(after.search), rows);
  for (const auto& [id, row] : rows) EXPECT_EQ(after.detections.at(id), row) << id;
  const std::map<int64_t, Json> mcp_rows = by_id(after.mcp);
  for (const auto& [id, row] : by_id(before.mcp)) EXPECT_EQ(mcp_rows.at(id), row) << id;
  // MCP's rows are the REST rows' stored values.
  for (const auto& [id, row] : mcp_rows) {
    for (const auto& [key, value] : row.items()) EXPECT_EQ(rows.at(id).at(key), value) << id << " " << key;
  }
  EXPECT_EQ(after.csv.rfind(before.csv, 0), 0u) << after.csv;

  // The odd rows.
  struct Expected {
    int64_t id;
    const char* key;
    Json value;
  };
  const Expected expected[] = {
      {3, "plates", Json::array({"CD456"})},
      {3, "confidences", Json::array({75.5})},
      {3, "watchlist_alerts", Json::array({{{"plate", "CD456"}, {"label", "blob"}}})},
      {4, "plates", Json::array()},
      {5, "plates", 7},
      {6, "plates", Json::array()},
      {7, "plates", Json::array({"EF789"})},
      {7, "confidences", Json::array({60})},
      {7, "bboxes", Json::array()},
      {7, "mmc_data", nullptr},
      {7, "detection_confidences", nullptr},
      {8, "thumbnail_path", "8_thumb.jpg"},
      {8, "thumbnail_url", "/api/images/8_thumb.jpg"},
      {8, "image_path", nullptr},
      {8, "mmc_data", nullptr},
  };
  for (const Expected& e : expected) EXPECT_EQ(rows.at(e.id).at(e.key), e.value) << e.id << " " << e.key;

  // The exports: one record per plate, or one without a plate.
  const std::string odd_csv = after.csv.substr(before.csv.size());
  EXPECT_EQ(odd_csv,
            "3,2000-01-01T00:00:08,CD456,75.5,,0,0,0,,,,,,,blob\r\n"
            "4,2000-01-01T00:00:07,,0,,0,0,0,,,,,,,\r\n"
            "5,2000-01-01T00:00:06,,0,,0,0,0,,,,,,,\r\n"
            "6,2000-01-01T00:00:05,,0,,0,0,0,,,,,,,\r\n"
            "7,2000-01-01T00:00:04,EF789,60,,0,0,0,,,,,,,\r\n"
            "8,2000-01-01T00:00:03,GH012,0,,0,0,0,,,,,,,\r\n");
  const Json exported = parse_json(after.json_export);
  const Json exported_before = parse_json(before.json_export);
  ASSERT_EQ(exported.size(), exported_before.size() + 6) << after.json_export;
  for (std::size_t i = 0; i < exported_before.size(); ++i) EXPECT_EQ(exported[i], exported_before[i]) << i;
  const std::map<int64_t, std::string> plates = {{3, "CD456"}, {4, ""}, {5, ""}, {6, ""}, {7, "EF789"}, {8, "GH012"}};
  for (std::size_t i = exported_before.size(); i < exported.size(); ++i) {
    const Json& record = exported[i];
    EXPECT_EQ(record["plate"], plates.at(record["detection_id"].get<int64_t>())) << record.dump();
  }
  EXPECT_EQ(exported[exported_before.size()]["watchlist_label"], "blob");
}

// A plates cell another program left (a BLOB, UTF-8 unescaped, another
// escape, a NUL in text that is no JSON) is found by the search as the
// pages show it.
TEST_F(StoredCells, SearchFindsEveryRowByThePlatesItsPagesShow) {
  const fs::path db_file = home_.path() / "blobs" / "history.db";
  fs::create_directories(db_file.parent_path());
  {
    store::ANPRDatabase db(db_file);
    db.add_detection({.plates = {"AB123", "XY9"}});  // 1, as the server stores it
    store::testing::RawDb raw(db_file);
    raw.insert_detection("2000-01-01T00:00:05", 1, R"(CAST('["AB\u0000"]' AS BLOB))");   // 2
    raw.insert_detection("2000-01-01T00:00:04", 1, R"(CAST('["CD456"]' AS BLOB))");      // 3
    raw.insert_detection("2000-01-01T00:00:03", 1, "'[\"\uc11c\uc6b834\"]'");            // 4
    raw.insert_detection("2000-01-01T00:00:02", 1, R"('["EF\/78"]')");                   // 5
    raw.insert_detection("2000-01-01T00:00:01", 1, "CAST(X'5152003738' AS TEXT)");       // 6: QR\0 78
  }
  start(db_file);
  ASSERT_FALSE(HasFatalFailure());
  const auto found = [&](const std::string& q) {
    const std::string target = "/api/history/search?" + http::form_encode({{"q", q}, {"limit", "100"}});
    std::vector<int64_t> ids;
    for (const Json& row : parse_json(ok(target))) ids.push_back(row.at("id").get<int64_t>());
    return ids;  // newest first
  };
  const std::string nul("\0", 1);
  struct Case {
    std::string q;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {"A", {1, 2}},      {"AB", {1, 2}}, {"AB" + nul, {2}},        {"CD4", {3}}, {"\uc11c\uc6b8", {4}},
      {"F/7", {5}},       {"78", {5, 6}}, {"XY", {1}},              {"ZZ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.q), c.expected) << dump_compact(Json(c.q));

  // Each plate of each page row finds it.
  const Json page = parse_json(ok("/api/history?limit=100"));
  ASSERT_EQ(page.size(), 6u) << page.dump();
  for (const Json& row : page) {
    const int64_t id = row.at("id").get<int64_t>();
    const Json& plates = row.at("plates");
    std::vector<std::string> texts;
    if (plates.is_string()) texts.push_back(plates.get<std::string>());
    for (const Json& plate : plates.is_array() ? plates : Json::array())
      if (plate.is_string()) texts.push_back(plate.get<std::string>());
    EXPECT_FALSE(texts.empty()) << row.dump();
    for (const std::string& text : texts) {
      const std::vector<int64_t> ids = found(text);
      EXPECT_TRUE(std::find(ids.begin(), ids.end(), id) != ids.end()) << id << " " << dump_compact(Json(text));
    }
  }
}

}  // namespace
}  // namespace zantrel::server::test
