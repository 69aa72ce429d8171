// Changes of many rows made in steps of slices of kRowsPerSlice rows, each
// step its own transaction, on a real file: marking every alert read,
// deleting a list of detections, keeping the newest detections. Their
// counts over several steps (here each step is one slice, its time 0, so
// that steps fall where the tests say), rows written between and beside
// the steps (kept, and never counted beyond the change's start), a change
// stopped between steps, a step that fails, and a change beside no write,
// which is one step however many slices it takes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_home.h"
#include "server/store/anpr_database.h"
#include "store_test_util.h"

namespace zantrel::store {
namespace {

using testing::RawDb;
using testkit::TempDir;

constexpr int64_t kStep = ANPRDatabase::kRowsPerSlice;

class SteppedChanges : public ::testing::Test {
 protected:
  void SetUp() override { db.set_step_time(std::chrono::milliseconds(0)); }
  // `count` alerts (ids 1 ... count) written directly in one transaction;
  // every fifth (ids 5, 10, ...) already read.
  void plant_alerts(int64_t count) {
    RawDb raw(path);
    raw.exec("BEGIN");
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
             ") INSERT INTO alerts (id, timestamp, plate, watchlist_label, detection_id, confidence, is_read) "
             "SELECT i, '2026-12-01T00:00:00', 'AB' || i, 'x', i, 0.9, i % 5 = 0 FROM n");
    raw.exec("COMMIT");
  }
  // `count` detections (ids 1 ... count), one a second from 2026-12-01 on.
  void plant_detections(int64_t count) {
    RawDb raw(path);
    raw.exec("BEGIN");
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
             ") INSERT INTO detections (id, timestamp, num_plates, plates, success) "
             "SELECT i, strftime('%Y-%m-%dT%H:%M:%S', '2026-12-01', '+' || i || ' seconds'), 1, "
             "'[\"AB' || i || '\"]', 1 FROM n");
    raw.exec("COMMIT");
  }
  int64_t count(const std::string& sql) { return RawDb(path).value(sql).get<int64_t>(); }

  TempDir dir;
  std::filesystem::path path = dir / "server_history.db";
  ANPRDatabase db{path};
};

// Four steps' worth of alerts: every unread one is marked and counted once.
// Before each step an alert is stored through the store and one by another
// connection; none is lost and none is marked or counted (they came after
// the change's start), and the next call marks exactly them.
TEST_F(SteppedChanges, MarkingAlertsReadCountsWhatItChangedUpToItsStart) {
  const int64_t planted = 3 * kStep + 7;
  plant_alerts(planted);
  const int64_t unread = count("SELECT count(*) FROM alerts WHERE is_read = 0");
  ASSERT_EQ(unread, planted - planted / 5);

  int steps = 0;
  std::vector<int64_t> meanwhile;
  const int64_t marked = db.mark_alerts_read([&] {
    ++steps;
    meanwhile.push_back(db.add_alert("NEW" + std::to_string(steps), "x", 1, 0.5));
    RawDb(path).exec("INSERT INTO alerts (timestamp, plate, detection_id, confidence) VALUES ('t', 'RAW', 1, 0.5)");
    return true;
  });
  EXPECT_EQ(marked, unread);
  EXPECT_EQ(steps, 4);
  for (int64_t id : meanwhile) EXPECT_GT(id, planted);
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE is_read = 0 AND id <= " + std::to_string(planted)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE is_read = 0"), 8);
  EXPECT_EQ(count("SELECT count(*) FROM alerts"), planted + 8);

  EXPECT_EQ(db.mark_alerts_read(), 8);
  EXPECT_EQ(db.mark_alerts_read(), 0);
  EXPECT_EQ(db.get_alert_count(), 0);
}

// Detections with alerts stored from another thread for as long as the
// change runs: every one whose call returned is there, the alerts read
// and unread meet at one id (the change's start), and the change counted
// exactly the alerts it turned read.
TEST_F(SteppedChanges, WritesBesideAChangeAreKeptAndCountedOnlyUpToItsStart) {
  const int64_t planted = 2 * kStep + 100;
  plant_alerts(planted);
  const int64_t read_before = count("SELECT count(*) FROM alerts WHERE is_read = 1");
  std::atomic<bool> done{false};
  std::vector<StoredDetection> stored;
  std::thread writer([&] {
    for (int i = 0; !done || i < 3; ++i)
      stored.push_back(db.store_detection(
          {.plates = {"W" + std::to_string(i)}, .alerts = {{"W" + std::to_string(i), "x", 0.5}, {"W", "y", 0.5}}}));
  });
  // Some alerts are written before the change begins, and more during it.
  while (db.get_alert_count(false) < planted + 4) std::this_thread::yield();
  const int64_t before_change = db.get_alert_count(false);  // their ids run on from the planted ones
  int steps = 0;
  const int64_t marked = db.mark_alerts_read([&] { return ++steps > 0; });
  const int64_t after_change = db.get_alert_count(false);
  while (db.get_alert_count(false) < after_change + 4) std::this_thread::yield();
  done = true;
  writer.join();

  EXPECT_GE(steps, 3);
  for (const StoredDetection& s : stored) {
    ASSERT_TRUE(db.get_detection(s.id).has_value()) << s.id;
    for (int64_t alert : s.alert_ids)
      EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE id = " + std::to_string(alert)), 1) << alert;
  }
  EXPECT_EQ(count("SELECT count(*) FROM alerts"), planted + 2 * static_cast<int64_t>(stored.size()));
  const int64_t last_read = count("SELECT max(id) FROM alerts WHERE is_read = 1");
  const int64_t first_unread = count("SELECT min(id) FROM alerts WHERE is_read = 0");
  EXPECT_LT(last_read, first_unread);
  EXPECT_GE(last_read, before_change);
  EXPECT_EQ(marked, count("SELECT count(*) FROM alerts WHERE is_read = 1") - read_before);
}

// A change stopped before its second step keeps what its first did and
// counts only that.
TEST_F(SteppedChanges, AChangeStoppedBetweenStepsKeepsItsFirstSteps) {
  plant_alerts(2 * kStep);
  int asked = 0;
  const int64_t marked = db.mark_alerts_read([&] { return ++asked == 1; });
  EXPECT_EQ(marked, kStep - kStep / 5);
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE is_read = 0 AND id <= " + std::to_string(kStep)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM alerts WHERE is_read = 0"), kStep - kStep / 5);

  plant_detections(3 * kStep);
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 3 * kStep; ++id) ids.push_back(id);
  asked = 0;
  EXPECT_EQ(db.delete_detections(ids, [&] { return ++asked <= 2; }), 2 * kStep);
  EXPECT_EQ(count("SELECT count(*) FROM detections"), kStep);
  EXPECT_EQ(count("SELECT min(id) FROM detections"), 2 * kStep + 1);
}

// A list of more ids than a step takes, with unknown and repeated ones:
// each row deleted and counted once. A step refused by the file (a trigger
// here) fails the call; the steps before it stay made, the ones after it
// are not made.
TEST_F(SteppedChanges, DeletingAListOfDetectionsInSteps) {
  plant_detections(2 * kStep + 10);
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 2 * kStep + 10; id += 2) ids.push_back(id);  // the odd ids
  ids.push_back(1);
  ids.push_back(999'999);
  EXPECT_EQ(db.delete_detections(ids), kStep + 5);
  EXPECT_EQ(count("SELECT count(*) FROM detections"), kStep + 5);
  EXPECT_EQ(count("SELECT count(*) FROM detections WHERE id % 2 = 1"), 0);

  // Refused: id 4, in the second step of the even ids listed from the
  // highest (the first step takes kStep of them, down to id 12).
  RawDb(path).exec("CREATE TRIGGER keep_four BEFORE DELETE ON detections WHEN old.id = 4 "
                   "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  std::vector<int64_t> evens;
  for (int64_t id = 2 * kStep + 10; id >= 2; id -= 2) evens.push_back(id);
  EXPECT_THROW(db.delete_detections(evens), DatabaseError);
  EXPECT_EQ(count("SELECT count(*) FROM detections"), 5);
  EXPECT_EQ(count("SELECT max(id) FROM detections"), 10);
}

// Keeping the newest of more detections than several steps delete.
TEST_F(SteppedChanges, KeepingTheNewestDeletesTheRestInSteps) {
  plant_detections(3 * kStep + 50);
  db.cleanup_old(100);
  EXPECT_EQ(count("SELECT count(*) FROM detections"), 100);
  EXPECT_EQ(count("SELECT min(id) FROM detections"), 3 * kStep + 50 - 99);
  db.cleanup_old(-1);
  db.cleanup_old(1000);
  EXPECT_EQ(count("SELECT count(*) FROM detections"), 100);
  db.cleanup_old(0);
  EXPECT_EQ(count("SELECT count(*) FROM detections"), 0);
}

// With no other write and a step time far beyond the test, each change is
// one step (a transaction) of as many slices as it takes, and counts and
// leaves what the same change in steps of one slice does.
TEST_F(SteppedChanges, AChangeBesideNoWriteIsOneStep) {
  db.set_step_time(std::chrono::hours(1));
  const int64_t planted = 3 * kStep + 7;
  plant_alerts(planted);
  plant_detections(3 * kStep + 50);
  int steps = 0;
  EXPECT_EQ(db.mark_alerts_read([&] { return ++steps > 0; }), planted - planted / 5);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(db.get_alert_count(), 0);

  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 3 * kStep; ++id) ids.push_back(id);
  steps = 0;
  EXPECT_EQ(db.delete_detections(ids, [&] { return ++steps > 0; }), 3 * kStep);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(count("SELECT count(*) FROM detections"), 50);
}

// Alerts whose ids leave wide gaps (deleted ones, or ids written by another
// program): slices start at the next alert there, so a change over ids
// spread across 64 bits, its least and greatest among them, marks each
// unread alert once, in five slices (-2^63 alone; -5 and 1; 4096 and 4097;
// 10^12; 2^63 - 1).
TEST_F(SteppedChanges, MarkingAlertsReadSkipsTheGapsBetweenIds) {
  RawDb raw(path);
  for (const char* id : {"-9223372036854775808", "-5", "1", "4096", "4097", "1000000000000", "9223372036854775807"})
    raw.exec(std::string("INSERT INTO alerts (id, timestamp, plate, detection_id, is_read) VALUES (") + id +
             ", 't', 'P', 1, 0)");
  int steps = 0;
  EXPECT_EQ(db.mark_alerts_read([&] { return ++steps > 0; }), 7);
  EXPECT_EQ(steps, 5);  // one slice a step here
  EXPECT_EQ(db.get_alert_count(), 0);
}

}  // namespace
}  // namespace zantrel::store
