#include "server/store/sqlite_connection.h"

#include <sqlite3.h>

#include <string>
#include <thread>
#include <utility>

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

namespace detail {
namespace {

constexpr auto kBusyWait = std::chrono::seconds(5);
constexpr auto kBusyPoll = std::chrono::milliseconds(1);
// Statements kept prepared per connection, and idle connections per pool.
constexpr size_t kMaxCached = 64;
constexpr size_t kMaxIdle = 64;

// Retries a locked database every millisecond for up to 5 s. SQLite's own
// timeout backs off to 100 ms between tries, so a writer that commits and
// writes again at once keeps taking the lock while the others sleep; with
// several busy writers one of them could then wait out the whole 5 s.
int busy_handler(void* arg, int attempts) {
  auto& state = *static_cast<LockWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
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

Json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
      int size = sqlite3_column_bytes(stmt, i);
      return Json::binary(std::vector<uint8_t>(data, data + size));
    }
    default:
      return nullptr;
  }
}

}  // namespace

Connection::Connection(const std::filesystem::path& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The handle (when one was made) carries the message; it must be closed.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DatabaseError(code, message);
  }
  sqlite3_busy_handler(db_, busy_handler, &busy_);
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
    for (int i = 0; i < columns; ++i) row[sqlite3_column_name(stmt.handle, i)] = column_value(stmt.handle, i);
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

std::unique_ptr<Connection> ConnectionPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  return std::make_unique<Connection>(path_);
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

Session::Session(ConnectionPool& pool, Kind kind) : pool_(pool) {
  const auto start = std::chrono::steady_clock::now();
  if (kind == Kind::write) {
    turn_ = std::unique_lock<std::timed_mutex>(pool.write_turn(), std::defer_lock);
    if (!turn_.try_lock_until(start + kBusyWait)) throw DatabaseError(SQLITE_BUSY, "database is locked");
  }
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
