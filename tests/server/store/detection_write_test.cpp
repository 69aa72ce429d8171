// store_detection: a detection, its image names, its vehicle-attribute data
// and its watchlist alerts written in one transaction.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures/temp_home.h"
#include "server/store/anpr_database.h"
#include "store_test_util.h"

namespace zantrel::store {
namespace {

using testing::RawDb;
using testkit::TempDir;

// Every column of both tables but the timestamps, with the stored type of each
// value, so that 87 stored as an integer differs from 87 stored as a real.
const std::string kDetectionColumns =
    "SELECT id, typeof(num_plates), num_plates, plates, confidences, bboxes, processing_time, detector_time, "
    "ocr_time, image_path, thumbnail_path, success, mmc_data, detection_confidences FROM detections ORDER BY id";
const std::string kAlertColumns =
    "SELECT id, plate, watchlist_label, note, detection_id, typeof(confidence), confidence, is_read "
    "FROM alerts ORDER BY id";

ImageNames names_of(int64_t id) {
  return {"full/" + std::to_string(id) + ".jpg", "thumb/" + std::to_string(id) + ".jpg"};
}

// Vehicle-attribute data with what is hard to store the same way twice: a NaN,
// non-ASCII texts, nested values and a key order that is not sorted.
DetectionMmcData awkward_mmc() {
  Json mmc = Json::object();
  mmc["meta"] = Json::object();
  mmc["meta"]["mmc_request_sec"] = NAN;
  mmc["meta"]["mmc_daily_limit"] = 1000;
  mmc["meta"]["mmc_model_sec"] = 0.25;
  Json plate = Json::object();
  plate["mmc_make"] = "Hyundai";
  plate["mmc_model"] = "\uc3d8\ub098\ud0c0";
  plate["mmc_color"] = Json::object({{"z", Json::array({1, 2})}, {"a", nullptr}});
  mmc["per_plate"] = Json::array({plate, Json::object()});
  return mmc;
}

// The one call stores, value for value, what add_detection, update_mmc_data
// and add_alert store when called one after the other.
TEST(StoreDetection, StoresWhatTheSeparateCallsStore) {
  struct Case {
    const char* name;
    std::optional<DetectionMmcData> mmc;
    std::vector<NewAlert> alerts;
    bool names;
  };
  const Case cases[] = {
      {"bare row", std::nullopt, {}, false},
      {"everything",
       awkward_mmc(),
       {{"AB 123", "stolen", 87}, {"\uc11c\uc6b812\uac00", "", 90.5}, {"CD\"9", "night \\ shift", NAN}},
       true},
      {"only an error, empty per plate",
       Json::parse(R"({"meta": {"mmc_error": "Daily quota exceeded"}, "per_plate": [{}]})"),
       {{"AB1", "x", 0}},
       false},
      {"empty data", Json::object(), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NewDetection detection{
        .plates = {"AB 123", "\uc11c\uc6b812\uac00"},
        .confidences = Json::array({87, 90.5}),
        .bboxes = Json::array({Json::array({1, 2, 30, 40}), Json::array({5, 6, 70, 80})}),
        .processing_time = 0.125,
        .detector_time = 0.05,
        .ocr_time = 0,
        .detection_confidences = Json::array({95, 0.5}),
    };
    std::function<std::optional<ImageNames>(int64_t)> naming;
    if (c.names) naming = names_of;

    ANPRDatabase separate(dir / "separate.db");
    const int64_t id = separate.add_detection(detection, naming);
    if (c.mmc) separate.update_mmc_data(id, *c.mmc);
    std::vector<int64_t> separate_alerts;
    for (const NewAlert& a : c.alerts)
      separate_alerts.push_back(separate.add_alert(a.plate, a.label, id, a.confidence));

    ANPRDatabase combined(dir / "combined.db");
    detection.mmc_data = c.mmc;
    detection.alerts = c.alerts;
    const StoredDetection stored = combined.store_detection(detection, naming);
    EXPECT_EQ(stored.id, id);
    EXPECT_EQ(stored.alert_ids, separate_alerts);

    RawDb want(dir / "separate.db"), got(dir / "combined.db");
    EXPECT_EQ(got.rows(kDetectionColumns), want.rows(kDetectionColumns));
    EXPECT_EQ(got.rows(kAlertColumns), want.rows(kAlertColumns));
    // Read back through the store, the data decodes the same (NaN aside,
    // which never equals itself: compared as text).
    EXPECT_EQ(dump_compact(combined.get_detection(stored.id).value()["mmc_data"], NonFinite::literal),
              dump_compact(separate.get_detection(id).value()["mmc_data"], NonFinite::literal));
  }
}

TEST(StoreDetection, AlertsReferenceTheRowInTheirOrderAndCarryItsTime) {
  TempDir dir;
  ANPRDatabase db(dir / "server_history.db");
  const int64_t earlier = db.add_detection({.plates = {"ZZ9"}});
  const StoredDetection stored = db.store_detection(
      {.plates = {"AB1", "CD2"},
       .alerts = {{"AB1", "stolen", 91}, {"CD2", "fleet", 80.5}, {"AB1", "second entry", 91}}});
  EXPECT_GT(stored.id, earlier);
  ASSERT_EQ(stored.alert_ids.size(), 3u);

  const auto grouped = db.get_alerts_for_detections({earlier, stored.id});
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0].first, stored.id);
  const std::vector<AlertRow>& alerts = grouped[0].second;
  ASSERT_EQ(alerts.size(), 3u);
  const std::string row_time = db.get_detection(stored.id).value()["timestamp"];
  const char* labels[] = {"stolen", "fleet", "second entry"};
  for (size_t i = 0; i < alerts.size(); ++i) {
    EXPECT_EQ(alerts[i]["id"], stored.alert_ids[i]);
    EXPECT_EQ(alerts[i]["detection_id"], stored.id);
    EXPECT_EQ(alerts[i]["watchlist_label"], labels[i]);
    EXPECT_EQ(alerts[i]["timestamp"], row_time);
    EXPECT_EQ(alerts[i]["is_read"], 0);
  }
  EXPECT_EQ(db.get_alert_count(), 3);

  // No alerts: none stored, none returned.
  const StoredDetection quiet = db.store_detection({.plates = {"EF3"}});
  EXPECT_TRUE(quiet.alert_ids.empty());
  EXPECT_TRUE(db.get_alerts_for_detections({quiet.id}).empty());
}

// A failure anywhere in the call leaves neither the row, nor its names, nor
// any of its alerts, even those written before the failure.
TEST(StoreDetection, AFailureStoresNothing) {
  TempDir dir;
  const auto path = dir / "server_history.db";
  ANPRDatabase db(path);
  const StoredDetection kept = db.store_detection({.plates = {"KEPT"}, .alerts = {{"KEPT", "x", 50}}}, names_of);
  // The second alert of a detection is refused by the file, as a full disk or
  // a constraint would refuse it.
  RawDb raw(path);
  raw.exec(
      "CREATE TRIGGER refuse_alert BEFORE INSERT ON alerts WHEN new.plate = 'REFUSED' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  struct Case {
    const char* name;
    NewDetection detection;
    std::function<std::optional<ImageNames>(int64_t)> naming;
  };
  const Case cases[] = {
      {"naming throws",
       {.plates = {"AB1"}, .mmc_data = awkward_mmc(), .alerts = {{"AB1", "stolen", 90}}},
       [](int64_t) -> std::optional<ImageNames> { throw ValueError("no files"); }},
      {"second alert refused",
       {.plates = {"AB1", "REFUSED"}, .mmc_data = awkward_mmc(), .alerts = {{"AB1", "a", 90}, {"REFUSED", "b", 80}}},
       names_of},
      {"data that cannot be written",
       {.plates = {"AB1"}, .mmc_data = Json::binary({1, 2}), .alerts = {{"AB1", "a", 90}}},
       names_of},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ANY_THROW(db.store_detection(c.detection, c.naming));
    EXPECT_EQ(raw.rows("SELECT id, image_path FROM detections"),
              std::vector<Json>{Json::array({kept.id, names_of(kept.id).image_path})});
    EXPECT_EQ(raw.rows("SELECT id, detection_id FROM alerts"),
              std::vector<Json>{Json::array({kept.alert_ids.at(0), kept.id})});
  }

  // The store goes on writing afterwards.
  const StoredDetection next = db.store_detection({.plates = {"AB1"}, .alerts = {{"AB1", "a", 90}}}, names_of);
  EXPECT_EQ(db.get_detection(next.id).value()["image_path"], names_of(next.id).image_path);
  EXPECT_EQ(db.get_alert_count(), 2);
}

}  // namespace
}  // namespace zantrel::store
