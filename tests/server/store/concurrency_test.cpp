// Locks held by other connections, and many threads on one store.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "fixtures/temp_home.h"
#include "server/store/anpr_database.h"
#include "store_test_util.h"

namespace zantrel::store {
namespace {

using testing::RawDb;
using testkit::TempDir;

TEST(StoreLocking, WriterBlockedLongerThanTheBusyWaitFailsAndLosesNothing) {
  TempDir dir;
  auto path = dir / "server_history.db";
  ANPRDatabase db(path);
  int64_t kept = db.add_detection({.plates = {"KEEP1"}});
  db.add_watchlist("AB123");

  RawDb other(path);
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO detections (timestamp, num_plates, plates) VALUES ('2026-01-01T00:00:00', 1, '[\"OTHER\"]')");

  // Readers still see the committed rows while the other connection writes.
  EXPECT_EQ(db.get_history().size(), 1u);
  EXPECT_EQ(db.check_watchlist({"AB123"}).size(), 1u);

  try {
    db.add_detection({.plates = {"LOST?"}});
    FAIL() << "the write went through a held lock";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_BUSY);
    EXPECT_STREQ(e.kind(), "OperationalError");
    EXPECT_STREQ(e.what(), "database is locked");
  }
  other.exec("COMMIT");

  // The other connection's row and the earlier rows are there; the failed one is not.
  auto rows = db.get_history(-1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], kept);
  EXPECT_EQ(rows[1]["plates"], Json::array({"OTHER"}));
  // The store works again at once.
  int64_t next = db.add_detection({.plates = {"AFTER"}});
  EXPECT_EQ(db.get_detection(next).value()["plates"], Json::array({"AFTER"}));
}

TEST(StoreLocking, WriterWaitsForALockReleasedWithinTheBusyWait) {
  TempDir dir;
  auto path = dir / "server_history.db";
  ANPRDatabase db(path);
  RawDb other(path);
  other.exec("BEGIN EXCLUSIVE");  // blocks readers and writers alike
  std::thread releaser([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  // The call starts while the lock is held and goes through once it is released.
  int64_t id = db.add_alert("AB123", "x", 1, 50);
  releaser.join();
  EXPECT_EQ(db.get_alert_count(), 1);
  EXPECT_EQ(db.get_alerts()[0]["id"], id);
}

TEST(StoreLocking, ManyThreadsWriteAndReadOneStore) {
  TempDir dir;
  ANPRDatabase db(dir / "server_history.db");
  db.add_watchlist("AB-1");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 15;
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kPerThread; ++i) {
          std::string plate = "AB1" + std::to_string(t * 100 + i);
          int64_t id = db.add_detection({.plates = {plate}, .confidences = Json::array({90})});
          ids[t].push_back(id);
          for (const auto& match : db.check_watchlist({plate})) db.add_alert(match.detected_plate, match.label, id, 90);
          if (i % 5 == 0) db.get_history(10);
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(failures.load(), 0);

  std::set<int64_t> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(db.get_statistics()["total_detections"], kThreads * kPerThread);
  EXPECT_EQ(db.get_alert_count(), kThreads * kPerThread);
}

}  // namespace
}  // namespace zantrel::store
