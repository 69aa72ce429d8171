// Writing, reading, paging, deleting and pruning detections.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "common/timestamps.h"
#include "fixtures/temp_home.h"
#include "server/store/anpr_database.h"
#include "store_test_util.h"

namespace zantrel::store {
namespace {

using testing::RawDb;
using testkit::TempDir;

// Members are built in the order declared, so dir exists before path is formed from it and path
// before db opens it; RawDb opens the same file beside db to plant rows or read the raw stored
// text.
class History : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "server_history.db";
  ANPRDatabase db{path};

  // Reduces rows to their ids in the order given, so a test can compare an order of rows as a
  // plain list.
  std::vector<int64_t> ids(const std::vector<DetectionRow>& rows) {
    std::vector<int64_t> out;
    for (const auto& row : rows) out.push_back(row["id"].get<int64_t>());
    return out;
  }
  // Five detections, planted with timestamps out of id order.
  void plant_five() {
    RawDb raw(path);
    raw.insert_detection("2026-03-02T09:00:00", 1, "'[\"P1\"]'");         // id 1
    // This text sorts before every timestamp of 2026-03-02, including the bare date "2026-03-02"
    // itself, so the date bounds below leave id 2 out of that day.
    raw.insert_detection("2026-03-01T23:59:59.999999", 1, "'[\"P2\"]'");  // id 2
    raw.insert_detection("2026-03-02T00:00:00", 1, "'[\"P3\"]'");         // id 3
    raw.insert_detection("2026-03-03T08:30:00.5", 1, "'[\"P4\"]'");       // id 4
    raw.insert_detection("2026-03-02T12:00:00.000001", 1, "'[\"P5\"]'");  // id 5
  }
};

TEST_F(History, AddDetectionRoundTripsEveryValueAndStoresAsciiJson) {
  // The stored timestamp must fall between these two texts, compared as strings, for the test to
  // pass.
  const std::string before = iso_now();
  NewDetection in{
      .plates = {"AB 123", "\uc11c\uc6b812\uac00", "\U0001F697X"},
      .confidences = Json::array({87, 90.5, 100}),
      .bboxes = Json::array({Json::array({1, 2, 30, 40}), Json::array({5, 6, 70, 80}), Json::array({0, 0, 1, 1})}),
      .processing_time = 0.125,
      .detector_time = 0.05,
      .ocr_time = 0,
      .image_path = "img/1.jpg",
      .thumbnail_path = std::nullopt,
      .success = true,
      .detection_confidences = Json::array({95, 88, 70}),
  };
  int64_t id = db.add_detection(in);
  const std::string after = iso_now();

  DetectionRow row = db.get_detection(id).value();
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["num_plates"], 3);
  EXPECT_EQ(row["plates"], Json(in.plates));
  EXPECT_EQ(row["confidences"], in.confidences);
  // Both 87 and 90.5 pass through stored JSON text, so the integer and the float must still differ
  // in kind when read back.
  EXPECT_TRUE(row["confidences"][0].is_number_integer());
  EXPECT_TRUE(row["confidences"][1].is_number_float());
  EXPECT_EQ(row["bboxes"], in.bboxes);
  EXPECT_EQ(row["processing_time"], 0.125);
  EXPECT_TRUE(row["ocr_time"].is_number_float());  // REAL column
  EXPECT_EQ(row["image_path"], "img/1.jpg");
  EXPECT_TRUE(row["thumbnail_path"].is_null());
  EXPECT_EQ(row["success"], 1);
  EXPECT_TRUE(row["mmc_data"].is_null());
  EXPECT_EQ(row["detection_confidences"], in.detection_confidences);

  // Local ISO time of the call.
  const std::string ts = row["timestamp"];
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)"))) << ts;
  EXPECT_LE(before, ts);
  EXPECT_LE(ts, after);

  // The stored texts: one line, ", " separators, lower-case \u escapes,
  // surrogate pairs above U+FFFF.
  RawDb raw(path);
  auto stored = raw.rows("SELECT plates, confidences, bboxes, detection_confidences FROM detections");
  EXPECT_EQ(stored[0][0], R"(["AB 123", "\uc11c\uc6b812\uac00", "\ud83d\ude97X"])");
  EXPECT_EQ(stored[0][1], "[87, 90.5, 100]");
  EXPECT_EQ(stored[0][2], "[[1, 2, 30, 40], [5, 6, 70, 80], [0, 0, 1, 1]]");
  EXPECT_EQ(stored[0][3], "[95, 88, 70]");

  // get_history decodes the same way.
  EXPECT_EQ(db.get_history()[0], row);
}

TEST_F(History, EmptyDetectionStoresEmptyListsAndNullScores) {
  // Runs once with null scores and once with an empty array; both cases must be stored as SQL NULL
  // and read back as null, while the plate, confidence and box lists are stored as "[]".
  for (const Json& scores : {Json(nullptr), Json::array()}) {
    int64_t id = db.add_detection({.success = false, .detection_confidences = scores});
    RawDb raw(path);
    auto stored = raw.rows("SELECT num_plates, plates, confidences, bboxes, success, detection_confidences, "
                           "mmc_data FROM detections WHERE id = " + std::to_string(id));
    EXPECT_EQ(stored[0], Json::array({0, "[]", "[]", "[]", 0, nullptr, nullptr}));
    DetectionRow row = db.get_detection(id).value();
    EXPECT_EQ(row["plates"], Json::array());
    EXPECT_TRUE(row["detection_confidences"].is_null());
  }
}

TEST_F(History, UpdatesFillPathsAndReplaceVehicleData) {
  int64_t id = db.add_detection({.plates = {"AB1", "CD2"}});
  db.update_image_paths(id, "full/1.jpg", "thumb/1.jpg");

  // Only an error, and an empty mapping per plate: exactly those two keys stored.
  db.update_mmc_data(id, Json::parse(R"({"meta": {"mmc_error": "Daily quota exceeded"}, "per_plate": [{}, {}]})"));
  RawDb raw(path);
  EXPECT_EQ(raw.value("SELECT mmc_data FROM detections"),
            R"({"meta": {"mmc_error": "Daily quota exceeded"}, "per_plate": [{}, {}]})");

  // Replaced whole, nested values and non-ASCII texts round trip, key order kept.
  Json mmc = Json::object();
  mmc["meta"] = Json::object();
  mmc["meta"]["mmc_model_sec"] = 0.25;
  // NaN cannot equal itself, so it is checked on its own with isnan below and erased from both
  // sides before the whole objects are compared.
  mmc["meta"]["mmc_request_sec"] = NAN;
  mmc["meta"]["mmc_daily_limit"] = 1000;
  mmc["per_plate"] = Json::array();
  Json plate = Json::object();
  plate["mmc_make"] = "Hyundai";
  plate["mmc_make_conf"] = 0.9;
  plate["mmc_model"] = "\uc3d8\ub098\ud0c0";
  plate["mmc_color"] = Json::object({{"z", Json::array({1, 2})}, {"a", nullptr}});
  mmc["per_plate"].push_back(plate);
  mmc["per_plate"].push_back(Json::object());
  db.update_mmc_data(id, mmc);

  DetectionRow row = db.get_detection(id).value();
  EXPECT_EQ(row["image_path"], "full/1.jpg");
  EXPECT_EQ(row["thumbnail_path"], "thumb/1.jpg");
  const Json& back = row["mmc_data"];
  EXPECT_TRUE(std::isnan(back["meta"]["mmc_request_sec"].get<double>()));
  Json comparable = back;
  comparable["meta"].erase("mmc_request_sec");
  mmc["meta"].erase("mmc_request_sec");
  EXPECT_EQ(comparable, mmc);
  // mmc_make went in first; if keys were sorted, mmc_color would come first instead.
  EXPECT_EQ(back["per_plate"][0].begin().key(), "mmc_make");
  EXPECT_TRUE(back["meta"]["mmc_daily_limit"].is_number_integer());
  std::string text = raw.value("SELECT mmc_data FROM detections");
  EXPECT_NE(text.find(R"("mmc_request_sec": NaN)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("mmc_model": "\uc3d8\ub098\ud0c0")"), std::string::npos) << text;

  // An id that no row has changes nothing.
  db.update_image_paths(id + 100, "x", "y");
  db.update_mmc_data(id + 100, Json::object());
  EXPECT_EQ(dump_compact(db.get_detection(id).value()), dump_compact(row));  // (NaN != NaN)
  EXPECT_EQ(db.get_history().size(), 1u);
}

TEST_F(History, PagingAndDatesCompareTimestampsAsText) {
  plant_five();
  // Newest first: 4, 5, 1, 3, 2.
  EXPECT_EQ(ids(db.get_history()), (std::vector<int64_t>{4, 5, 1, 3, 2}));
  // With limit 2 and offset 1, the newest row 4 is skipped and 5 and 1 come back; -1 sets no
  // limit, 0 returns nothing, and an offset of 5 is past all five rows.
  EXPECT_EQ(ids(db.get_history(2, 1)), (std::vector<int64_t>{5, 1}));
  EXPECT_EQ(ids(db.get_history(-1)), (std::vector<int64_t>{4, 5, 1, 3, 2}));
  EXPECT_TRUE(db.get_history(0).empty());
  EXPECT_TRUE(db.get_history(10, 5).empty());

  struct Case {
    std::optional<std::string> from, to;
    std::vector<int64_t> expected;
  };
  // Bounds compare as text against the stored timestamps: as a lower bound "2026-03-02" is shorter
  // than, and so below, every timestamp of that day, and as an upper bound it is below all of
  // them; "2027" is above every 2026 text.
  const Case cases[] = {
      {"2026-03-02", std::nullopt, {4, 5, 1, 3}},     // a bare date includes its whole day
      {std::nullopt, "2026-03-02", {2}},              // ... and as an upper bound excludes it
      {"2026-03-02", "2026-03-02T12:00:00", {1, 3}},  // the microsecond after noon is out
      {"2026-03-02T00:00:00", "2026-03-02T09:00:00", {1, 3}},  // both bounds inclusive
      {"", "", {4, 5, 1, 3, 2}},                                // empty texts filter nothing
      {"2027", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(db.get_history(100, 0, c.from, c.to)), c.expected)
        << c.from.value_or("null") << " .. " << c.to.value_or("null");
  }
  // The date leaves rows 4, 5, 1 and 3; the offset skips 4 and the limit of 1 keeps only 5.
  EXPECT_EQ(ids(db.get_history(1, 1, "2026-03-02")), (std::vector<int64_t>{5}));
}

TEST_F(History, MissingDetectionAndDeletes) {
  EXPECT_FALSE(db.get_detection(42).has_value());
  plant_five();
  // True only for the call that removed the row; the second finds nothing.
  EXPECT_TRUE(db.delete_detection(3));
  EXPECT_FALSE(db.delete_detection(3));
  EXPECT_FALSE(db.get_detection(3).has_value());

  // Ids 1 and 2 exist, 99 does not, and the repeated 1 is counted once, giving 2.
  EXPECT_EQ(db.delete_detections({1, 2, 99, 1}), 2);
  EXPECT_EQ(ids(db.get_history()), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(db.delete_detections({99}), 0);

  // More ids than one statement can bind: deleted all the same, each row
  // counted once however often it is listed.
  std::vector<int64_t> many(RawDb(path).variable_limit() + 1, 99);
  many.back() = 4;
  many[many.size() / 2] = 4;
  EXPECT_EQ(db.delete_detections(many), 1);
  EXPECT_EQ(ids(db.get_history()), (std::vector<int64_t>{5}));
}

TEST_F(History, ChunkedDeleteIsOneTransaction) {
  plant_five();
  // A trigger refuses deleting id 5; it sits in a later chunk than id 1, so a
  // delete per chunk would already have removed id 1 when the refusal comes.
  RawDb(path).exec(
      "CREATE TRIGGER keep_five BEFORE DELETE ON detections WHEN old.id = 5 "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // Id 1 is first and id 5 last, with 1198 entries of the missing id 99 between them.
  std::vector<int64_t> list(1200, 99);
  list.front() = 1;
  list.back() = 5;
  EXPECT_THROW(db.delete_detections(list), DatabaseError);
  // All five rows remain, so the delete of id 1 was undone along with the refused one.
  EXPECT_EQ(db.get_history().size(), 5u);
}

TEST_F(History, PagesWalkTheWholeHistoryInHistoryOrder) {
  plant_five();
  // Equal timestamps: the pages step past them by id.
  RawDb raw(path);
  for (int i = 0; i < 3; ++i) raw.insert_detection("2026-03-02T09:00:00", 0, "'[]'");  // ids 6, 7, 8
  const std::vector<int64_t> expected = ids(db.get_history(100));
  // Among equal timestamps lower ids come first: 1, 6, 7, 8 share 09:00:00.
  ASSERT_EQ(expected, (std::vector<int64_t>{4, 5, 1, 6, 7, 8, 3, 2}));
  // Sizes below, equal to and above the eight rows; with size 2 the pages are [4,5], [1,6], [7,8],
  // [3,2], so a cursor lands inside the tied group and must step past it by id.
  for (int64_t size : {1, 2, 3, 8, 50}) {
    std::vector<int64_t> walked;
    std::optional<HistoryPosition> after;
    while (true) {
      auto page = db.get_history_page(after, size);
      ASSERT_LE(page.size(), static_cast<size_t>(size));
      if (page.empty()) break;
      for (const auto& id : ids(page)) walked.push_back(id);
      // The last row of each page becomes the position the next page starts after; an empty page
      // ends the walk.
      after = ANPRDatabase::history_position(page.back());
    }
    EXPECT_EQ(walked, expected) << "page size " << size;
  }
  // Rows decode like get_history's.
  EXPECT_EQ(db.get_history_page(std::nullopt, 1).at(0), db.get_history(1).at(0));
}

TEST_F(History, EmptyListsNeverOpenTheFile) {
  // The file is removed before the calls; each call with an empty list must return its empty
  // result without opening the file.
  std::filesystem::remove(path);
  EXPECT_EQ(db.delete_detections({}), 0);
  EXPECT_TRUE(db.check_watchlist({}).empty());
  EXPECT_TRUE(db.get_alerts_for_detections({}).empty());
  EXPECT_FALSE(std::filesystem::exists(path));  // opening would have created it
}

TEST_F(History, CleanupKeepsTheNewestByTimestamp) {
  struct Case {
    int64_t max_entries;
    std::vector<int64_t> kept;
  };
  const Case cases[] = {
      {1000, {4, 5, 1, 3, 2}}, {5, {4, 5, 1, 3, 2}}, {-1, {4, 5, 1, 3, 2}}, {2, {4, 5}}, {0, {}},
  };
  for (const auto& c : cases) {
    // Each case starts over: all five rows are removed and sqlite_sequence is cleared so that
    // plant_five's rows get ids 1 to 5 again.
    db.delete_detections({1, 2, 3, 4, 5});
    RawDb(path).exec("DELETE FROM sqlite_sequence");
    plant_five();
    // 1000 and 5 are at least the five rows and keep all of them; -1 keeps all of them too; 2
    // keeps the two newest, 4 and 5; 0 leaves nothing.
    db.cleanup_old(c.max_entries);
    EXPECT_EQ(ids(db.get_history()), c.kept) << c.max_entries;
  }
}

}  // namespace
}  // namespace zantrel::store
