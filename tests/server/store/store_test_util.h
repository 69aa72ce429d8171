#pragma once
// A second, raw SQLite connection to a store's file: plants rows with chosen
// timestamps or odd stored values, reads columns back as stored, and holds
// locks the way another process would.
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace zantrel::store::testing {

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + path.string());
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + message);
    }
  }

  // Every row as a list of values; integers, reals, texts and nulls kept apart.
  std::vector<Json> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    std::vector<Json> result;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Json row = Json::array();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER: row.push_back(static_cast<int64_t>(sqlite3_column_int64(stmt, i))); break;
          case SQLITE_FLOAT: row.push_back(sqlite3_column_double(stmt, i)); break;
          case SQLITE_NULL: row.push_back(nullptr); break;
          default: row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)))); break;
        }
      }
      result.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return result;
  }

  Json value(const std::string& sql) {
    auto all = rows(sql);
    if (all.empty()) throw std::runtime_error("no row: " + sql);
    return all.front().at(0);
  }

  // Inserts a detection with a chosen timestamp; plates_sql and the values of
  // `extra` (column, SQL literal) go into the statement as written.
  void insert_detection(const std::string& timestamp, int num_plates, const std::string& plates_sql,
                        const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::string columns = "timestamp, num_plates, plates, success";
    std::string values = "'" + timestamp + "', " + std::to_string(num_plates) + ", " + plates_sql + ", " +
                         (num_plates > 0 ? "1" : "0");
    for (const auto& [column, literal] : extra) {
      columns += ", " + column;
      values += ", " + literal;
    }
    exec("INSERT INTO detections (" + columns + ") VALUES (" + values + ")");
  }

  // The most "?" placeholders one statement may hold.
  int variable_limit() { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace zantrel::store::testing
