#include "server/store/sqlite_connection.h"

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "common/lent_thread.h"
#include "server/store/stored_cells.h"

namespace zantrel::store {

DatabaseError::DatabaseError(int code, const std::string& message) : Error(message), code_(code) {}

const char* DatabaseError::kind() const noexcept {
  switch (primary_code()) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
      return "InternalError";
    case SQLITE_NOMEM:
      return "MemoryError";
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return "OperationalError";
    case SQLITE_TOOBIG:
      return "DataError";
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      return "IntegrityError";
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return "InterfaceError";
    default:
      return "DatabaseError";
  }
}

bool DatabaseError::busy() const noexcept {
  return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

namespace detail {
namespace {

constexpr auto kBusyWait = std::chrono::seconds(5);
constexpr auto kBusyPoll = std::chrono::milliseconds(1);
// A wait for the lock noted this recently counts as going on (a waiting
// connection tries every kBusyPoll).
constexpr auto kWaitSeenWithin = std::chrono::milliseconds(5);
// Statements kept prepared per connection, and idle connections per pool.
constexpr size_t kMaxCached = 64;
constexpr size_t kMaxIdle = 64;
// Writes committed together at most (a bound on one transaction's work).
constexpr size_t kMaxGroup = 256;

// Retries a locked database every millisecond for up to 5 s. SQLite's own
// timeout backs off to 100 ms between tries, so a writer that commits and
// writes again at once keeps taking the lock while the others sleep; with
// several busy writers one of them could then wait out the whole 5 s.
int busy_handler(void* arg, int attempts) {
  auto& state = *static_cast<LockWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (state.seen) state.seen->store(now.time_since_epoch().count(), std::memory_order_relaxed);
  if (attempts == 0 && !state.preset) state.since = now;
  if (now - state.since >= kBusyWait) return 0;
  std::this_thread::sleep_for(kBusyPoll);
  return 1;
}

// Gives a statement back after one use: finalised when it was prepared for
// that use only, else reset with its values cleared, on every path.
struct StatementUse {
  sqlite3_stmt* handle;
  bool cached;
  ~StatementUse() {
    if (cached) {
      sqlite3_reset(handle);
      sqlite3_clear_bindings(handle);
    } else {
      sqlite3_finalize(handle);
    }
  }
};

}  // namespace

Connection::Connection(const std::filesystem::path& path)
    : Connection(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {}

Connection::Connection(const std::string& name, int flags) {
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle (when one was made) carries the message; it must be closed.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(code, message);
  }
  sqlite3_busy_handler(db_, busy_handler, &busy_);
  try {
    define_cell_functions(db_);
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
  set_cache_kib(kPageCacheKiB);
}

void Connection::set_cache_kib(int kib) {
  sqlite3_exec(db_, ("PRAGMA cache_size = -" + std::to_string(kib)).c_str(), nullptr, nullptr, nullptr);
}

Connection::~Connection() {
  if (!db_) return;
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

void Connection::set_wait_start(std::chrono::steady_clock::time_point start) noexcept {
  busy_.since = start;
  busy_.preset = true;
}

void Connection::clear_wait_start() noexcept { busy_.preset = false; }

sqlite3_stmt* Connection::prepare(std::string_view sql, bool& cached) {
  if (auto it = statements_.find(std::string(sql)); it != statements_.end()) {
    cached = true;
    return it->second;
  }
  cached = statements_.size() < kMaxCached;
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    cached ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    fail();
  }
  if (cached) statements_.emplace(std::string(sql), stmt);
  return stmt;
}

void Connection::fail() const {
  throw DatabaseError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

void Connection::run(std::string_view sql, const std::vector<SqlValue>& params,
                     std::vector<Json>* rows) {
  bool cached = false;
  sqlite3_stmt* handle = prepare(sql, cached);
  StatementUse stmt{handle, cached};
  int rc = SQLITE_OK;
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt.handle))
    throw DatabaseError(SQLITE_MISUSE, "Incorrect number of bindings supplied: the statement uses " +
                                           std::to_string(sqlite3_bind_parameter_count(stmt.handle)) + ", " +
                                           std::to_string(params.size()) + " supplied");
  for (size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    const SqlValue& value = params[i];
    if (const auto* n = std::get_if<int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt.handle, index, *n);
    } else if (const auto* x = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(stmt.handle, index, *x);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      rc = sqlite3_bind_text64(stmt.handle, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(stmt.handle, index);
    }
    if (rc != SQLITE_OK) fail();
  }
  const int columns = sqlite3_column_count(stmt.handle);
  while ((rc = sqlite3_step(stmt.handle)) == SQLITE_ROW) {
    if (!rows) continue;
    Json row = Json::object();
    for (int i = 0; i < columns; ++i)
      row[sqlite3_column_name(stmt.handle, i)] = cell_value(sqlite3_column_value(stmt.handle, i));
    rows->push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) fail();
}

std::vector<Json> Connection::query(std::string_view sql, const std::vector<SqlValue>& params) {
  std::vector<Json> rows;
  run(sql, params, &rows);
  return rows;
}

int64_t Connection::change(std::string_view sql, const std::vector<SqlValue>& params) {
  if (sqlite3_get_autocommit(db_)) execute("BEGIN");
  run(sql, params, nullptr);
  return sqlite3_changes64(db_);
}

void Connection::execute(std::string_view sql) { run(sql, {}, nullptr); }

void Connection::begin_immediate() { execute("BEGIN IMMEDIATE"); }

bool Connection::in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

void Connection::commit() {
  if (!sqlite3_get_autocommit(db_)) execute("COMMIT");
}

bool Connection::rollback() noexcept {
  if (sqlite3_get_autocommit(db_)) return true;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(db_) != 0;
}

void Connection::require_writable(const std::filesystem::path& path) {
  if (sqlite3_db_readonly(db_, "main") == 1)
    throw DatabaseError(SQLITE_READONLY, "The detection store " + path.string() +
                                             " is read-only: the file cannot be written (check its permissions and "
                                             "attributes), so no detection could be saved");
  if (!sqlite3_get_autocommit(db_)) return;
  // Setting the header's user version to its own value needs the write lock
  // and a journal beside the file, as every write does; rolled back, it
  // leaves the file as it was. Another writer at work proves nothing either
  // way, so the test is then skipped rather than waited for.
  const auto version = query("PRAGMA user_version").at(0).front().get<int64_t>();
  sqlite3_busy_handler(db_, nullptr, nullptr);
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(db_, ("PRAGMA user_version = " + std::to_string(version)).c_str(), nullptr, nullptr, nullptr);
  const int code = sqlite3_extended_errcode(db_);
  const std::string message = sqlite3_errmsg(db_);
  rollback();
  sqlite3_busy_handler(db_, busy_handler, &busy_);
  const int primary = code & 0xff;
  if (rc == SQLITE_OK || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return;
  if (primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM ||
      primary == SQLITE_IOERR || primary == SQLITE_AUTH)
    throw DatabaseError(code, "The detection store " + path.string() + " cannot be written: the journal file " +
                                  "beside it could not be created in " + path.parent_path().string() +
                                  " (" + message + "), so no detection could be saved; the folder must be writable");
  throw DatabaseError(code, message);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

namespace {

// A name for a memory database that no other pool of this process uses.
std::string memory_database_uri() {
  static std::atomic<uint64_t> next{0};
  return "file:/zantrel-" + std::to_string(::getpid()) + "-" + std::to_string(++next) + "?vfs=memdb";
}

}  // namespace

ConnectionPool::ConnectionPool(std::filesystem::path path)
    : path_(std::move(path)), open_name_(path_.string()), open_flags_(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  if (!in_memory_path(path_)) return;
  open_name_ = memory_database_uri();
  open_flags_ |= SQLITE_OPEN_URI;
  keeper_ = std::make_unique<Connection>(open_name_, open_flags_);
  keeper_->note_lock_waits(&lock_waited_);
}

// The idle connections close before the keeper (members go in reverse
// order), so the memory database is freed with the last of them.
ConnectionPool::~ConnectionPool() = default;

int64_t ConnectionPool::data_version() {
  std::lock_guard lock(version_mutex_);
  Connection* connection = keeper_.get();
  if (!connection) {
    if (!version_) {
      version_ = std::make_unique<Connection>(open_name_, open_flags_);
      version_->note_lock_waits(&lock_waited_);
    }
    connection = version_.get();
  }
  const std::vector<Json> rows = connection->query("PRAGMA data_version");
  return rows.empty() ? 0 : rows.front().begin()->get<int64_t>();
}

std::unique_ptr<Connection> ConnectionPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  auto connection = std::make_unique<Connection>(open_name_, open_flags_);
  connection->note_lock_waits(&lock_waited_);
  return connection;
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) noexcept {
  std::unique_ptr<Connection> surplus;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) {
    try {
      idle_.push_back(std::move(connection));
      return;
    } catch (...) {
    }
  }
  surplus = std::move(connection);
}

// ---------------------------------------------------------------------------
// Group commit

struct ConnectionPool::Writer {
  const WriteStep* step;
  const Undo* undo = nullptr;
  bool is_step = false;  // a step of a change: alone in its transaction
  std::chrono::steady_clock::time_point start;
  std::condition_variable wake;
  bool taken = false;  // in the group of a running transaction
  bool done = false;   // outcome known
  std::exception_ptr error;
};

namespace {

// The caller's own copy of an error that several writes share (an exception
// object is not thrown in several threads at once).
std::exception_ptr own_copy(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DatabaseError& e) {
    return std::make_exception_ptr(DatabaseError(e.code(), e.what()));
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

void ConnectionPool::write(const WriteStep& step, const Undo& undo) { enqueue(step, false, undo ? &undo : nullptr); }

ConnectionPool::Writer* ConnectionPool::next_runner() const {
  Writer* write = nullptr;
  Writer* step = nullptr;
  for (Writer* w : queue_) {
    Writer*& first = w->is_step ? step : write;
    if (!first) first = w;
    if (write && step) break;
  }
  if (!write || !step) return write ? write : step;
  // Both wait: they take turns.
  return step_last_ ? write : step;
}

std::vector<ConnectionPool::Writer*> ConnectionPool::take_group() {
  Writer* runner = next_runner();
  std::vector<Writer*> group;
  if (runner->is_step) {
    // Its wait for the file's lock counts from its turn: the steps of
    // other changes and the groups it let go first were no lock.
    runner->start = std::chrono::steady_clock::now();
    group.push_back(runner);
  } else {
    // Every write queued so far (no step), in arrival order; later
    // arrivals form the next group.
    for (Writer* w : queue_) {
      if (w->is_step) continue;
      group.push_back(w);
      if (group.size() == kMaxGroup) break;
    }
  }
  for (Writer* w : group) {
    w->taken = true;
    if (!w->is_step) writes_queued_.fetch_sub(1, std::memory_order_relaxed);
  }
  std::erase_if(queue_, [](const Writer* w) { return w->taken; });
  return group;
}

void ConnectionPool::enqueue(const WriteStep& step, bool is_step, const Undo* undo) {
  Writer self;
  self.step = &step;
  self.undo = undo;
  self.is_step = is_step;
  self.start = std::chrono::steady_clock::now();
  std::unique_lock lock(queue_mutex_);
  queue_.push_back(&self);
  ++unanswered_;
  if (!is_step) writes_queued_.fetch_add(1, std::memory_order_relaxed);
  const auto may_run = [&] { return !self.taken && !running_ && next_runner() == &self; };
  while (!self.done) {
    if (may_run()) {
      // Runs the next transaction: its own write's group (or itself, a
      // step). Later arrivals wait for the one after it.
      const std::vector<Writer*> group = take_group();
      running_ = true;
      lock.unlock();
      run_group(group);
      lock.lock();
      running_ = false;
      step_last_ = self.is_step;
      for (Writer* w : group) {
        w->done = true;
        // Notified under the lock: the waiter cannot return (and end its
        // Writer) before the notification is made.
        if (w != &self) w->wake.notify_one();
      }
      if (Writer* next = next_runner()) next->wake.notify_one();
      break;
    }
    if (self.taken || self.is_step) {
      self.wake.wait(lock);
    } else if (self.wake.wait_until(lock, self.start + kBusyWait) == std::cv_status::timeout && !self.done &&
               !may_run() && !self.taken) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
      --unanswered_;
      writes_queued_.fetch_sub(1, std::memory_order_relaxed);
      // It may have been told to run next: the next one is told instead.
      if (!running_)
        if (Writer* next = next_runner()) next->wake.notify_one();
      throw DatabaseError(SQLITE_BUSY, "database is locked");
    }
  }
  --unanswered_;
  lock.unlock();
  if (self.error) std::rethrow_exception(self.error);
}

size_t ConnectionPool::writes_waiting() const {
  std::lock_guard lock(queue_mutex_);
  return unanswered_;
}

// ---------------------------------------------------------------------------
// Changes of many rows

void ConnectionPool::join_changes(const SteppedChange* change) {
  std::lock_guard lock(changes_mutex_);
  changes_.push_back(change);
}

void ConnectionPool::take_change_turn(const SteppedChange* change,
                                      std::optional<std::chrono::steady_clock::time_point>& since) {
  // A wait for the other changes' turns lends the thread; the lending ends
  // once the line's lock is let go (the thread may then wait for its costly
  // place back, which must hold up no other change's coming or going).
  std::optional<ThreadLent> lent;
  std::unique_lock lock(changes_mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (since && changes_.front() == change) {
    if (now - *since < kChangeTurn) return;
    if (changes_.size() == 1) {
      since = now;  // nobody waits: it keeps the turn
      return;
    }
    // Its time is up and others wait: to the back of the line.
    changes_.pop_front();
    changes_.push_back(change);
    since.reset();
    changes_turn_.notify_all();
  }
  if (changes_.front() != change) {
    // Waiting for the other changes' turns makes nothing: a request thread
    // waiting here is lent out, so that it holds no costly place meanwhile
    // (the reads of every other client would queue behind the changes).
    lent.emplace();
    changes_turn_.wait(lock, [&] { return changes_.front() == change; });
  }
  lock.unlock();
  lent.reset();
  // Its turn counts from here (its own thread alone reads it).
  since = std::chrono::steady_clock::now();
}

void ConnectionPool::leave_changes(const SteppedChange* change) noexcept {
  {
    std::lock_guard lock(changes_mutex_);
    changes_.erase(std::find(changes_.begin(), changes_.end(), change));
  }
  changes_turn_.notify_all();
}

SteppedChange::SteppedChange(ConnectionPool& pool) : pool_(pool) { pool_.join_changes(this); }

SteppedChange::~SteppedChange() { pool_.leave_changes(this); }

void SteppedChange::step(const ConnectionPool::ChangeStep& step) {
  pool_.take_change_turn(this, turn_since_);
  // The step's time counts from its transaction's start.
  const ConnectionPool::WriteStep run = [&](Connection& connection) {
    step(connection, StepBound(pool_, std::chrono::steady_clock::now() + pool_.step_time_));
  };
  pool_.enqueue(run, true);
}

bool StepBound::reached() const noexcept {
  if (pool_.writes_queued_.load(std::memory_order_relaxed) > 0) return true;
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::steady_clock::duration since_wait(
      now.time_since_epoch().count() - pool_.lock_waited_.load(std::memory_order_relaxed));
  return since_wait < kWaitSeenWithin || now >= ends_;
}

std::unique_lock<std::timed_mutex> ConnectionPool::take_write_turn(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::timed_mutex> turn(write_turn_, std::defer_lock);
  if (turn.try_lock()) return turn;
  writes_queued_.fetch_add(1, std::memory_order_relaxed);
  const bool taken = turn.try_lock_until(deadline);
  writes_queued_.fetch_sub(1, std::memory_order_relaxed);
  if (!taken) throw DatabaseError(SQLITE_BUSY, "database is locked");
  return turn;
}

void ConnectionPool::run_group(const std::vector<Writer*>& group) noexcept {
  auto fail_all = [](const std::vector<Writer*>& writers, const std::exception_ptr& error) {
    for (Writer* w : writers) w->error = own_copy(error);
  };
  // The writes that failed take back what they did outside the store, the
  // write turn still held (no other write has begun, so what they named is
  // still theirs).
  struct TakeBack {
    const std::vector<Writer*>& group;
    ~TakeBack() {
      for (Writer* w : group)
        if (w->error && w->undo && *w->undo) (*w->undo)();
    }
  };
  // A step runs alone in its group, on the steps' own connection.
  const bool step = group.front()->is_step;
  // The 5 s wait for a lock counts from the call of the oldest write.
  auto oldest = group.front()->start;
  for (const Writer* w : group) oldest = std::min(oldest, w->start);
  std::unique_lock<std::timed_mutex> turn(write_turn_, std::defer_lock);
  const TakeBack take_back{group};  // ends before the turn is let go
  std::unique_ptr<Connection> connection;
  try {
    if (!turn.try_lock_until(oldest + kBusyWait)) throw DatabaseError(SQLITE_BUSY, "database is locked");
    connection = step ? take_step_connection() : take();
  } catch (...) {
    fail_all(group, std::current_exception());
    return;
  }
  connection->set_wait_start(oldest);

  std::vector<Writer*> pending = group;
  while (!pending.empty()) {
    std::vector<Writer*> held;  // ran in this transaction
    std::vector<Writer*> again;  // to run in a new transaction
    try {
      connection->begin_immediate();
      for (size_t i = 0; i < pending.size(); ++i) {
        Writer* w = pending[i];
        try {
          connection->execute("SAVEPOINT group_write");
          (*w->step)(*connection);
          connection->execute("RELEASE group_write");
          held.push_back(w);
        } catch (...) {
          w->error = std::current_exception();
          if (connection->in_transaction()) {
            // Undo this write alone; the others of the group go on.
            connection->execute("ROLLBACK TO group_write");
            connection->execute("RELEASE group_write");
            continue;
          }
          // SQLite ended the whole transaction (I/O error, disk full): the
          // writes before this one are gone and run again in a new one.
          again = std::move(held);
          held.clear();
          again.insert(again.end(), pending.begin() + static_cast<std::ptrdiff_t>(i) + 1, pending.end());
          break;
        }
      }
      if (again.empty()) connection->commit();
    } catch (...) {
      // BEGIN, a savepoint or the commit failed: every write of this
      // transaction fails with that error.
      const std::exception_ptr error = std::current_exception();
      std::vector<Writer*> lost;
      for (Writer* w : pending)
        if (!w->error) lost.push_back(w);
      fail_all(lost, error);
      again.clear();
      if (!connection->rollback()) {
        connection->clear_wait_start();
        connection.reset();
      }
      break;
    }
    pending = std::move(again);
  }
  if (connection) {
    connection->clear_wait_start();
    if (!connection->rollback()) return;
    if (step)
      step_connection_ = std::move(connection);
    else
      give_back(std::move(connection));
  }
}

std::unique_ptr<Connection> ConnectionPool::take_step_connection() {
  if (!step_connection_) {
    step_connection_ = std::make_unique<Connection>(open_name_, open_flags_);
    step_connection_->note_lock_waits(&lock_waited_);
    step_connection_->set_cache_kib(kStepCacheKiB);
  }
  return std::move(step_connection_);
}

Session::Session(ConnectionPool& pool, Kind kind) : pool_(pool) {
  const auto start = std::chrono::steady_clock::now();
  if (kind == Kind::write) turn_ = pool.take_write_turn(start + kBusyWait);
  connection_ = pool.take();
  // The 5 s wait for a lock counts from the start of the operation.
  if (kind == Kind::write) connection_->set_wait_start(start);
}

Session::~Session() {
  connection_->clear_wait_start();
  if (connection_->rollback())
    pool_.give_back(std::move(connection_));
  else
    connection_.reset();
}

}  // namespace detail
}  // namespace zantrel::store
