#pragma once
// SQLite connections of the store: one connection, the pool that keeps a
// store's connections open between operations, and the session through which
// one operation uses a pooled connection. Internal to anpr_store.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "server/store/store_values.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zantrel::store::detail {

// When the current wait for a lock began (see the busy handler), and where
// the connection's pool keeps when one of its connections last waited.
struct LockWait {
  std::chrono::steady_clock::time_point since{};
  bool preset = false;  // set by the operation: its own start counts
  std::atomic<std::chrono::steady_clock::rep>* seen = nullptr;
};

// The most a connection keeps of the file's pages in its cache, in KiB. A
// store keeps as many connections as readers once came at once, so 64
// request threads reading a large table would keep 128 MB of caches at
// SQLite's 2 MB each; at this, 8 MiB. A read past it reuses the
// connection's own least recently used pages (no allocation: a bound for
// all connections together, SQLite's soft heap limit, would have them
// allocate and free pages under SQLite's one memory lock, on which 64
// readers then queue); the file's pages stay in the system's cache, and
// reading a page of 1,000 detections or an export is as fast
// (bench_records).
inline constexpr int kPageCacheKiB = 128;
// The page cache of the connection that makes the steps of the changes of
// many rows: SQLite's own default. A transaction that changes more pages
// than its cache holds writes them to the file before its commit (and syncs
// its journal first) each time the cache fills: at 128 KiB, marking a
// million alerts read took 3.7-7.3 s where it took 1.4-2.0 s at this size
// (a bare UPDATE at load 55-60; 16 MiB was no faster, and passed over pages
// it did not change slower). The steps' connection is one of its own
// (ConnectionPool), which keeps its cache between steps: made afresh for
// each step, a cache of this size is memory the process has just handed
// back, and its first touches cost a pass over a million alerts that
// changes nothing 30-40% more.
inline constexpr int kStepCacheKiB = 2000;

// One connection to the file, used by one thread at a time; its page cache
// at most kPageCacheKiB. It knows the store's own SQL functions
// (stored_cells.h: plates_like).
class Connection {
 public:
  // Opens (creating when missing) the file. A statement that finds the file
  // locked by another connection is retried for up to 5 s before it fails.
  explicit Connection(const std::filesystem::path& path);
  // Opens `name` with SQLite's open flags `flags` (a URI when they hold
  // SQLITE_OPEN_URI); locks are waited for as above.
  Connection(const std::string& name, int flags);
  // Rolls back a transaction that is still open, then closes.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a query and returns every row as an object keyed by column name, in
  // column order, each cell as cell_value (stored_cells.h) takes it: INTEGER
  // as integer, REAL as real, TEXT as text, BLOB as a binary value, NULL as
  // null.
  std::vector<Json> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs a data-changing statement, first beginning a deferred transaction
  // when none is open; returns the number of rows it changed.
  int64_t change(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs a schema statement as it stands (no transaction is begun).
  void execute(std::string_view sql);
  // Begins a transaction that holds the file's write lock from the start
  // (waiting for it like any statement).
  void begin_immediate();
  // True while a transaction is open (SQLite ends one by itself after some
  // failures: I/O error, disk full, out of memory).
  bool in_transaction() const noexcept;
  // Commits the open transaction, if any.
  void commit();
  // Rolls back the open transaction, if any; false when that failed (the
  // connection should then not be used again).
  bool rollback() noexcept;
  int64_t last_insert_rowid() const;

  // Throws DatabaseError (OperationalError) with a text that names the file
  // when this connection cannot write the database: the file itself is
  // read-only, or the journal file beside it cannot be created. The test
  // writes nothing (a rolled-back change of the header); when another
  // connection is writing at that moment it is skipped.
  void require_writable(const std::filesystem::path& path);

  // Each wait of this connection for the file's lock is noted in `*seen`
  // (the clock's count, at each try) from now on.
  void note_lock_waits(std::atomic<std::chrono::steady_clock::rep>* seen) noexcept { busy_.seen = seen; }

  // The most this connection keeps of the file's pages, in KiB (kPageCacheKiB
  // from its opening); a smaller one lets the pages beyond it go.
  void set_cache_kib(int kib);

  // Lock waits of the next statements count from `start` instead of from
  // their own first wait (a wait that began before the connection was used);
  // cleared by clear_wait_start().
  void set_wait_start(std::chrono::steady_clock::time_point start) noexcept;
  void clear_wait_start() noexcept;

 private:
  [[noreturn]] void fail() const;
  void run(std::string_view sql, const std::vector<SqlValue>& params, std::vector<Json>* rows);
  sqlite3_stmt* prepare(std::string_view sql, bool& cached);

  sqlite3* db_ = nullptr;
  LockWait busy_;
  // Statements by their text, prepared once and reset after each use. The
  // texts built for a number of values (IN lists, search filters) are few in
  // practice; past kMaxCached the others are prepared per use.
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

class SteppedChange;
class ConnectionPool;

// Asked by a step of a change of many rows between its slices
// (SteppedChange::step): whether the step is to end there and commit.
class StepBound {
 public:
  // True once a write of the pool waits (a write() queued, or a writing
  // session waiting for its turn), a connection of the pool waits for the
  // file's lock (a reader held off by what the step wrote to the file when
  // its changes outgrew its cache, or by a store in memory's transaction),
  // or the step has run for the pool's step time. Two atomic loads and a
  // reading of the clock.
  bool reached() const noexcept;

 private:
  friend class SteppedChange;
  StepBound(const ConnectionPool& pool, std::chrono::steady_clock::time_point ends) noexcept
      : pool_(pool), ends_(ends) {}
  const ConnectionPool& pool_;
  std::chrono::steady_clock::time_point ends_;
};

// The open connections of one store. Operations take an idle connection (or
// open a new one) and give it back when they end, so a server that writes a
// row per request does not open a connection and read the schema each time; a
// connection is never used by two threads at once.
//
// Writes go through write(), which commits them in groups: while one
// transaction is being written and synced, the writes that arrive queue up,
// and the first of them then runs every queued write in one transaction
// (each inside a savepoint of its own) and commits them with one set of
// syncs. Each caller returns only once the transaction holding its write has
// committed, so the durability of a write is what it would be alone (rollback
// journal, synchronous FULL), and other processes see ordinary transactions.
// A write that throws is rolled back alone and only its caller gets the
// error; a failed commit fails exactly the writes it held, each caller with
// its own copy of the store error. A write that is not taken into a
// transaction within 5 s of its call fails "database is locked", like a lock.
//
// A change of many rows (SteppedChange) is made in steps, each a
// transaction of its own that holds no other write, and each step in
// slices of a bounded number of rows (the caller's: a few thousand). A
// step runs slice after slice until its change is done, a write waits (a
// write() queued, or a writing session waiting for its turn), or it has
// run for the pool's step time (kStepTime); then it commits. So a change
// beside no other write is a few transactions, each about as fast as one
// SQLite statement over its rows, and a write that comes meanwhile waits
// for the slice under way and the commit of what the step changed so far
// (at most kStepTime's worth), never for the whole change. A group of
// writes holds no step, and the two take turns, so that when both wait,
// the step goes after the group that ran before it and the writes queued
// meanwhile go after the step. A write therefore waits for at most one
// step and the group before its own, however large the change and however
// many changes wait (a group never holds a change whole, which would keep
// writes queued behind it past their 5 s). A step waits for its turn
// without that bound (it comes), and its wait for the file's lock counts
// from its turn. Each step runs on its caller's own thread. The changes
// themselves take turns on the store, in the order they came, each holding
// its turn for up to kChangeTurn of steps while others wait: a change of a
// few steps is not held behind the whole of a large one, and changes that
// take less than that (marking a million alerts read that are read
// already: about 0.2 s) end one after the other, not all together at the
// end, so the request threads that wait for them come free one by one.
//
// Writing sessions (Session::Kind::write) and the transactions of write()
// take turns on one mutex (one write transaction of this store at a time,
// waiting at most 5 s like a lock): they would be serialised by SQLite's
// file lock anyway, and waiting here is a hand-over instead of polling it.
//
// A pool for a store in memory (in_memory_path) opens every connection on
// one database of SQLite's memdb VFS under a name of this pool's own
// ("/zantrel-<pid>-<n>": names starting with "/" are shared by the
// connections of the process that open them), and keeps one more connection
// open for its whole life, since such a database goes with its last
// connection. Its journal is kept in memory and nothing is synced.
class ConnectionPool {
 public:
  // What one write does on the connection, inside the shared transaction:
  // statements only (no commit); results go to the caller's own variables.
  // A write may run more than once (a transaction SQLite ended is run
  // again): it sets its results anew each time.
  using WriteStep = std::function<void(Connection&)>;
  // What a write that did not commit takes back outside the store (the
  // files its step named): run once its outcome is known to be a failure,
  // whatever failed (its step, the transaction's start or its commit), and
  // before any other write of the pool begins. It must not throw.
  using Undo = std::function<void()>;

  // One step of a change of many rows: slices of the change, each of a
  // bounded number of rows, until the change is done or the bound is
  // reached (asked between slices, after at least one). Runs inside the
  // step's transaction; like a write, it may run more than once and sets
  // its results anew each time.
  using ChangeStep = std::function<void(Connection&, const StepBound&)>;

  // Opens nothing for a file; opens the database of a store in memory.
  explicit ConnectionPool(std::filesystem::path path);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // True for a store in memory.
  bool in_memory() const noexcept { return keeper_ != nullptr; }
  std::unique_ptr<Connection> take();
  void give_back(std::unique_ptr<Connection> connection) noexcept;
  // The store's write turn, waited for until `deadline` (then "database is
  // locked"); counted meanwhile as a write waiting (StepBound).
  std::unique_lock<std::timed_mutex> take_write_turn(std::chrono::steady_clock::time_point deadline);

  // Runs `step` in a write transaction, possibly shared with the writes of
  // other threads, and returns once that transaction has committed; throws
  // what the step threw, or the error of the transaction that held it,
  // after running `undo` (if any).
  void write(const WriteStep& step, const Undo& undo = nullptr);
  // Writes called and not yet answered, steps included (monitoring, tests).
  size_t writes_waiting() const;
  // PRAGMA data_version on a connection that never writes (the keeper of a
  // store in memory, else one of its own, opened on first use): it changes
  // with every commit of any other connection to the database.
  int64_t data_version();

  // How long a change of many rows keeps its turn while others wait.
  static constexpr std::chrono::milliseconds kChangeTurn{1000};
  // How long a step of a change runs when no write waits, at most (the
  // slice under way then ends it). Long enough that the commits of a change
  // of a million rows add little to it (about four of them), short enough
  // that a step's commit, which a write that comes at its end waits for,
  // and the readers that a commit holds off wait a moment only.
  static constexpr std::chrono::milliseconds kStepTime{250};
  // The step time of this pool's changes from now on (kStepTime unless set;
  // 0 ends each step after one slice). Set before changes run.
  void set_step_time(std::chrono::milliseconds time) noexcept { step_time_ = time; }

 private:
  friend class SteppedChange;
  friend class StepBound;
  struct Writer;
  // A write (`is_step`: a step of a change, alone in its transaction).
  void enqueue(const WriteStep& step, bool is_step, const Undo* undo = nullptr);
  // The writer that runs the next transaction, and the writers it holds
  // (taken from the queue); queue_mutex_ held.
  Writer* next_runner() const;
  std::vector<Writer*> take_group();
  // Runs the steps of one group and records each one's outcome (never throws).
  void run_group(const std::vector<Writer*>& group) noexcept;
  // The connection of the steps (kStepCacheKiB), made on first use; held by
  // the write turn's holder while it runs a step.
  std::unique_ptr<Connection> take_step_connection();
  // The turns of the changes (SteppedChange).
  void join_changes(const SteppedChange* change);
  void take_change_turn(const SteppedChange* change, std::optional<std::chrono::steady_clock::time_point>& since);
  void leave_changes(const SteppedChange* change) noexcept;

  std::filesystem::path path_;
  // What each connection opens: the file's path, or the URI of the memory
  // database, with SQLite's open flags.
  std::string open_name_;
  int open_flags_ = 0;
  // The connection that keeps a memory database alive; never handed out.
  std::unique_ptr<Connection> keeper_;
  // data_version's connection (the keeper, for a store in memory).
  std::mutex version_mutex_;
  std::unique_ptr<Connection> version_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::timed_mutex write_turn_;
  // The steps' connection while no step runs (write_turn_ guards it).
  std::unique_ptr<Connection> step_connection_;
  // Guards what follows: the writes waiting to be taken into a
  // transaction, in arrival order; whether a transaction of write() is
  // running, and whether the last one was a step; the writes called and
  // not yet answered.
  mutable std::mutex queue_mutex_;
  std::deque<Writer*> queue_;
  bool running_ = false;
  bool step_last_ = false;
  size_t unanswered_ = 0;
  // The writes waiting that a step gives way to: those of write() in the
  // queue (steps apart) and the writing sessions waiting for the turn.
  std::atomic<int> writes_queued_{0};
  // When a connection of the pool last waited for the file's lock (the
  // clock's count; LockWait::seen).
  std::atomic<std::chrono::steady_clock::rep> lock_waited_{0};
  std::chrono::milliseconds step_time_ = kStepTime;
  // Guards the changes of many rows, in the order they take turns (the
  // first holds the turn).
  std::mutex changes_mutex_;
  std::condition_variable changes_turn_;
  std::deque<const SteppedChange*> changes_;
};

// A change of many rows made in steps (ConnectionPool): while it lives it is
// in the pool's line of changes; each step() waits for its turn in that line
// (keeping it for up to kChangeTurn while others wait) and then runs `step`
// as a transaction of its own, taking its turn with the pool's other writes,
// and returns once that transaction has committed (throwing what it threw).
// The step runs the change's slices until its StepBound is reached; the
// caller calls step() again until its change is done (a bound told at its
// start keeps rows written meanwhile out of it).
class SteppedChange {
 public:
  explicit SteppedChange(ConnectionPool& pool);
  ~SteppedChange();
  SteppedChange(const SteppedChange&) = delete;
  SteppedChange& operator=(const SteppedChange&) = delete;

  void step(const ConnectionPool::ChangeStep& step);

 private:
  ConnectionPool& pool_;
  // Since when it holds the turn (none while it does not).
  std::optional<std::chrono::steady_clock::time_point> turn_since_;
};

// One operation on a pooled connection. A writing session first waits for
// the store's write turn (up to 5 s, then "database is locked"). When the
// session ends, a transaction still open is rolled back, the connection goes
// back to the pool (or is closed when the rollback failed) and the turn
// passes on.
class Session {
 public:
  enum class Kind { read, write };
  Session(ConnectionPool& pool, Kind kind);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Connection& connection() noexcept { return *connection_; }
  std::vector<Json> query(std::string_view sql, const std::vector<SqlValue>& params = {}) {
    return connection_->query(sql, params);
  }
  int64_t change(std::string_view sql, const std::vector<SqlValue>& params = {}) {
    return connection_->change(sql, params);
  }
  void execute(std::string_view sql) { connection_->execute(sql); }
  void commit() { connection_->commit(); }
  int64_t last_insert_rowid() const { return connection_->last_insert_rowid(); }

 private:
  ConnectionPool& pool_;
  std::unique_lock<std::timed_mutex> turn_;  // released last, after the connection is back
  std::unique_ptr<Connection> connection_;
};

}  // namespace zantrel::store::detail
