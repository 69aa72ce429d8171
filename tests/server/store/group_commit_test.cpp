// Writes committed in groups: what a failed write or a failed commit costs
// the other writes of its group, what a killed process leaves behind, and
// how the steps of changes of many rows take turns with the writes and
// with each other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fixtures/temp_home.h"
#include "server/store/anpr_database.h"
#include "server/store/sqlite_connection.h"
#include "store_test_util.h"

namespace zantrel::store {
namespace {

using detail::Connection;
using detail::ConnectionPool;
using detail::StepBound;
using detail::SteppedChange;
using testing::RawDb;
using testkit::TempDir;

// ---------------------------------------------------------------------------
// A VFS over the default one whose file syncs can be held at a gate and made
// to fail, as a failing disk would (SQLITE_IOERR_FSYNC), for every thread
// but one. Registered as the default while the object lives.

class SyncControl {
 public:
  SyncControl() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "sync-control";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = open;
    instance_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SyncControl() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
    instance_ = nullptr;
  }

  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until a sync is held at the gate; returns the thread holding it.
  std::thread::id wait_for_held_sync() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_ > 0; });
    return held_thread_;
  }
  // Every sync fails from now on, except on `spared`.
  void fail_syncs_except(std::thread::id spared) {
    std::lock_guard lock(mutex_);
    failing_ = true;
    spared_ = spared;
  }
  void stop_failing() {
    std::lock_guard lock(mutex_);
    failing_ = false;
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };

  static sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<SyncControl*>(vfs->pAppData);
    auto* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int rc = self->real_->xOpen(self->real_, name, f->real, flags, out_flags);
    f->base.pMethods = f->real->pMethods ? &kMethods : nullptr;
    return rc;
  }

  static int sync(sqlite3_file* file, int flags) {
    SyncControl& self = *instance_;
    {
      std::unique_lock lock(self.mutex_);
      if (!self.gate_open_) {
        ++self.held_;
        self.held_thread_ = std::this_thread::get_id();
        self.changed_.notify_all();
        self.changed_.wait(lock, [&self] { return self.gate_open_; });
        --self.held_;
      }
      if (self.failing_ && std::this_thread::get_id() != self.spared_) return SQLITE_IOERR_FSYNC;
    }
    return real_of(file)->pMethods->xSync(real_of(file), flags);
  }

  // Everything but the sync goes to the real file.
  static inline const sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
      },
      [](sqlite3_file* f, sqlite3_int64 n) { return real_of(f)->pMethods->xTruncate(real_of(f), n); },
      sync,
      [](sqlite3_file* f, sqlite3_int64* n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); },
      [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); },
      [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); },
      [](sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); },
      [](sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); },
      [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
      [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
      [](sqlite3_file* f, int r, int s, int e, void volatile** p) {
        return real_of(f)->pMethods->xShmMap(real_of(f), r, s, e, p);
      },
      [](sqlite3_file* f, int o, int n, int fl) { return real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl); },
      [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); },
      [](sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real_of(f)->pMethods->xFetch(real_of(f), o, n, p); },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); },
  };

  static inline SyncControl* instance_ = nullptr;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_open_ = true;
  int held_ = 0;
  std::thread::id held_thread_;
  bool failing_ = false;
  std::thread::id spared_;
};

// What one write of a test gave its caller.
struct Outcome {
  bool ok = false;
  int code = 0;
  std::string kind, message;
};

Outcome write_row(ConnectionPool& pool, const std::string& sql) {
  Outcome out;
  try {
    pool.write([&](Connection& c) { c.change(sql); });
    out.ok = true;
  } catch (const DatabaseError& e) {
    out.code = e.code();
    out.kind = e.kind();
    out.message = e.what();
  }
  return out;
}

void wait_for_waiting(const ConnectionPool& pool, size_t count) {
  while (pool.writes_waiting() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    RawDb(path_).exec("CREATE TABLE t (name TEXT PRIMARY KEY)");
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& row : RawDb(path_).rows("SELECT name FROM t")) out.insert(row[0].get<std::string>());
    return out;
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "group.db";
};

// Three writes queue behind a transaction held at its sync and are then
// committed together; the one whose statement fails is undone alone.
TEST_F(GroupCommit, AFailedWriteFailsOnlyItsCaller) {
  SyncControl control;
  ConnectionPool pool(path_);
  control.close_gate();
  Outcome first;
  std::thread a([&] { first = write_row(pool, "INSERT INTO t VALUES ('a')"); });
  control.wait_for_held_sync();

  Outcome b, dup, c;
  std::thread tb([&] { b = write_row(pool, "INSERT INTO t VALUES ('b')"); });
  wait_for_waiting(pool, 2);
  std::thread td([&] { dup = write_row(pool, "INSERT INTO t VALUES ('a')"); });
  wait_for_waiting(pool, 3);
  std::thread tc([&] { c = write_row(pool, "INSERT INTO t VALUES ('c')"); });
  wait_for_waiting(pool, 4);
  control.open_gate();
  for (auto* t : {&a, &tb, &td, &tc}) t->join();

  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(b.ok);
  EXPECT_TRUE(c.ok);
  EXPECT_FALSE(dup.ok);
  EXPECT_EQ(dup.kind, "IntegrityError");
  EXPECT_EQ(dup.message, "UNIQUE constraint failed: t.name");
  EXPECT_EQ(names(), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(pool.writes_waiting(), 0u);
}

// The commit of a group fails at its sync: exactly the writes it held fail,
// each with the disk's error; the transaction before it and the write after
// it are kept, and RawDb finds the file sound.
TEST_F(GroupCommit, AFailedCommitFailsExactlyTheWritesItHeld) {
  SyncControl control;
  ConnectionPool pool(path_);
  control.close_gate();
  Outcome first;
  std::thread a([&] { first = write_row(pool, "INSERT INTO t VALUES ('kept-before')"); });
  const std::thread::id first_runner = control.wait_for_held_sync();

  std::vector<Outcome> group(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { group[i] = write_row(pool, "INSERT INTO t VALUES ('lost-" + std::to_string(i) + "')"); });
    wait_for_waiting(pool, 2 + i);
  }
  control.fail_syncs_except(first_runner);
  control.open_gate();
  a.join();
  for (auto& t : threads) t.join();
  control.stop_failing();
  const Outcome after = write_row(pool, "INSERT INTO t VALUES ('kept-after')");

  EXPECT_TRUE(first.ok);
  for (const Outcome& o : group) {
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.code, SQLITE_IOERR_FSYNC);
    EXPECT_EQ(o.kind, "OperationalError");
    EXPECT_EQ(o.message, "disk I/O error");
  }
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(names(), (std::set<std::string>{"kept-before", "kept-after"}));
  EXPECT_EQ(RawDb(path_).value("PRAGMA integrity_check"), "ok");
}

// ---------------------------------------------------------------------------
// Steps of changes of many rows

// The transactions of a test's writes in the order they ran: each write
// notes its name as it runs (a write runs again only when SQLite ended its
// transaction, which these do not meet).
class RunOrder {
 public:
  ConnectionPool::WriteStep noting(const std::string& name, const std::string& sql) {
    return [this, name, sql](Connection& c) {
      c.change(sql);
      std::lock_guard lock(mutex_);
      order_.push_back(name);
    };
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
};

// A step of one slice: `write` alone.
ConnectionPool::ChangeStep one_slice(ConnectionPool::WriteStep write) {
  return [write = std::move(write)](Connection& c, const StepBound&) { write(c); };
}

// A change's step is held at its sync, a write queues behind it, and the
// change asks for its next step at once: the write goes first (it waits
// for one step, not for the change), in a transaction of its own.
TEST_F(GroupCommit, AWriteWaitsForAtMostOneStep) {
  SyncControl control;
  ConnectionPool pool(path_);
  RunOrder runs;
  control.close_gate();
  std::thread change_thread([&] {
    SteppedChange change(pool);
    change.step(one_slice(runs.noting("step 1", "INSERT INTO t VALUES ('s1')")));
    change.step(one_slice(runs.noting("step 2", "INSERT INTO t VALUES ('s2')")));
  });
  control.wait_for_held_sync();
  std::thread writer([&] { pool.write(runs.noting("write", "INSERT INTO t VALUES ('w')")); });
  wait_for_waiting(pool, 2);
  control.open_gate();
  change_thread.join();
  writer.join();
  EXPECT_EQ(runs.order(), (std::vector<std::string>{"step 1", "write", "step 2"}));
  EXPECT_EQ(names(), (std::set<std::string>{"s1", "s2", "w"}));
  EXPECT_EQ(pool.writes_waiting(), 0u);
}

// A write is held at its sync; a change's step queues, then two more
// writes: the step goes after the one transaction before it, the two
// writes after the step, together. Turns alternate, so neither side waits
// for more than one transaction of the other.
TEST_F(GroupCommit, StepsAndGroupsOfWritesTakeTurns) {
  SyncControl control;
  ConnectionPool pool(path_);
  RunOrder runs;
  control.close_gate();
  std::vector<std::thread> threads;
  threads.emplace_back([&] { pool.write(runs.noting("write 1", "INSERT INTO t VALUES ('w1')")); });
  control.wait_for_held_sync();
  threads.emplace_back([&] {
    SteppedChange change(pool);
    change.step(one_slice(runs.noting("step", "INSERT INTO t VALUES ('s')")));
  });
  wait_for_waiting(pool, 2);
  for (const char* name : {"w2", "w3"}) {
    threads.emplace_back([&, name] {
      pool.write(runs.noting(std::string("write ") + name, std::string("INSERT INTO t VALUES ('") + name + "')"));
    });
    wait_for_waiting(pool, name == std::string("w2") ? 3 : 4);
  }
  control.open_gate();
  for (auto& t : threads) t.join();
  const std::vector<std::string> order = runs.order();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "write 1");
  EXPECT_EQ(order[1], "step");
  EXPECT_EQ((std::set<std::string>{order[2], order[3]}), (std::set<std::string>{"write w2", "write w3"}));
  EXPECT_EQ(names(), (std::set<std::string>{"w1", "s", "w2", "w3"}));
}

// Waits (up to a minute, which fails the test) until `bound` is reached;
// whether it was.
bool wait_for_bound(const StepBound& bound) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!bound.reached())
    if (std::chrono::steady_clock::now() > deadline) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// A step runs slice after slice in one transaction while nothing else
// writes (the step time here is far beyond the test), and ends at the
// slice after which a write waits; the write goes next, then the change's
// next step takes the slices left. A writing session waiting for the
// store's write turn ends a step too.
TEST_F(GroupCommit, AWaitingWriteEndsAStepAfterItsSlice) {
  ConnectionPool pool(path_);
  pool.set_step_time(std::chrono::hours(1));
  RunOrder runs;
  std::thread writer;
  int slices = 0;
  int steps = 0;
  bool reached_once_queued = false;
  {
    SteppedChange change(pool);
    while (slices < 5) {
      ++steps;
      change.step([&](Connection& conn, const StepBound& bound) {
        do {
          ++slices;
          runs.noting("slice " + std::to_string(slices), "INSERT INTO t VALUES ('s" + std::to_string(slices) + "')")(
              conn);
          if (slices != 2) continue;
          // Nothing waits after the first two slices: the step goes on.
          EXPECT_FALSE(bound.reached());
          writer = std::thread([&] { pool.write(runs.noting("write", "INSERT INTO t VALUES ('w')")); });
          wait_for_waiting(pool, 2);  // the step and the write
          reached_once_queued = bound.reached();
        } while (slices < 5 && !bound.reached());
      });
    }
    writer.join();

    bool reached_by_session = false;
    change.step([&](Connection&, const StepBound& bound) {
      writer = std::thread([&] { pool.take_write_turn(std::chrono::steady_clock::now() + std::chrono::seconds(60)); });
      reached_by_session = wait_for_bound(bound);
    });
    writer.join();
    EXPECT_TRUE(reached_by_session);
  }
  EXPECT_TRUE(reached_once_queued);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(runs.order(), (std::vector<std::string>{"slice 1", "slice 2", "write", "slice 3", "slice 4", "slice 5"}));
  EXPECT_EQ(names(), (std::set<std::string>{"s1", "s2", "s3", "s4", "s5", "w"}));
}

// A reader held off by a step ends it: here a store in memory, whose
// readers wait for its writer's transaction, as a file's wait for a step
// whose changes outgrew its cache and went to the file before its commit.
TEST(GroupCommitMemory, AReaderHeldOffEndsAStep) {
  ConnectionPool pool("");
  pool.set_step_time(std::chrono::hours(1));
  pool.write([](Connection& c) { c.execute("CREATE TABLE t (name TEXT)"); });
  std::thread reader;
  bool reached_before = true, reached = false;
  {
    SteppedChange change(pool);
    change.step([&](Connection& conn, const StepBound& bound) {
      conn.change("INSERT INTO t VALUES ('s')");
      reached_before = bound.reached();
      reader = std::thread([&] {
        std::unique_ptr<Connection> connection = pool.take();
        connection->query("SELECT count(*) FROM t");
        pool.give_back(std::move(connection));
      });
      reached = wait_for_bound(bound);
    });
  }
  reader.join();
  EXPECT_FALSE(reached_before);
  EXPECT_TRUE(reached);
}

// A change that never ends by itself (steps that change nothing) and a
// change of one step that comes while it runs: the second is done while the
// first goes on, since a change keeps its turn only for a while when
// others wait. (The first stops once the second is done, or after more
// steps than many turns take, which fails the test.)
TEST_F(GroupCommit, ChangesTakeTurns) {
  ConnectionPool pool(path_);
  std::atomic<bool> second_done{false};
  std::atomic<int> first_steps{0};
  std::thread first([&] {
    SteppedChange change(pool);
    while (!second_done && first_steps < 200'000) {
      change.step(one_slice([](Connection& c) { c.change("UPDATE t SET name = name WHERE name = 'none'"); }));
      ++first_steps;
    }
  });
  while (first_steps == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    SteppedChange change(pool);
    change.step(one_slice([](Connection& c) { c.change("INSERT INTO t VALUES ('second')"); }));
  }
  const int steps_then = first_steps;
  second_done = true;
  first.join();
  EXPECT_LT(steps_then, 200'000);
  EXPECT_EQ(names(), (std::set<std::string>{"second"}));
}

// A detection and the names of its image files go into one transaction:
// the names given for the row's id are stored with it, and a failure while
// naming stores nothing.
TEST(GroupCommitDetection, TheRowAndItsImageNamesCommitTogether) {
  TempDir dir;
  ANPRDatabase db(dir / "server_history.db");
  const int64_t id = db.add_detection({.plates = {"AB1"}}, [](int64_t id) {
    return ImageNames{std::to_string(id) + "_full.jpg", std::to_string(id) + "_thumb.jpg"};
  });
  const auto row = db.get_detection(id).value();
  EXPECT_EQ(row["image_path"], std::to_string(id) + "_full.jpg");
  EXPECT_EQ(row["thumbnail_path"], std::to_string(id) + "_thumb.jpg");
  EXPECT_EQ(row["plates"], Json::array({"AB1"}));

  const int64_t bare = db.add_detection({.plates = {"AB2"}}, [](int64_t) { return std::nullopt; });
  EXPECT_TRUE(db.get_detection(bare).value()["image_path"].is_null());

  EXPECT_THROW(db.add_detection({.plates = {"AB3"}},
                                [](int64_t) -> std::optional<ImageNames> { throw ValueError("no files"); }),
               ValueError);
  EXPECT_EQ(db.get_history(-1).size(), 2u);
}

// A process killed in the middle of a burst of detections from 8 threads:
// the file checks out and every detection whose call returned is there.
TEST(GroupCommitCrash, KillDuringABurstLosesNoAnsweredRow) {
  TempDir dir;
  const auto path = dir / "server_history.db";
  { ANPRDatabase db(path); }
  int ids[2];
  ASSERT_EQ(pipe(ids), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ids[0]);
    ANPRDatabase db(path);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&db, fd = ids[1], t] {
        for (int i = 0;; ++i) {
          const int64_t id = db.add_detection({.plates = {"KILL" + std::to_string(t * 100000 + i)}});
          // One id per write(): a pipe write this small is never split.
          if (::write(fd, &id, sizeof id) != sizeof id) _exit(3);
        }
      });
    }
    for (auto& w : writers) w.join();
    _exit(0);
  }
  close(ids[1]);
  std::vector<int64_t> answered;
  int64_t id = 0;
  while (answered.size() < 300 && read(ids[0], &id, sizeof id) == sizeof id) answered.push_back(id);
  kill(child, SIGKILL);
  // What the child answered before it died is still in the pipe.
  while (read(ids[0], &id, sizeof id) == sizeof id) answered.push_back(id);
  close(ids[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(answered.size(), 300u);

  RawDb raw(path);
  EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
  std::set<int64_t> stored;
  for (const auto& row : raw.rows("SELECT id FROM detections")) stored.insert(row[0].get<int64_t>());
  size_t missing = 0;
  for (int64_t a : answered) missing += stored.count(a) == 0;
  EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered rows";
  ANPRDatabase reopened(path);
  EXPECT_GE(reopened.get_statistics()["total_detections"].get<int64_t>(), static_cast<int64_t>(answered.size()));
}

}  // namespace
}  // namespace zantrel::store
