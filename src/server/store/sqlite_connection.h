#pragma once
// One short-lived SQLite connection, used by the store for a single operation.
// Internal to anpr_store.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "server/store/anpr_database.h"

struct sqlite3;

namespace zantrel::store::detail {

class Connection {
 public:
  // Opens (creating when missing) the file. A statement that finds the file
  // locked by another connection is retried for up to 5 s before it fails.
  explicit Connection(const std::filesystem::path& path);
  // Rolls back a transaction that is still open, then closes.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a query and returns every row as an object keyed by column name, in
  // column order: INTEGER as integer, REAL as real, TEXT as text, NULL as null.
  std::vector<Json> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs a data-changing statement, first beginning a deferred transaction
  // when none is open; returns the number of rows it changed.
  int64_t change(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Runs a schema statement as it stands (no transaction is begun).
  void execute(std::string_view sql);
  // Commits the open transaction, if any.
  void commit();
  int64_t last_insert_rowid() const;

 private:
  [[noreturn]] void fail() const;
  void run(std::string_view sql, const std::vector<SqlValue>& params, std::vector<Json>* rows);

  sqlite3* db_ = nullptr;
  // Start of the current wait for a lock (see the busy handler).
  std::chrono::steady_clock::time_point busy_since_{};
};

}  // namespace zantrel::store::detail
