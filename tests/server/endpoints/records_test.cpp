// The records routes on a real server: statistics, history browsing, search,
// deletes, export, watchlist and alerts, against a store file planted with
// known rows.
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../store/store_test_util.h"
#include "endpoint_app.h"
#include "event_client.h"
#include "common/ascii.h"
#include "fixtures/anpr_models.h"
#include "server/endpoints/registry.h"
#include "server/http/dispatch.h"
#include "server/http/request_head.h"
#include "server/store/anpr_database.h"

namespace zantrel::server::test {
namespace {

using store::testing::RawDb;

struct Answer {
  int status;
  Json body;
};

class Records : public ::testing::Test {
 protected:
  explicit Records(bool with_store = true)
      : app_(families::records, EndpointApp::Options{.with_store = with_store}) {}

  std::filesystem::path db_path() const { return app_.home().zantrel_dir() / "server_history.db"; }
  std::filesystem::path images() const { return app_.home().zantrel_dir() / "results" / "images"; }
  // The store file, read and written as another program would (the
  // server's own store is the records' alone).
  store::ANPRDatabase db() const { return store::ANPRDatabase(db_path()); }
  server::Records& server_records() { return app_.services().records; }

  Answer call(const std::string& method, const std::string& path, const std::string& body = {}) {
    auto r = app_.request(method, path, body, {{"Content-Type", "application/json"}});
    Json parsed;
    try {
      parsed = parse_json(r.body);
    } catch (const ValueError&) {
      parsed = r.body;
    }
    return {r.status, parsed};
  }
  Json get_ok(const std::string& path) {
    Answer a = call("GET", path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body.dump();
    return a.body;
  }
  static std::vector<int64_t> ids(const Json& rows) {
    std::vector<int64_t> out;
    for (const auto& row : rows) out.push_back(row.contains("id") ? row["id"].get<int64_t>() : row["detection_id"].get<int64_t>());
    return out;
  }
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  }

  EndpointApp app_;
};

// ------------------------------------------------------------------ history

// What a read costs for its share of the request threads that make costly
// answers (Route::work_cost), told from the request as sent before it is
// validated or anything is read: the rows it asks for, as the records hold
// them (a limit that is no whole number, which is refused, as the most);
// an export its first page's; a detection one; the chart its hours (at
// most 1,000) and its five plates; the statistics one (they pass over every
// detection: each is charged what it did once it has run). Other routes
// are small (0).
TEST_F(Records, CostlyReadsCostTheRowsTheyAskFor) {
  web::RouteTable routes;
  register_records_routes(routes, server_records(), app_.services().counters);
  const web::Dispatcher dispatcher(std::move(routes), testkit::engine_options());
  struct Case {
    const char* method;
    std::string target;
    std::size_t cost;
  };
  const Case cases[] = {
      {"GET", "/api/history", 100},
      {"GET", "/api/history?limit=20", 20},
      {"GET", "/api/history?offset=9000&limit=1000", 1000},
      {"GET", "/api/history?limit=5000", 1000},
      {"GET", "/api/history?limit=0", 1},
      {"GET", "/api/history?limit=-7", 1},
      {"GET", "/api/history?limit=20&limit=700", 700},
      {"GET", "/api/history?limit=many", 1000},
      {"GET", "/api/history/search?q=FL&limit=50", 50},
      {"GET", "/api/history/search?q=FL", 100},
      {"GET", "/api/history/export/csv", 500},
      {"GET", "/api/history/export/csv?limit=0", 500},
      {"GET", "/api/history/export/json?limit=20", 20},
      {"GET", "/api/history/export/json?limit=2000", 500},
      {"GET", "/api/history/7", 1},
      {"GET", "/api/stats/chart", 29},
      {"GET", "/api/stats/chart?period=168", 173},
      {"GET", "/api/stats/chart?period=100000", 1005},
      {"GET", "/api/stats", 1},
      {"DELETE", "/api/history/7", 0},
      {"GET", "/api/alerts/count", 0},
  };
  for (const Case& c : cases) {
    web::RequestMessage message;
    message.method = c.method;
    message.target = c.target;
    const std::size_t q = c.target.find('?');
    message.path = c.target.substr(0, q);
    if (q != std::string::npos) message.query = web::parse_query_text(std::string_view(c.target).substr(q + 1));
    web::Request request(std::move(message));
    EXPECT_EQ(dispatcher.work_cost(request), c.cost) << c.method << " " << c.target;
  }
}


TEST_F(Records, HistoryClampsLimitAndOffset) {
  RawDb(db_path()).exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
      "INSERT INTO detections (timestamp, num_plates, plates, success) "
      "SELECT printf('2026-01-01T%02d:%02d:%02d', i / 3600, i / 60 % 60, i % 60), 0, '[]', 0 FROM n");
  struct Case {
    std::string query;
    size_t rows;
    int64_t first_id;
  };
  const Case cases[] = {
      {"limit=0", 1, 1001},           {"limit=-5", 1, 1001},           {"limit=5000", 1000, 1001},
      {"limit=3&offset=-3", 3, 1001}, {"limit=2&offset=1000", 1, 1},   {"", 100, 1001},
  };
  for (const auto& c : cases) {
    Json rows = get_ok("/api/history?" + c.query);
    ASSERT_EQ(rows.size(), c.rows) << c.query;
    EXPECT_EQ(rows[0]["id"], c.first_id) << c.query;
  }
  EXPECT_EQ(call("GET", "/api/history?limit=ten").status, 422);
}

TEST_F(Records, HistoryRowsCarryImagesSecondsAndWatchlistMatches) {
  RawDb raw(db_path());
  raw.insert_detection("2026-12-10T08:00:00", 2, "'[\"AB 123\", \"XAB123\"]'",
                       {{"thumbnail_path", "'1_thumb.jpg'"}, {"image_path", "'1_full.jpg'"},
                        {"bboxes", "'[[1, 2, 30, 12], [40, 2, 70, 12]]'"}, {"processing_time", "0.12345"},
                        {"detector_time", "NULL"}, {"ocr_time", "0"}});
  raw.insert_detection("2026-12-10T09:00:00", 0, "'[]'", {{"thumbnail_path", "''"}});
  raw.insert_detection("2026-12-10T10:00:00", 1, "'not json'");
  for (const char* name : {"1_full.jpg", "1_thumb.jpg", "1_crop_0.jpg", "1_crop_1.jpg"})
    testkit::write_file(images() / name, "jpeg");
  server_records().add_to_watchlist("ab-123", "gate");
  server_records().add_to_watchlist("AB12", "");

  Json rows = get_ok("/api/history");
  ASSERT_EQ(ids(rows), (std::vector<int64_t>{3, 2, 1}));
  const Json& first = rows[2];
  EXPECT_EQ(keys(first), (std::vector<std::string>{
                             "id", "timestamp", "num_plates", "plates", "confidences", "bboxes", "processing_time",
                             "detector_time", "ocr_time", "image_path", "thumbnail_path", "success", "mmc_data",
                             "detection_confidences", "thumbnail_url", "full_image_url", "crop_urls",
                             "processing_sec", "detector_sec", "ocr_sec", "watchlist_alerts"}));
  EXPECT_EQ(first["thumbnail_url"], "/api/images/1_thumb.jpg");
  EXPECT_EQ(first["full_image_url"], "/api/images/1_full.jpg");
  EXPECT_EQ(first["crop_urls"], (Json{"/api/images/1_crop_0.jpg", "/api/images/1_crop_1.jpg"}));
  EXPECT_EQ(first["processing_time"], 0.12345);
  EXPECT_EQ(dump_compact(first["processing_sec"]), "0.123");
  EXPECT_EQ(dump_compact(first["detector_sec"]), "0");
  EXPECT_EQ(dump_compact(first["ocr_sec"]), "0");
  // Each plate matches both entries (AB12 is contained in both), in plate
  // then entry order.
  EXPECT_EQ(first["watchlist_alerts"], (Json{{{"plate", "AB 123"}, {"label", "gate"}},
                                              {{"plate", "AB 123"}, {"label", ""}},
                                              {{"plate", "XAB123"}, {"label", "gate"}},
                                              {{"plate", "XAB123"}, {"label", ""}}}));
  EXPECT_EQ(rows[1]["thumbnail_url"], nullptr);
  EXPECT_EQ(rows[1]["watchlist_alerts"], Json::array());
  EXPECT_EQ(rows[0]["plates"], "not json");  // kept as stored, no matches
  EXPECT_EQ(rows[0]["watchlist_alerts"], Json::array());

  // A removed thumbnail still gets its address; without a results folder
  // (records whose start-up has opened the store but set no folder yet) the
  // files are not looked at.
  server::Records opening(app_.services().config, app_.services().log);
  opening.open_store(db_path());
  Json detail = parse_json(opening.detection(1, AnswerForm::compact).value());
  EXPECT_EQ(detail["thumbnail_url"], "/api/images/1_thumb.jpg");
  EXPECT_EQ(detail["full_image_url"], nullptr);
  EXPECT_EQ(detail["crop_urls"], Json::array());
  EXPECT_EQ(detail["watchlist_alerts"].size(), 4u);
}

// The image addresses come from the names the row stores, not from the
// disk: the answer for rows whose files are there is what looking for them
// gave; a row that names no file gets none; only a row whose stored name is
// not of this server's form has its files looked for (crops up to the first
// that is missing).
TEST_F(Records, HistoryImageAddressesComeFromTheStoredNames) {
  RawDb raw(db_path());
  const std::string two_boxes = "'[[1, 2, 30, 12], [40, 2, 70, 12]]'";
  struct Row {
    std::string image_path, thumbnail_path;
    std::vector<std::string> files;  // written in the images folder
    Json full;
    Json crops;
  };
  const Row rows[] = {
      // Everything saved and on disk.
      {"'1_full.jpg'", "'1_thumb.jpg'", {"1_full.jpg", "1_thumb.jpg", "1_crop_0.jpg", "1_crop_1.jpg"},
       "/api/images/1_full.jpg", {"/api/images/1_crop_0.jpg", "/api/images/1_crop_1.jpg"}},
      // Saved, then removed from disk by hand: still named.
      {"'2_full.jpg'", "'2_thumb.jpg'", {}, "/api/images/2_full.jpg",
       {"/api/images/2_crop_0.jpg", "/api/images/2_crop_1.jpg"}},
      // The thumbnail failed: the crops were never written.
      {"'3_full.jpg'", "''", {"3_full.jpg"}, "/api/images/3_full.jpg", Json::array()},
      // Nothing saved, though files of that id lie there (another store's).
      {"NULL", "NULL", {"4_full.jpg", "4_crop_0.jpg"}, nullptr, Json::array()},
      // A name of another form: the files are looked for.
      {"'old/5.jpg'", "'5_thumb.jpg'", {"5_full.jpg", "5_crop_0.jpg", "5_crop_2.jpg"}, "/api/images/5_full.jpg",
       {"/api/images/5_crop_0.jpg"}},
  };
  for (const Row& row : rows) {
    raw.insert_detection("2026-12-10T08:00:00", 2, "'[\"AB1\", \"CD2\"]'",
                         {{"image_path", row.image_path}, {"thumbnail_path", row.thumbnail_path}, {"bboxes", two_boxes}});
    for (const auto& name : row.files) testkit::write_file(images() / name, "jpeg");
  }
  const Json listed = get_ok("/api/history");
  ASSERT_EQ(listed.size(), std::size(rows));
  for (const Json& answered : listed) {
    const Row& row = rows[answered["id"].get<int64_t>() - 1];
    SCOPED_TRACE(answered["id"].dump());
    EXPECT_EQ(answered["full_image_url"], row.full);
    EXPECT_EQ(answered["crop_urls"], row.crops);
  }
}

TEST_F(Records, SearchFilters) {
  RawDb raw(db_path());
  const char* mmc_red_after_make = "'{\"per_plate\": [{\"mmc_make\": \"Kia\", \"mmc_color\": \"red\"}]}'";
  raw.insert_detection("2026-12-10T08:00:00", 2, "'[\"AB123\", \"XY9\"]'",
                       {{"confidences", "'[95, 40]'"}, {"mmc_data", mmc_red_after_make}});            // 1
  raw.insert_detection("2026-12-10T23:59:59", 1, "'[\"CD456\"]'", {{"confidences", "'[50]'"}});   // 2
  raw.insert_detection("2026-12-11T00:00:00", 0, "'[]'");                                           // 3
  raw.insert_detection("2026-12-09T12:00:00", 1, "'[\"EF789\"]'",
                       {{"confidences", "'[99]'"}, {"mmc_data", "'{\"per_plate\": [{\"mmc_make\": \"Red Motors\"}]}'"}});  // 4
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"", {3, 2, 1, 4}},
      {"q=ab", {1}},
      {"q=_", {3, 2, 1, 4}},  // "_" is a wildcard: every stored list matches
      {"date_to=2026-12-10", {4}},
      {"date_to=2026-12-11", {2, 1, 4}},
      {"date_from=2026-12-10&date_to=2026-12-11", {2, 1}},
      {"min_confidence=90", {1, 4}},
      // The page is cut before the confidence filter: 2 is fetched and
      // dropped although older rows would pass.
      {"min_confidence=90&limit=1", {}},
      {"min_confidence=90&limit=1&offset=1", {1}},
      {"mmc_make=red", {1, 4}},  // also the colour stored after the make
      {"mmc_make=kia&mmc_color=red", {1}},
      {"mmc_make=Kia&q=EF", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(get_ok("/api/history/search?" + c.query)), c.ids) << c.query;
  Json rows = get_ok("/api/history/search?q=CD");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].contains("crop_urls"));
  EXPECT_TRUE(rows[0].contains("watchlist_alerts"));
  EXPECT_EQ(call("GET", "/api/history/search?min_confidence=high").status, 422);
}

TEST_F(Records, DetailAndDeletes) {
  RawDb raw(db_path());
  for (int i = 1; i <= 8; ++i) raw.insert_detection("2026-12-10T08:00:0" + std::to_string(i), 0, "'[]'");
  testkit::write_file(images() / "5_full.jpg", "jpeg");
  db().add_alert("P", "", 5, 90);

  EXPECT_EQ(get_ok("/api/history/5")["id"], 5);
  EXPECT_EQ(call("GET", "/api/history/abc").status, 422);
  EXPECT_EQ(call("DELETE", "/api/history/abc").status, 422);

  Answer first = call("DELETE", "/api/history/5");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, (Json{{"deleted", true}}));
  Answer again = call("DELETE", "/api/history/5");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, (Json{{"detail", "Detection not found"}}));
  EXPECT_EQ(call("GET", "/api/history/5").body, (Json{{"detail", "Detection not found"}}));
  // Its files and alerts stay.
  EXPECT_TRUE(std::filesystem::exists(images() / "5_full.jpg"));
  EXPECT_EQ(db().get_alerts().size(), 1u);

  struct Case {
    std::string body;
    int status;
    Json answer;
    std::vector<int64_t> left;
  };
  const Case cases[] = {
      {R"({"ids": [4, 4, 999]})", 200, {{"deleted", 1}}, {8, 7, 6, 3, 2, 1}},
      {R"({"ids": ["7"]})", 200, {{"deleted", 1}}, {8, 6, 3, 2, 1}},
      {R"({"ids": [2.9]})", 200, {{"deleted", 1}}, {8, 6, 3, 1}},
      {R"({"ids": [true, " 6 "]})", 200, {{"deleted", 2}}, {8, 3}},
      {R"({"ids": [999]})", 200, {{"deleted", 0}}, {8, 3}},
      {R"({"ids": []})", 400, {{"detail", "ids must be a non-empty list"}}, {8, 3}},
      {R"({"ids": "5"})", 400, {{"detail", "ids must be a non-empty list"}}, {8, 3}},
      {R"({"ids": false})", 400, {{"detail", "ids must be a non-empty list"}}, {8, 3}},
      {R"({})", 400, {{"detail", "ids must be a non-empty list"}}, {8, 3}},
      // Every id is converted before anything is deleted.
      {R"({"ids": [8, null]})", 400, {{"detail", "ids[1] is not a whole number: null"}}, {8, 3}},
      {R"({"ids": [8, [3]]})", 400, {{"detail", "ids[1] is not a whole number: [3]"}}, {8, 3}},
      {R"({"ids": ["8.0"]})", 400, {{"detail", "ids[0] is not a whole number: \"8.0\""}}, {8, 3}},
      {R"({"ids": [NaN]})", 400, {{"detail", "ids[0] is not a number: NaN"}}, {8, 3}},
      {R"({"ids": [1e300]})", 400, {{"detail", "ids[0] is out of range: 1e+300"}}, {8, 3}},
      {R"({"ids": [18446744073709551615]})", 400, {{"detail", "ids[0] is out of range: 18446744073709551615"}}, {8, 3}},
      {R"({"ids": ["99999999999999999999"]})", 400,
       {{"detail", "ids[0] is out of range: \"99999999999999999999\""}}, {8, 3}},
      {R"([8])", 400, {{"detail", "Request body must be a JSON object"}}, {8, 3}},
  };
  for (const auto& c : cases) {
    Answer a = call("POST", "/api/history/batch-delete", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
    EXPECT_EQ(ids(db().get_history()), c.left) << c.body;
  }
  Answer garbage = call("POST", "/api/history/batch-delete", "{ids");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_NE(garbage.body["detail"].get<std::string>().find("Invalid JSON body"), std::string::npos);
}

// ------------------------------------------------------------------- export

// Three detections: one with three plates (vehicle data for two of them, a
// formula in one), one without plates and with vehicle data that is not
// JSON, one whose plate starts with "+"; watchlist labels with a comma and
// quotes, and with formula characters.
void plant_export_fixture(const std::filesystem::path& path, store::ANPRDatabase db) {
  RawDb raw(path);
  raw.insert_detection(
      "2026-12-10T08:00:00", 3, "'[\"AB123\", \"CD 456\", \"EF-789\"]'",
      {{"confidences", "'[95.5, 88, 70.25]'"},
       {"bboxes", "'[[10, 20, 110, 60], [1.5, 2, 3, 4], [0, 0, 5, 5]]'"},
       {"processing_time", "0.12345"},
       {"detector_time", "0.05"},
       {"ocr_time", "0.0"},
       {"mmc_data",
        "'{\"per_plate\": [{\"mmc_make\": \"Kia\", \"mmc_model\": \"Rio\", \"mmc_color\": \"red\", \"mmc_type\": "
        "\"sedan\", \"mmc_plate_nation\": \"KR\", \"mmc_vehicle_side\": \"front\", \"mmc_make_conf\": 0.9}, "
        "{\"mmc_make\": \"=HYPERLINK(\\\"x\\\")\"}]}'"}});
  raw.insert_detection("2026-12-10T09:00:00", 0, "'[]'", {{"mmc_data", "'garbage'"}});
  raw.insert_detection("2026-12-10T10:00:00", 1, "'[\"+XY9\"]'",
                       {{"confidences", "'[99]'"}, {"bboxes", "'[[1, 2, 3, 4]]'"}, {"processing_time", "0.2"},
                        {"detector_time", "0.1"}, {"ocr_time", "0.1"}});
  db.add_watchlist("AB123", "=SUM(A1)");
  db.add_watchlist("XY 9", "gate, \"north\"");
  db.add_watchlist("CD456", "@home");
  db.add_watchlist("B12", "second match");
}

TEST_F(Records, ExportCsvByteForByte) {
  plant_export_fixture(db_path(), db());
  auto r = app_.get("/api/history/export/csv");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=anpr_history.csv");
  const std::string expected =
      "detection_id,timestamp,plate,confidence,bbox,processing_sec,detector_sec,ocr_sec,mmc_make,mmc_model,"
      "mmc_color,mmc_type,mmc_plate_nation,mmc_vehicle_side,watchlist_label\r\n"
      "3,2026-12-10T10:00:00,'+XY9,99,1|2|3|4,0.2,0.1,0.1,,,,,,,\"gate, \"\"north\"\"\"\r\n"
      "2,2026-12-10T09:00:00,,0,,0,0,0,,,,,,,\r\n"
      "1,2026-12-10T08:00:00,AB123,95.5,10|20|110|60,0.123,0.05,0,Kia,Rio,red,sedan,KR,front,'=SUM(A1)\r\n"
      "1,2026-12-10T08:00:00,CD 456,88,1.5|2|3|4,0.123,0.05,0,\"'=HYPERLINK(\"\"x\"\")\",,,,,,'@home\r\n"
      "1,2026-12-10T08:00:00,EF-789,70.25,0|0|5|5,0.123,0.05,0,,,,,,,\r\n";
  EXPECT_EQ(r.body, expected);

  // The JSON form keeps every value as stored.
  Json records = get_ok("/api/history/export/json");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(keys(records[0]), (std::vector<std::string>{
                                  "detection_id", "timestamp", "plate", "confidence", "bbox", "processing_sec",
                                  "detector_sec", "ocr_sec", "mmc_make", "mmc_model", "mmc_color", "mmc_type",
                                  "mmc_plate_nation", "mmc_vehicle_side", "watchlist_label"}));
  EXPECT_EQ(records[0]["plate"], "+XY9");
  EXPECT_EQ(records[1]["bbox"], Json::array());
  EXPECT_EQ(records[2]["bbox"], (Json{10, 20, 110, 60}));
  EXPECT_EQ(records[2]["watchlist_label"], "=SUM(A1)");
  EXPECT_EQ(records[3]["mmc_make"], "=HYPERLINK(\"x\")");

  // Only exactly "csv" is CSV; the limit counts detections, 0 or less is all.
  struct Case {
    std::string path;
    size_t records;
  };
  const Case cases[] = {{"/api/history/export/CSV", 5},          {"/api/history/export/xml", 5},
                        {"/api/history/export/json?limit=2", 2}, {"/api/history/export/json?limit=3", 5},
                        {"/api/history/export/json?limit=0", 5}, {"/api/history/export/json?limit=-4", 5}};
  for (const auto& c : cases) EXPECT_EQ(get_ok(c.path).size(), c.records) << c.path;
  EXPECT_EQ(app_.get("/api/history/export/csv?limit=1").body,
            expected.substr(0, expected.find("2,2026")));

  // The watchlist is read at export time.
  server_records().remove_from_watchlist(1);
  EXPECT_EQ(get_ok("/api/history/export/json")[2]["watchlist_label"], "second match");
}

TEST_F(Records, ExportOfAnEmptyHistory) {
  auto csv = app_.get("/api/history/export/csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.body, "detection_id,timestamp,plate,confidence\n");
  EXPECT_EQ(get_ok("/api/history/export/json"), Json::array());
}

TEST_F(Records, ExportWalksPagesPastEqualTimestamps) {
  // More detections than one read takes, all stamped alike, so every page
  // boundary falls inside one timestamp.
  RawDb(db_path()).exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1203) "
      "INSERT INTO detections (timestamp, num_plates, plates, success) "
      "SELECT '2026-12-10T08:00:00', 1, '[\"P' || i || '\"]', 1 FROM n");
  for (int limit : {0, 700}) {
    const std::string body = app_.get("/api/history/export/csv?limit=" + std::to_string(limit)).body;
    std::vector<int64_t> exported;
    size_t line = body.find("\r\n") + 2;
    while (line < body.size()) {
      exported.push_back(std::stoll(body.substr(line, body.find(',', line) - line)));
      line = body.find("\r\n", line) + 2;
    }
    const size_t expected = limit ? limit : 1203;
    ASSERT_EQ(exported.size(), expected) << limit;
    for (size_t i = 0; i < exported.size(); ++i) ASSERT_EQ(exported[i], static_cast<int64_t>(i + 1)) << limit;
  }
}

// An export's pages after its first are read on the export readers: what
// each took there is told to the export's work (its client's share of the
// costly request threads, Request::work_charge); the first page is its
// request's own work.
TEST_F(Records, ExportPagesReadElsewhereTellWhatTheyTook) {
  RawDb(db_path()).exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1203) "
      "INSERT INTO detections (timestamp, num_plates, plates, success) "
      "SELECT '2026-12-10T08:00:00', 1, '[\"P' || i || '\"]', 1 FROM n");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::thread::id, std::chrono::nanoseconds>> told;
  bool ready = false;
  const server::Records& records = server_records();
  const auto pages = records.export_history(
      0, [](const std::vector<Json>&, bool, std::string& out) { out += "page"; },
      [&](std::chrono::nanoseconds took) {
        std::lock_guard lock(mutex);
        told.emplace_back(std::this_thread::get_id(), took);
        changed.notify_all();
      });
  pages->read_first();
  std::string text;
  ASSERT_EQ(pages->take(text), server::HistoryExport::Taken::more);
  server::HistoryExport::Taken taken = server::HistoryExport::Taken::more;
  while (taken == server::HistoryExport::Taken::more) {
    ready = false;
    pages->read_next([](std::size_t) {}, [&] {
      std::lock_guard lock(mutex);
      ready = true;
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ready; }));
    lock.unlock();
    taken = pages->take(text);
  }
  // Pages of 500, 500 and 203: the second and the third were read elsewhere
  // (what a page took is told once it has been handed over).
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return told.size() >= 2; }));
  ASSERT_EQ(told.size(), 2u);
  for (const auto& [thread, took] : told) {
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_GT(took, std::chrono::nanoseconds::zero());
  }
}

TEST_F(Records, JsonExportIsTheJsonAnswerByteForByte) {
  plant_export_fixture(db_path(), db());
  RawDb(db_path()).insert_detection("2026-12-10T11:00:00", 1, "'[\"Ö1\\u2028Z\\n\"]'", {{"confidences", "'[1e-05]'"}});
  // The streamed text is what the whole list gives through the JSON answer:
  // indented (non-ASCII kept), or compact with ?pretty=false.
  for (const char* query : {"", "?limit=3", "?pretty=false", "?limit=1&pretty=false"}) {
    auto r = app_.get(std::string("/api/history/export/json") + query);
    ASSERT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.header("content-type"), "application/json") << query;
    const Json records = parse_json(r.body);
    const bool pretty = std::string_view(query).find("pretty=false") == std::string_view::npos;
    EXPECT_EQ(r.body, pretty ? dump_pretty(records) : dump_answer_compact(records)) << query;
    EXPECT_GE(records.size(), 1u) << query;
  }
  EXPECT_EQ(parse_json(app_.get("/api/history/export/json").body)[0]["plate"], "Ö1\u2028Z\n");
}

// One HTTP/1.1 connection to the server, read answer by answer: the head,
// then a body of Content-Length bytes or in chunks up to the last one.
class KeptConnection {
 public:
  explicit KeptConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect failed");
  }
  ~KeptConnection() { ::close(fd_); }

  void send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("the server closed the connection");
      at += static_cast<std::size_t>(n);
    }
  }

  struct Answer {
    int status = 0;
    std::string head;  // status line and headers, lower-cased
    std::string body;
  };
  // The next whole answer; none when the connection ends before it is whole.
  std::optional<Answer> next() {
    std::size_t end;
    while ((end = got_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return std::nullopt;
    Answer a;
    a.head = ascii_lower(got_.substr(0, end + 2));
    a.status = std::stoi(a.head.substr(9, 3));
    got_.erase(0, end + 4);
    if (a.head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        std::size_t line;
        while ((line = got_.find("\r\n")) == std::string::npos)
          if (!more()) return std::nullopt;
        const std::size_t size = std::stoul(got_.substr(0, line), nullptr, 16);
        while (got_.size() < line + 2 + size + 2)
          if (!more()) return std::nullopt;
        a.body += got_.substr(line + 2, size);
        got_.erase(0, line + 2 + size + 2);
        if (size == 0) return a;
      }
    }
    const std::size_t at = a.head.find("\r\ncontent-length: ");
    const std::size_t length = at == std::string::npos ? 0 : std::stoul(a.head.substr(at + 18));
    while (got_.size() < length)
      if (!more()) return std::nullopt;
    a.body = got_.substr(0, length);
    got_.erase(0, length);
    return a;
  }

 private:
  // More bytes within 30 seconds; false when the connection ended.
  bool more() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string got_;
};

// An export is an answer like the others on a kept-alive connection: in
// every form, the connection stays open after it and answers what comes
// next, also a request sent behind it before it began (pipelined).
TEST_F(Records, ExportsKeepTheConnectionForTheNextRequests) {
  plant_export_fixture(db_path(), db());
  const std::vector<std::string> exports = {"/api/history/export/csv", "/api/history/export/json",
                                            "/api/history/export/json?pretty=false", "/api/history/export/xml"};
  std::map<std::string, std::string> whole;  // each export as a connection of its own gets it
  for (const auto& path : exports) whole[path] = app_.get(path).body;
  auto get = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; };

  KeptConnection connection(app_.port());
  for (int round = 0; round < 3; ++round) {
    for (const auto& path : exports) {
      SCOPED_TRACE(path + ", round " + std::to_string(round));
      connection.send(get(path));
      const auto answer = connection.next();
      ASSERT_TRUE(answer) << "the connection ended";
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->head.find("connection: close"), std::string::npos) << answer->head;
      EXPECT_EQ(answer->body, whole[path]);
    }
  }
  // Pipelined: two exports and a plain answer sent at once, answered in order.
  connection.send(get(exports[0]) + get("/api/history?limit=1&pretty=false") + get(exports[1]));
  const auto first = connection.next();
  const auto second = connection.next();
  const auto third = connection.next();
  ASSERT_TRUE(first && second && third) << "a pipelined request was not answered";
  EXPECT_EQ(first->body, whole[exports[0]]);
  EXPECT_EQ(ids(parse_json(second->body)), (std::vector<int64_t>{3}));
  EXPECT_EQ(third->body, whole[exports[1]]);
}

// ------------------------------------------------------------ export streams

// Peak resident size of this process (the server runs in it), in KiB, and
// its reset to the current size.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainAllocator = false;  // the sanitizer keeps freed memory in quarantine
#else
constexpr bool kPlainAllocator = true;
#endif

class ExportStreams : public ::testing::Test {
 protected:
  ExportStreams()
      : app_(families::records,
             EndpointApp::Options{.server_options = [](web::ServerOptions& o) {
               // One request thread: an export that held it would stop every other request.
               o.connection_threads = 1;
               o.write_timeout_sec = 1;
             }}) {
    // 30,000 detections of two plates: about 25 MB of indented JSON.
    RawDb(app_.home().zantrel_dir() / "server_history.db")
        .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
              "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time, success) "
              "SELECT printf('2026-01-01T%05d', i), 2, '[\"AB' || i || '\", \"CD' || i || '\"]', '[91.5, 88]', "
              "'[[10, 20, 110, 60], [1.5, 2, 3, 4]]', 0.25, 1 FROM n");
  }

  // GET /api/history?limit=1 answered within two seconds.
  bool other_requests_answered() {
    http::Request r;
    r.url = app_.url("/api/history?limit=1");
    r.total_timeout = std::chrono::seconds(2);
    try {
      return http::send(r).status == 200;
    } catch (const http::Error&) {
      return false;
    }
  }

  EndpointApp app_;
};

// A client that has the answer's head and then reads nothing more.
struct StalledClient {
  StalledClient(int port, const std::string& target)
      : fd(connect_and_send(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {}
  ~StalledClient() {
    if (fd >= 0) ::close(fd);
  }
  // Reads (up to `limit`) until the head is whole.
  bool head(std::chrono::milliseconds limit) { return read_until([&] { return got.find("\r\n\r\n") != std::string::npos; }, limit); }
  // Reads everything until the server closes; true when it did within `limit`.
  bool drain(std::chrono::milliseconds limit) { return read_until([] { return false; }, limit); }

  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return true;  // closed
      received += static_cast<std::size_t>(n);
      if (got.size() < 4096) got.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 4096)));
    }
    return true;
  }

  // Whether the server still holds its end of the connection open. A
  // dropped client is shut down at once (its end leaves ESTABLISHED in
  // /proc/net/tcp), while the bytes already queued still wait for the
  // client, so this tells without reading anything.
  bool server_end_open() const {
    sockaddr_in self{}, server{};
    socklen_t len = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
    len = sizeof server;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &len) != 0) return false;
    char ends[64];
    std::snprintf(ends, sizeof ends, "%08X:%04X %08X:%04X 01 ", server.sin_addr.s_addr, ntohs(server.sin_port),
                  self.sin_addr.s_addr, ntohs(self.sin_port));
    return testkit::read_file("/proc/net/tcp").find(ends) != std::string::npos;
  }

  int fd;
  std::string got;
  std::size_t received = 0;
};

TEST_F(ExportStreams, AClientThatStopsReadingHoldsNoThreadAndIsDropped) {
  for (const char* fmt : {"csv", "json"}) {
    SCOPED_TRACE(fmt);
    StalledClient stalled(app_.port(), std::string("/api/history/export/") + fmt);
    ASSERT_GE(stalled.fd, 0);
    ASSERT_TRUE(stalled.head(std::chrono::seconds(30)));
    EXPECT_NE(stalled.got.find("Transfer-Encoding: chunked"), std::string::npos);
    // The export waits for its client without the only request thread.
    EXPECT_TRUE(other_requests_answered());
    // A client that takes nothing for the write time-out (1 s here) is
    // dropped while it still reads nothing (first the server fills what the
    // sockets hold, which takes a while in a slow build); what it reads
    // afterwards ends long before the whole export.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stalled.server_end_open() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stalled.server_end_open());
    EXPECT_TRUE(stalled.drain(std::chrono::seconds(60)));
    EXPECT_LT(stalled.received, 30u << 20);
    EXPECT_TRUE(other_requests_answered());
  }
}

TEST_F(ExportStreams, ExportsTakeMemoryOfAPageNotOfTheHistory) {
  for (const char* fmt : {"csv", "json"}) {
    SCOPED_TRACE(fmt);
    malloc_trim(0);
    const long before = peak_rss_kib();
    ASSERT_TRUE(reset_peak_rss());
    http::Request r;
    r.url = app_.url(std::string("/api/history/export/") + fmt);
    std::size_t bytes = 0, lines = 0;
    r.on_data = [&](const char* data, std::size_t size) {
      bytes += size;
      lines += static_cast<std::size_t>(std::count(data, data + size, '\n'));
      return true;
    };
    const http::Response answer = http::send(r);
    EXPECT_EQ(answer.status, 200);
    const long rise_mib = (peak_rss_kib() - before) / 1024;
    RecordProperty(std::string(fmt) + "_bytes", static_cast<int>(bytes));
    RecordProperty(std::string(fmt) + "_peak_rise_mib", static_cast<int>(rise_mib));
    if (std::string_view(fmt) == "csv") {
      EXPECT_EQ(lines, 60001u);  // the header and a row per plate
    } else {
      EXPECT_GT(bytes, 20u << 20);
    }
    // Built whole, the list's records alone took several times the text.
    if (kPlainAllocator) {
      EXPECT_LT(rise_mib, 48);
    }
  }
}

// ---------------------------------------------------- rows heavy with marks

// Six detections of the two plates "AB12" and 400 watchlist entries "AB"
// with labels of 100 characters: each row carries 800 marks (130 KB of
// indented text, 102 KB compact), on a budget of 1.5 MiB of which a client
// may hold 384 KiB. A page, a search and a detection whose marks fit are
// answered whole (one or two rows); one whose marks alone take more than
// the share (four rows or six) is refused for good, before a mark is made:
// 503 without Retry-After, naming the settings, each time it is asked. An export is answered whole, its
// rows carrying only the first mark of each plate, the label its records
// name, however many entries match.
TEST(HeavyMarks, AnswersWhoseMarksPassAClientsShareAreRefusedForGood) {
  EndpointApp app(families::records, EndpointApp::Options{.server_options = [](web::ServerOptions& o) {
                    o.body_budget_bytes = 3u << 19;
                    o.body_budget_per_client_percent = 25;
                  }});
  RawDb raw(app.home().zantrel_dir() / "server_history.db");
  raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6) "
           "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time, success) "
           "SELECT printf('2026-01-01T%05d', i), 2, '[\"AB12\", \"AB12\"]', '[0.9, 0.8]', "
           "'[[10, 20, 110, 60], [1, 2, 3, 4]]', 0.25, 1 FROM n");
  raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
           "INSERT INTO watchlist (plate, label, created_at) SELECT 'AB', printf('%0100d', i), '2026-01-01T00:00:00' FROM n");
  const auto get = [&app](const std::string& path) { return app.get(path); };

  struct Case {
    std::string path;
    std::size_t rows;  // answered with these rows; 0: refused
  };
  const Case cases[] = {{"/api/history?limit=1", 1},          {"/api/history?limit=2&offset=4&pretty=false", 2},
                        {"/api/history?limit=6", 0},          {"/api/history?limit=1000&offset=2", 0},
                        {"/api/history/search?q=AB&limit=1", 1}, {"/api/history/search?q=AB", 0},
                        {"/api/history/3", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (int asked = 0; asked < 2; ++asked) {
      const http::Response r = get(c.path);
      if (c.rows == 0) {
        EXPECT_EQ(r.status, 503) << r.body.substr(0, 200);
        EXPECT_EQ(r.header("retry-after"), "");
        EXPECT_NE(parse_json(r.body).value("detail", "").find("(server.body_budget_per_client_percent of "
                                                              "server.body_budget_mb); ask for fewer rows"),
                  std::string::npos)
            << r.body;
        continue;
      }
      ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
      Json rows = parse_json(r.body);
      if (rows.is_object()) rows = Json::array({rows});
      ASSERT_EQ(rows.size(), c.rows);
      EXPECT_EQ(rows[0]["watchlist_alerts"].size(), 800u);
      EXPECT_EQ(rows[0]["watchlist_alerts"][400], (Json{{"plate", "AB12"}, {"label", std::string(99, '0') + "1"}}));
    }
  }

  const http::Response csv = get("/api/history/export/csv");
  ASSERT_EQ(csv.status, 200) << csv.body.substr(0, 200);
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 13);  // the header and a line per plate
  const std::string first_label = "," + std::string(99, '0') + "1\r\n";
  std::size_t named = 0;
  for (std::size_t at = csv.body.find(first_label); at != std::string::npos; at = csv.body.find(first_label, at + 1))
    ++named;
  EXPECT_EQ(named, 12u);
  const Json records = parse_json(get("/api/history/export/json").body);
  ASSERT_EQ(records.size(), 12u);
  EXPECT_EQ(records[11]["watchlist_label"], std::string(99, '0') + "1");
}

// ---------------------------------------------------------------- watchlist

TEST_F(Records, WatchlistTextsAreLoggedEscapedAndCut) {
  // A forged line in the plate, a terminal sequence and a long tail in the
  // label (200 characters, the most allowed): the escaped label is cut at
  // 200 characters with an ellipsis.
  const Json hostile = {{"plate", "cd\n[22:27:04] [+] forged"}, {"label", "\x1b[2J" + std::string(196, 'l')}};
  EXPECT_EQ(call("POST", "/api/watchlist", dump_compact(hostile)).status, 200);
  EXPECT_TRUE(has_line(app_.services(), "info: Watchlist: added 'cd\\n[22:27:04] [+] forged' [\\x1b[2J" + std::string(193, 'l') +
                       "\u2026]"))
      << testing::PrintToString(log_lines(app_.services()));
}

TEST_F(Records, WatchlistAddListRemove) {
  Answer added = call("POST", "/api/watchlist", R"({"plate": " ab-12 ", "label": " gate "})");
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, (Json{{"id", 1}, {"plate", "AB-12"}, {"label", " gate "}}));
  EXPECT_TRUE(has_line(app_.services(), "info: Watchlist: added ' ab-12 ' [ gate ]"));
  EXPECT_EQ(call("POST", "/api/watchlist", R"({"plate": "ab-12"})").body,
            (Json{{"id", 2}, {"plate", "AB-12"}, {"label", ""}}));

  Json listed = get_ok("/api/watchlist");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(keys(listed[0]), (std::vector<std::string>{"id", "plate", "label", "note", "created_at"}));
  EXPECT_EQ(listed[0]["id"], 2);  // newest first
  EXPECT_EQ(listed[1]["label"], "gate");

  for (const char* body : {R"({"plate": "   "})", R"({"plate": "-"})", R"({"plate": " - -", "label": "x"})"}) {
    Answer refused = call("POST", "/api/watchlist", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.body, (Json{{"detail", "Plate text is required"}})) << body;
  }
  EXPECT_EQ(call("POST", "/api/watchlist", R"({"label": "x"})").status, 422);
  EXPECT_EQ(call("POST", "/api/watchlist", R"({"plate": 5})").status, 422);
  EXPECT_EQ(db().get_watchlist().size(), 2u);

  EXPECT_EQ(call("DELETE", "/api/watchlist/1").body, (Json{{"deleted", true}}));
  EXPECT_TRUE(has_line(app_.services(), "info: Watchlist: removed entry #1"));
  EXPECT_EQ(call("DELETE", "/api/watchlist/1").body, (Json{{"detail", "Watchlist entry not found"}}));
  EXPECT_EQ(call("DELETE", "/api/watchlist/x").status, 422);
}

// Plates of at most 64 and labels of at most 200 characters (not bytes);
// longer ones are refused in the form of the other validation answers, and
// nothing is stored or logged.
TEST_F(Records, WatchlistTextsAreBounded) {
  auto body = [](const std::string& plate, const std::string& label) {
    return dump_compact(Json{{"plate", plate}, {"label", label}});
  };
  std::string accented_64;
  for (int i = 0; i < 64; ++i) accented_64 += "\u00c9";
  EXPECT_EQ(call("POST", "/api/watchlist", body(std::string(64, 'p'), std::string(200, 'l'))).status, 200);
  EXPECT_EQ(call("POST", "/api/watchlist", body(accented_64, "")).status, 200);
  const std::size_t logged = log_lines(app_.services()).size();

  const Answer plate = call("POST", "/api/watchlist", body(std::string(65, 'p'), "gate"));
  EXPECT_EQ(plate.status, 422);
  EXPECT_EQ(plate.body, (Json{{"detail",
                               {{{"type", "string_too_long"},
                                 {"loc", {"body", "plate"}},
                                 {"msg", "String should have at most 64 characters"},
                                 {"input", std::string(65, 'p')},
                                 {"ctx", {{"max_length", 64}}}}}}}));
  const Answer label = call("POST", "/api/watchlist", body("AB12", std::string(201, 'l')));
  EXPECT_EQ(label.status, 422);
  EXPECT_EQ(label.body["detail"][0]["loc"], (Json{"body", "label"}));
  EXPECT_EQ(label.body["detail"][0]["msg"], "String should have at most 200 characters");
  EXPECT_EQ(call("POST", "/api/watchlist", body(accented_64 + "\u00c9", "")).status, 422);
  EXPECT_EQ(db().get_watchlist().size(), 2u);
  EXPECT_EQ(log_lines(app_.services()).size(), logged);
}

// The number of entries is bounded by a setting; a full watchlist refuses
// more with 409 until an entry is removed.
TEST_F(Records, WatchlistEntriesAreBoundedBySetting) {
  app_.services().config.update([](settings::ServerConfig& config) { config.tree()["storage"]["max_watchlist"] = 3; });
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(call("POST", "/api/watchlist", dump_compact(Json{{"plate", "AB" + std::to_string(i)}})).status, 200);
  const Answer full = call("POST", "/api/watchlist", R"({"plate": "XY9"})");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, (Json{{"detail", "Watchlist is full: it holds the most entries allowed (3); remove an "
                                         "entry before adding another"}}));
  EXPECT_EQ(db().get_watchlist().size(), 3u);
  EXPECT_EQ(call("DELETE", "/api/watchlist/2").status, 200);
  EXPECT_EQ(call("POST", "/api/watchlist", R"({"plate": "XY9"})").status, 200);
  EXPECT_EQ(call("POST", "/api/watchlist", R"({"plate": "XY8"})").status, 409);
}

// What the recognition service hands the records for a read image: a
// detection with its vehicle data (per plate, none for null), stored with
// an alert per watchlist match; the hits the write gave.
std::vector<WatchlistHit> recognise(Services& services, const std::vector<std::string>& plates,
                                    const Json& per_plate = nullptr, int64_t* id = nullptr) {
  RecognisedPicture picture;
  picture.plates = plates;
  for (size_t i = 0; i < plates.size(); ++i) picture.confidences.push_back(90.5 + static_cast<double>(i));
  if (!per_plate.is_null()) picture.mmc_data = Json{{"meta", Json::object()}, {"per_plate", per_plate}};
  DetectionImageFiles no_files(services.log, std::nullopt, cv::Mat(), Json::array());
  StoredPicture stored = services.records.store_picture(picture, no_files);
  if (id) *id = stored.id;
  return stored.hits;
}

// Recognitions match against the watchlist held in memory: an add or a
// delete through the routes is seen by the next match at once, while the
// table itself is not read again for each recognition.
TEST_F(Records, MatchingSeesWatchlistChangesAtOnce) {
  const std::vector<std::string> plates = {"AB 123"};
  EXPECT_TRUE(recognise(app_.services(), plates).empty());
  const Answer added = call("POST", "/api/watchlist", R"({"plate": "ab-12", "label": "gate"})");
  ASSERT_EQ(added.status, 200);
  const auto matches = recognise(app_.services(), plates);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].label, "gate");

  // A row put in the file behind the store's back is not seen: the copy in
  // memory is what matching reads...
  RawDb(db_path()).exec("INSERT INTO watchlist (plate, label, created_at) VALUES ('AB1', 'behind', '2026-01-01')");
  EXPECT_EQ(recognise(app_.services(), plates).size(), 1u);
  // ...until the next change through the store, which reads the table again.
  EXPECT_EQ(call("DELETE", "/api/watchlist/" + added.body["id"].dump()).status, 200);
  const auto after = recognise(app_.services(), plates);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].label, "behind");
}

TEST_F(Records, AlertsFromWatchlistMatchesCarryTheVehicle) {
  call("POST", "/api/watchlist", R"({"plate": "ab-12", "label": "stolen"})");
  const Json kia = {{"mmc_make", "Kia"}, {"mmc_model", "Rio"}, {"mmc_color", "red"}};
  const Json hyundai = {{"mmc_make", "Hyundai"}, {"mmc_model", "Avante"}, {"mmc_color", "white"}};
  int64_t second_plate = 0;
  recognise(app_.services(), {"XY1", "AB 12"}, Json{kia, hyundai}, &second_plate);
  EXPECT_EQ(get_ok("/api/alerts/count"), (Json{{"count", 1}}));

  Json alerts = get_ok("/api/alerts");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(keys(alerts[0]), (std::vector<std::string>{"id", "timestamp", "plate", "watchlist_label", "note",
                                                        "detection_id", "confidence", "is_read", "mmc_color",
                                                        "mmc_make", "mmc_model"}));
  EXPECT_EQ(alerts[0]["plate"], "AB 12");
  EXPECT_EQ(alerts[0]["detection_id"], second_plate);
  EXPECT_EQ(alerts[0]["confidence"], 91.5);
  EXPECT_EQ(alerts[0]["mmc_make"], "Hyundai");
  EXPECT_EQ(alerts[0]["mmc_color"], "white");

  EXPECT_EQ(call("POST", "/api/alerts/read").body, (Json{{"marked", 1}}));
  EXPECT_EQ(get_ok("/api/alerts/count"), (Json{{"count", 0}}));
  EXPECT_EQ(call("POST", "/api/alerts/read").body, (Json{{"marked", 0}}));
  EXPECT_EQ(get_ok("/api/alerts")[0]["is_read"], 1);  // listed still, now read
}

TEST_F(Records, AlertJoinRules) {
  RawDb raw(db_path());
  // Detection 1: two plates; the second has a model and colour but no make.
  raw.insert_detection("2026-12-10T08:00:00", 2, "'[\"AB1\", \"CD2\"]'",
                       {{"mmc_data", "'{\"per_plate\": [{\"mmc_make\": \"Kia\", \"mmc_model\": \"Rio\"}, "
                                     "{\"mmc_make\": \"\", \"mmc_model\": \"X\", \"mmc_color\": \"blue\"}]}'"}});
  // Detection 2: vehicle data that is not JSON.
  raw.insert_detection("2026-12-10T08:00:01", 1, "'[\"EF3\"]'", {{"mmc_data", "'garbage'"}});
  auto alert = [&raw](const std::string& time, const std::string& plate, const std::string& detection) {
    raw.exec("INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) VALUES ('" + time +
             "', '" + plate + "', 'w', " + detection + ", 90)");
  };
  alert("2026-12-10T09:00:01", "AB1", "1");    // make without colour: colour ""
  alert("2026-12-10T09:00:02", "ZZ9", "1");    // not in the detection: the first plate's vehicle
  alert("2026-12-10T09:00:03", "CD2", "1");    // no make: no vehicle keys
  alert("2026-12-10T09:00:04", "EF3", "2");    // undecodable vehicle data
  alert("2026-12-10T09:00:05", "GH4", "NULL");  // no detection
  alert("2026-12-10T09:00:06", "IJ5", "77");   // deleted detection

  Json alerts = get_ok("/api/alerts");
  ASSERT_EQ(alerts.size(), 6u);
  const Json vehicle = {{"mmc_color", ""}, {"mmc_make", "Kia"}, {"mmc_model", "Rio"}};
  for (int i : {4, 5}) {
    for (const auto& [key, value] : vehicle.items()) EXPECT_EQ(alerts[i][key], value) << i << key;
    EXPECT_EQ(alerts[i].size(), 11u);
  }
  for (int i : {0, 1, 2, 3}) EXPECT_EQ(alerts[i].size(), 8u) << alerts[i].dump();

  struct Case {
    std::string query;
    size_t count;
  };
  for (int i = 0; i < 520; ++i) alert("2026-12-11T00:00:00", "P", "NULL");
  const Case cases[] = {{"limit=0", 1}, {"limit=-3", 1}, {"limit=1000", 500}, {"", 50}, {"limit=7", 7}};
  for (const auto& c : cases) EXPECT_EQ(get_ok("/api/alerts?" + c.query).size(), c.count) << c.query;
}

// --------------------------------------------------------------- statistics

TEST_F(Records, Statistics) {
  Json empty = get_ok("/api/stats");
  EXPECT_EQ(keys(empty), (std::vector<std::string>{"total_detections", "successful_detections", "failed_detections",
                                                    "total_plates_found", "avg_processing_sec", "uptime",
                                                    "requests_served"}));
  for (const char* key : {"total_detections", "successful_detections", "failed_detections", "total_plates_found",
                          "avg_processing_sec", "requests_served"})
    EXPECT_EQ(dump_compact(empty[key]), "0") << key;
  EXPECT_GE(empty["uptime"].get<double>(), 0);
  EXPECT_EQ(dump_compact(get_ok("/api/stats/chart")), R"({"hourly": [], "top_plates": [], "success_rate": 0})");

  db().add_detection({.plates = {"AB1"}, .processing_time = 0.5});
  db().add_detection({.plates = {"AB1", "CD2"}, .processing_time = 0.25});
  db().add_detection({.plates = {}, .processing_time = 0.1, .success = true});  // no plate: failed
  for (int i = 0; i < 3; ++i) app_.services().counters.count_recognised();
  Json stats = get_ok("/api/stats");
  EXPECT_EQ(stats["total_detections"], 3);
  EXPECT_EQ(stats["successful_detections"], 2);
  EXPECT_EQ(stats["failed_detections"], 1);
  EXPECT_EQ(stats["total_plates_found"], 3);
  EXPECT_EQ(stats["avg_processing_sec"], 0.2833);
  EXPECT_EQ(stats["requests_served"], 3);

  Json chart = get_ok("/api/stats/chart");
  EXPECT_EQ(chart["success_rate"], 66.7);
  EXPECT_EQ(chart["top_plates"], (Json{{{"plate", "AB1"}, {"count", 2}}, {{"plate", "CD2"}, {"count", 1}}}));
  int64_t counted = 0;
  for (const auto& hour : chart["hourly"]) counted += hour["count"].get<int64_t>();
  EXPECT_EQ(counted, 3);
  // Period 0 starts at the request: the detections are older. A negative
  // period starts in the future.
  EXPECT_EQ(get_ok("/api/stats/chart?period=0")["hourly"], Json::array());
  EXPECT_EQ(get_ok("/api/stats/chart?period=-1")["hourly"], Json::array());
  EXPECT_EQ(call("GET", "/api/stats/chart?period=x").status, 422);
}

// ---------------------------------------------------------------- no store

class RecordsWithoutStore : public Records {
 protected:
  RecordsWithoutStore() : Records(false) {}
};

TEST_F(RecordsWithoutStore, EveryRouteGivesItsFixedAnswer) {
  struct Case {
    std::string method, path, body;
    int status;
    Json answer;
  };
  const Json no_store = {{"detail", "Database not initialized"}};
  const Case cases[] = {
      {"GET", "/api/stats", "", 200, {{"error", "Database not initialized"}}},
      {"GET", "/api/stats/chart", "", 200, {{"hourly", Json::array()}, {"top_plates", Json::array()}, {"success_rate", 0}}},
      {"GET", "/api/history", "", 200, Json::array()},
      {"GET", "/api/history/search?q=x", "", 200, Json::array()},
      {"GET", "/api/history/export/csv", "", 404, no_store},
      {"GET", "/api/history/export/json", "", 404, no_store},
      {"GET", "/api/history/1", "", 404, no_store},
      {"DELETE", "/api/history/1", "", 404, no_store},
      {"POST", "/api/history/batch-delete", "", 404, no_store},  // before the body is read
      {"POST", "/api/history/batch-delete", R"({"ids": []})", 404, no_store},
      {"GET", "/api/watchlist", "", 200, Json::array()},
      {"POST", "/api/watchlist", R"({"plate": "AB1"})", 503, no_store},
      {"POST", "/api/watchlist", R"({"plate": " "})", 503, no_store},
      {"DELETE", "/api/watchlist/1", "", 503, no_store},
      {"GET", "/api/alerts", "", 200, Json::array()},
      {"GET", "/api/alerts/count", "", 200, {{"count", 0}}},
      {"POST", "/api/alerts/read", "", 200, {{"marked", 0}}},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(dump_compact(a.body), dump_compact(c.answer)) << c.method << " " << c.path;
  }
}

// ---------------------------------------------------------- stored uploads

// What the server stored itself, read back by the three history routes: the
// addresses of the upload's files, each of which answers. Also on a store
// whose detections table took two more columns by hand (ALTER TABLE), so
// each row holds more members than the routes' own columns.
TEST(StoredUploads, EveryHistoryRouteNamesTheFilesOfAnUpload) {
  const char* const kBoundary = "stored-uploads";
  const std::string upload = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"car.png\"\r\n\r\n" +
                             testkit::car_picture_png() + "\r\n--" + kBoundary + "--\r\n";
  for (const bool extra_columns : {false, true}) {
    SCOPED_TRACE(extra_columns ? "16 columns" : "the store's own columns");
    EndpointApp app(families::all, EndpointApp::Options{.load_models = true});
    if (extra_columns)
      RawDb(app.home().zantrel_dir() / "server_history.db")
          .exec("ALTER TABLE detections ADD COLUMN camera TEXT; ALTER TABLE detections ADD COLUMN lane INTEGER");
    const http::Response stored =
        app.request("POST", "/api/anpr", upload, {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
    ASSERT_EQ(stored.status, 200) << stored.body;
    ASSERT_EQ(parse_json(stored.body)["detection_id"], 1);

    for (const char* path : {"/api/history/1", "/api/history", "/api/history/search?q=AB"}) {
      SCOPED_TRACE(path);
      const http::Response r = app.get(path);
      ASSERT_EQ(r.status, 200) << r.body;
      const Json answer = parse_json(r.body);
      const Json row = answer.is_array() ? answer.at(0) : answer;
      EXPECT_EQ(row.size(), extra_columns ? 23u : 21u);
      EXPECT_EQ(row["thumbnail_url"], "/api/images/1_thumb.jpg");
      EXPECT_EQ(row["full_image_url"], "/api/images/1_full.jpg");
      EXPECT_EQ(row["crop_urls"], (Json{"/api/images/1_crop_0.jpg", "/api/images/1_crop_1.jpg"}));
      Json addresses = row["crop_urls"];
      addresses.push_back(row["thumbnail_url"]);
      addresses.push_back(row["full_image_url"]);
      for (const Json& address : addresses) EXPECT_EQ(app.get(address.get<std::string>()).status, 200) << address;
    }
  }
}

}  // namespace
}  // namespace zantrel::server::test
