// Locks held by other connections, and many threads on one store (in a file
// and in memory).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_home.h"
#include "server/store/anpr_database.h"
#include "server/store/sqlite_connection.h"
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

// ---------------------------------------------------------------------------
// A store in memory

// Every connection of a store in memory opens one database: writers at once
// (committed in groups, a refused write undone alone) and readers at once
// see the same rows; another store in memory, opened with the same text, is
// a database of its own.
TEST(StoreInMemory, ConcurrentCallsShareOneDatabaseOfTheStoreAlone) {
  for (const std::string name : {":memory:", ""}) {
    SCOPED_TRACE("store \"" + name + "\"");
    ANPRDatabase db(name);
    const ANPRDatabase apart(name);
    ASSERT_TRUE(db.in_memory());
    constexpr int kWriters = 8, kPerWriter = 20, kReaders = 16;
    constexpr int64_t kWatchlistMax = 5;
    std::atomic<int> writing{kWriters}, failures{0}, refused{0};
    std::vector<std::vector<int64_t>> ids(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        try {
          for (int i = 0; i < kPerWriter; ++i) {
            const std::string plate = "W" + std::to_string(w * 100 + i);
            ids[w].push_back(db.add_detection({.plates = {plate}, .confidences = Json::array({90})}));
            if (i % 4 != 0) continue;
            try {
              db.add_watchlist(plate, "", kWatchlistMax);
            } catch (const WatchlistFull&) {
              ++refused;
            }
          }
        } catch (...) {
          ++failures;
        }
        --writing;
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] {
        const ANPRDatabase& reader = db;
        try {
          // Rows only come: each read sees at least what the one before saw.
          size_t seen = 0;
          bool last = false;
          while (!last) {
            last = writing.load() == 0;
            const auto total = static_cast<size_t>(reader.get_statistics()["total_detections"].get<int64_t>());
            const size_t listed = reader.get_history(-1).size();
            const size_t found = reader.search_plates({.query = "W", .limit = -1}).size();
            if (total < seen || listed < total || found < listed) ++failures;
            seen = found;
          }
          if (seen != size_t{kWriters * kPerWriter}) ++failures;
        } catch (...) {
          ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    std::set<int64_t> unique;
    for (const auto& list : ids) unique.insert(list.begin(), list.end());
    EXPECT_EQ(unique.size(), size_t{kWriters * kPerWriter});
    std::set<int64_t> listed;
    for (const Json& row : db.get_history(-1)) listed.insert(row["id"].get<int64_t>());
    EXPECT_EQ(listed, unique);
    EXPECT_EQ(db.get_watchlist().size(), size_t{kWatchlistMax});
    EXPECT_EQ(refused.load(), kWriters * ((kPerWriter + 3) / 4) - kWatchlistMax);
    EXPECT_TRUE(apart.get_history(-1).empty());
    EXPECT_TRUE(apart.get_watchlist().empty());
  }
}

// The database of a store in memory lives as long as its pool, even when
// every connection the pool handed out has been closed.
TEST(StoreInMemory, TheDatabaseOutlivesEveryConnectionHandedOut) {
  detail::ConnectionPool pool(":memory:");
  {
    const std::unique_ptr<detail::Connection> first = pool.take();
    first->execute("CREATE TABLE kept (x INTEGER)");
    first->change("INSERT INTO kept VALUES (7)");
    first->commit();
  }  // closed, not given back
  EXPECT_EQ(pool.take()->query("SELECT x FROM kept").at(0)["x"], 7);
}

}  // namespace
}  // namespace zantrel::store
