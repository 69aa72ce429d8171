#include "server/store/anpr_database.h"

#include <mutex>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "common/json_append.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "common/timestamps.h"
#include "common/unicode.h"
#include "server/store/sqlite_connection.h"
#include "server/store/stored_cells.h"
#include "server/store/wall_clock.h"

namespace zantrel::store {

using detail::Connection;
using detail::Session;
using detail::StepBound;
using detail::json_column;
using detail::kPlatesColumn;
using detail::read_cell;
using detail::stored_form;

namespace {

// Table texts as SQLite keeps them in its schema (what `.schema` shows). The
// migrations below append the later columns before the closing parenthesis.
constexpr std::string_view kCreateDetections =
    "CREATE TABLE IF NOT EXISTS detections (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    num_plates INTEGER DEFAULT 0,\n"
    "    plates TEXT,\n"
    "    confidences TEXT,\n"
    "    bboxes TEXT,\n"
    "    processing_time REAL,\n"
    "    detector_time REAL,\n"
    "    ocr_time REAL,\n"
    "    image_path TEXT,\n"
    "    thumbnail_path TEXT,\n"
    "    success INTEGER DEFAULT 1)";

constexpr std::string_view kCreateTimestampIndex =
    "CREATE INDEX IF NOT EXISTS idx_timestamp ON detections(timestamp DESC)";

constexpr std::string_view kCreateWatchlist =
    "CREATE TABLE IF NOT EXISTS watchlist (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    plate TEXT NOT NULL,\n"
    "    label TEXT DEFAULT '',\n"
    "    note TEXT DEFAULT '',\n"
    "    created_at TEXT NOT NULL)";

constexpr std::string_view kCreateAlerts =
    "CREATE TABLE IF NOT EXISTS alerts (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    timestamp TEXT NOT NULL,\n"
    "    plate TEXT NOT NULL,\n"
    "    watchlist_label TEXT DEFAULT '',\n"
    "    note TEXT DEFAULT '',\n"
    "    detection_id INTEGER,\n"
    "    confidence REAL,\n"
    "    FOREIGN KEY (detection_id) REFERENCES detections(id))";

constexpr std::string_view kCreateAlertsIndex =
    "CREATE INDEX IF NOT EXISTS idx_alerts_ts ON alerts(timestamp DESC)";

constexpr std::string_view kCreateStoreSettings =
    "CREATE TABLE IF NOT EXISTS store_settings (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value TEXT NOT NULL) WITHOUT ROWID";

constexpr std::string_view kInsertDetection =
    "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time, "
    "detector_time, ocr_time, image_path, thumbnail_path, success, detection_confidences, mmc_data) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kUpdateImagePaths =
    "UPDATE detections SET image_path = ?, thumbnail_path = ? WHERE id = ?";

constexpr std::string_view kInsertAlert =
    "INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) VALUES (?, ?, ?, ?, ?)";

// One step of cleanup_old: at most the first ? rows past the ? newest.
constexpr std::string_view kCleanupOldStep =
    "DELETE FROM detections WHERE id IN (SELECT id FROM detections ORDER BY timestamp DESC LIMIT ? OFFSET ?)";

constexpr std::string_view kStatistics =
    "SELECT\n"
    "                COUNT(*) as total,\n"
    "                SUM(CASE WHEN success = 1 AND num_plates > 0 THEN 1 ELSE 0 END) as successful,\n"
    "                SUM(CASE WHEN success = 0 OR num_plates = 0 THEN 1 ELSE 0 END) as failed,\n"
    "                SUM(num_plates) as total_plates,\n"
    "                AVG(processing_time) as avg_time\n"
    "            FROM detections";

constexpr std::string_view kHourlyStats =
    "SELECT strftime('%Y-%m-%dT%H:00:00', timestamp) as hour,\n"
    "                   COUNT(*) as count,\n"
    "                   SUM(num_plates) as plates\n"
    "            FROM detections\n"
    "            WHERE timestamp >= ?\n"
    "            GROUP BY hour\n"
    "            ORDER BY hour";

// The newest detections whose plate texts get_top_plates counts.
constexpr std::string_view kTopPlatesWindow =
    "SELECT id, plates FROM detections WHERE num_plates > 0 ORDER BY timestamp DESC LIMIT 500";

// Search argument -> key searched for in the stored vehicle-attribute text.
struct MmcFilter {
  std::string SearchFilters::*value;
  const char* stored_key;
};
constexpr MmcFilter kMmcFilters[] = {
    {&SearchFilters::mmc_make, "mmc_make"},
    {&SearchFilters::mmc_model, "mmc_model"},
    {&SearchFilters::mmc_color, "mmc_color"},
    {&SearchFilters::mmc_type, "mmc_type"},
    {&SearchFilters::mmc_nation, "mmc_plate_nation"},
    {&SearchFilters::mmc_side, "mmc_vehicle_side"},
};

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// The length of a text column, in characters (null counts nothing): its
// bytes for the JSON columns, which are stored ASCII-escaped. (A cast to
// a blob, for the bytes of any text, would copy every value: see
// extent_sql.)
std::string stored_bytes(std::string_view column) { return "coalesce(length(" + std::string(column) + "), 0)"; }

// The columns of ReadExtent ("rows", "plates", "bytes") over the rows of
// `from` (a table and its condition): `plates` and `bytes` are per-row
// expressions. The rows of a read with an order and a limit are picked by
// their rowids (`rowid IN (SELECT rowid ...)`): a read of whole rows in
// parentheses would copy each value, an allocation each under SQLite's
// one memory lock, which 64 readers at once then queue on.
std::string extent_sql(std::string_view from, std::string_view plates, const std::vector<std::string_view>& texts) {
  std::string bytes;
  for (std::string_view column : texts) bytes += (bytes.empty() ? "" : " + ") + stored_bytes(column);
  return "SELECT count(*) AS rows, coalesce(sum(" + std::string(plates) + "), 0) AS plates, coalesce(sum(" + bytes +
         "), 0) AS bytes FROM " + std::string(from);
}

// The text columns of a detection.
const std::vector<std::string_view> kDetectionTexts = {"timestamp", "plates", "confidences", "bboxes", "image_path",
                                                       "thumbnail_path", "mmc_data", "detection_confidences"};

ReadExtent read_extent(detail::ConnectionPool& pool, const std::string& sql, const std::vector<SqlValue>& params) {
  Session conn(pool, Session::Kind::read);
  const auto rows = conn.query(sql, params);
  conn.commit();
  const Json& row = rows.at(0);
  const auto figure = [&row](const char* key) -> int64_t {
    const auto it = row.find(key);
    if (it == row.end()) return 0;
    const Json& v = *it;
    if (v.is_number_integer()) return std::max<int64_t>(0, v.get<int64_t>());
    if (v.is_number()) return static_cast<int64_t>(std::clamp(v.get<double>(), 0.0, 9.0e18));
    return 0;
  };
  return {figure("rows"), figure("plates"), figure("bytes")};
}

// The extent of detections rows as the file holds them, as extent_sql
// counts it with kDetectionTexts: the rows, their plates (num_plates) and
// the bytes of their texts (every text of a row is one of those columns;
// the others hold numbers).
ReadExtent stored_extent(const std::vector<Json>& rows) {
  ReadExtent extent;
  extent.rows = static_cast<int64_t>(rows.size());
  for (const Json& row : rows) {
    for (const auto& [key, value] : row.items()) {
      if (value.is_string()) {
        extent.bytes += static_cast<int64_t>(value.get_ref<const std::string&>().size());
      } else if (value.is_binary()) {
        extent.bytes += static_cast<int64_t>(value.get_binary().size());
      } else if (value.is_number_integer() && key == "num_plates") {
        extent.plates += std::max<int64_t>(0, value.get<int64_t>());
      }
    }
  }
  return extent;
}

// The statement of get_history.
SqlStatement history_statement(int64_t limit, int64_t offset, const std::optional<std::string>& date_from,
                               const std::optional<std::string>& date_to) {
  SqlStatement statement{"SELECT * FROM detections", {}};
  std::vector<std::string> conditions;
  if (present(date_from)) {
    conditions.push_back("timestamp >= ?");
    statement.params.push_back(*date_from);
  }
  if (present(date_to)) {
    conditions.push_back("timestamp <= ?");
    statement.params.push_back(*date_to);
  }
  if (!conditions.empty()) statement.sql += " WHERE " + join(conditions, " AND ");
  statement.sql += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
  statement.params.push_back(limit);
  statement.params.push_back(offset);
  return statement;
}

// A read's rows as the file holds them.
std::vector<Json> fetch(detail::ConnectionPool& pool, const SqlStatement& statement) {
  Session conn(pool, Session::Kind::read);
  auto rows = conn.query(statement.sql, statement.params);
  conn.commit();
  return rows;
}

SqlValue optional_text(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

// "?,?,?" for three values.
std::string placeholders(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += i ? ",?" : "?";
  return text;
}

// Decodes the cells of one detections row (read_cell) and reports the row
// when one of them is odd.
DetectionRow row_to_dict(Json row, const OddCellReport& odd_cells) {
  OddCells odd;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (!read_cell(it.value(), json_column(it.key()))) odd.columns.push_back(it.key());
  }
  if (!odd.columns.empty() && odd_cells) {
    const auto id = row.find("id");
    odd.detection_id = id != row.end() && id->is_number_integer() ? id->get<int64_t>() : 0;
    odd_cells(odd);
  }
  return row;
}

// The cells of a watchlist or alert row another writer left as BLOBs, read
// as their text (or null when that is not UTF-8), as read_cell reads a
// detection's plain columns.
std::vector<Json> plain_rows(std::vector<Json> rows) {
  for (Json& row : rows)
    for (auto it = row.begin(); it != row.end(); ++it) read_cell(it.value(), nullptr);
  return rows;
}

std::vector<DetectionRow> decode_rows(std::vector<Json> rows, const OddCellReport& odd_cells) {
  std::vector<DetectionRow> decoded;
  decoded.reserve(rows.size());
  for (Json& row : rows) decoded.push_back(row_to_dict(std::move(row), odd_cells));
  return decoded;
}

// Upper case, every space and hyphen-minus removed.
std::string normalise_plate(std::string_view text) {
  std::string upper = unicode_upper(text);
  std::erase_if(upper, [](char c) { return c == ' ' || c == '-'; });
  return upper;
}

const std::string& text_or_empty(const Json& value) {
  static const std::string empty;
  return value.is_string() ? value.get_ref<const std::string&>() : empty;
}

// The bytes of `text` as an answer's JSON text writes it between its
// quotes (MatchExtent).
int64_t json_text_bytes(std::string_view text) { return static_cast<int64_t>(answer_text_bytes(text)); }

}  // namespace

void to_json(Json& json, const WatchlistMatch& match) {
  json = Json::object();
  json["detected_plate"] = match.detected_plate;
  json["watchlist_plate"] = match.watchlist_plate;
  json["label"] = match.label;
  json["watchlist_id"] = match.watchlist_id;
}

// ---------------------------------------------------------------------------
// Schema

namespace detail {

// The matcher handed out by current_watchlist, and the count of changes
// made through the store, so that a matcher read before a change is never
// kept after it.
struct WatchlistCache {
  std::mutex mutex;
  std::shared_ptr<const WatchlistMatcher> matcher;  // none: read again
  uint64_t changes = 0;

  void changed() {
    std::lock_guard lock(mutex);
    ++changes;
    matcher.reset();
  }
};

}  // namespace detail

WatchlistFull::WatchlistFull(int64_t max_entries)
    : Error("the watchlist already holds " + std::to_string(max_entries) + " entries"), max_entries_(max_entries) {}

bool in_memory_path(const std::filesystem::path& db_path) {
  return db_path.empty() || db_path.native() == ":memory:";
}

ANPRDatabase::ANPRDatabase(const std::filesystem::path& db_path, OddCellReport odd_cells)
    : db_path_(db_path), watchlist_(std::make_shared<detail::WatchlistCache>()), odd_cells_(std::move(odd_cells)) {
  if (!in_memory_path(db_path_) && db_path_.has_parent_path())
    std::filesystem::create_directories(db_path_.parent_path());
  pool_ = std::make_shared<detail::ConnectionPool>(db_path_);
  init_schema();
}

bool ANPRDatabase::in_memory() const noexcept { return pool_->in_memory(); }

void ANPRDatabase::set_step_time(std::chrono::milliseconds time) noexcept { pool_->set_step_time(time); }

int64_t ANPRDatabase::data_version() const { return pool_->data_version(); }

void ANPRDatabase::init_schema() {
  Session conn(*pool_, Session::Kind::write);
  // A column that is already there is the normal case on every open after the
  // first; any other failure (busy, read-only, I/O, disk full) would leave a
  // store whose every write fails later, so it is reported now.
  auto add_column = [&conn](std::string_view statement) {
    try {
      conn.connection().execute(statement);
    } catch (const DatabaseError& e) {
      if (e.primary_code() != SQLITE_ERROR || std::string_view(e.what()).rfind("duplicate column name", 0) != 0)
        throw;
    }
  };
  conn.execute(kCreateDetections);
  conn.execute(kCreateTimestampIndex);
  for (const char* column : {"mmc_data", "detection_confidences"})
    add_column(std::string("ALTER TABLE detections ADD COLUMN ") + column + " TEXT");
  conn.execute(kCreateWatchlist);
  add_column("ALTER TABLE watchlist ADD COLUMN note TEXT DEFAULT ''");
  conn.execute(kCreateAlerts);
  add_column("ALTER TABLE alerts ADD COLUMN note TEXT DEFAULT ''");
  add_column("ALTER TABLE alerts ADD COLUMN is_read INTEGER DEFAULT 0");
  conn.execute(kCreateAlertsIndex);
  conn.execute(kCreateStoreSettings);
  conn.commit();
  // A store that can only be read would fail every write later, one request
  // at a time: say so now.
  conn.connection().require_writable(db_path_);
}

// ---------------------------------------------------------------------------
// Detection history

int64_t ANPRDatabase::add_detection(const NewDetection& d) { return store_detection(d).id; }

int64_t ANPRDatabase::add_detection(const NewDetection& d,
                                    const std::function<std::optional<ImageNames>(int64_t id)>& name_images) {
  return store_detection(d, name_images).id;
}

StoredDetection ANPRDatabase::store_detection(const NewDetection& d,
                                              const std::function<std::optional<ImageNames>(int64_t id)>& name_images,
                                              const std::function<void()>& unname_images) {
  // Every JSON text is made before the connection opens: a value that cannot
  // be written fails the call with nothing stored.
  const Json& scores = d.detection_confidences;
  const bool no_scores = scores.is_null() || ((scores.is_array() || scores.is_object()) && scores.empty());
  std::string timestamp = iso_now();
  std::vector<SqlValue> values{
      timestamp,
      static_cast<int64_t>(d.plates.size()),
      dump_compact(Json(d.plates), NonFinite::literal),
      dump_compact(d.confidences, NonFinite::literal),
      dump_compact(d.bboxes, NonFinite::literal),
      d.processing_time,
      d.detector_time,
      d.ocr_time,
      optional_text(d.image_path),
      optional_text(d.thumbnail_path),
      int64_t{d.success ? 1 : 0},
      no_scores ? SqlValue(nullptr) : SqlValue(dump_compact(scores, NonFinite::literal)),
      d.mmc_data ? SqlValue(dump_compact(*d.mmc_data, NonFinite::literal)) : SqlValue(nullptr),
  };
  StoredDetection stored;
  pool_->write([&](Connection& conn) {
    // A transaction run again starts over with a new id.
    stored.alert_ids.clear();
    conn.change(kInsertDetection, values);
    stored.id = conn.last_insert_rowid();
    if (name_images)
      if (const auto names = name_images(stored.id))
        conn.change(kUpdateImagePaths, {names->image_path, names->thumbnail_path, stored.id});
    for (const NewAlert& alert : d.alerts) {
      conn.change(kInsertAlert, {timestamp, alert.plate, alert.label, stored.id, alert.confidence});
      stored.alert_ids.push_back(conn.last_insert_rowid());
    }
  }, unname_images);
  return stored;
}

void ANPRDatabase::update_image_paths(int64_t detection_id, const std::string& image_path,
                                      const std::string& thumbnail_path) {
  pool_->write([&](Connection& conn) { conn.change(kUpdateImagePaths, {image_path, thumbnail_path, detection_id}); });
}

void ANPRDatabase::update_mmc_data(int64_t detection_id, const DetectionMmcData& mmc_data) {
  std::string text = dump_compact(mmc_data, NonFinite::literal);
  pool_->write([&](Connection& conn) {
    conn.change("UPDATE detections SET mmc_data = ? WHERE id = ?", {text, detection_id});
  });
}

std::vector<DetectionRow> ANPRDatabase::get_history(int64_t limit, int64_t offset,
                                                    const std::optional<std::string>& date_from,
                                                    const std::optional<std::string>& date_to) const {
  return decode_rows(fetch(*pool_, history_statement(limit, offset, date_from, date_to)), odd_cells_);
}

std::vector<DetectionRow> ANPRDatabase::get_history_page(const std::optional<HistoryPosition>& after,
                                                         int64_t count) const {
  // The order is the one the timestamp index holds (timestamp descending,
  // rowid ascending among equal timestamps), so every page is a range scan
  // of the index; the first condition bounds the range, the second steps
  // past the rows of the last page's timestamp that were already read.
  std::vector<Json> rows;
  {
    Session conn(*pool_, Session::Kind::read);
    if (after) {
      rows = conn.query(
          "SELECT * FROM detections WHERE timestamp <= ? AND (timestamp < ? OR id > ?) "
          "ORDER BY timestamp DESC, id LIMIT ?",
          {after->timestamp, after->timestamp, after->id, count});
    } else {
      rows = conn.query("SELECT * FROM detections ORDER BY timestamp DESC, id LIMIT ?", {count});
    }
    conn.commit();
  }
  return decode_rows(std::move(rows), odd_cells_);
}

HistoryPosition ANPRDatabase::history_position(const DetectionRow& row) {
  const Json& id = row.at("id");
  return {text_or_empty(row.at("timestamp")), id.is_number_integer() ? id.get<int64_t>() : 0};
}

std::optional<DetectionRow> ANPRDatabase::get_detection(int64_t detection_id) const {
  Session conn(*pool_, Session::Kind::read);
  auto rows = conn.query("SELECT * FROM detections WHERE id = ?", {detection_id});
  conn.commit();
  if (rows.empty()) return std::nullopt;
  return row_to_dict(std::move(rows.front()), odd_cells_);
}

bool ANPRDatabase::delete_detection(int64_t detection_id) {
  int64_t changed = 0;
  pool_->write([&](Connection& conn) { changed = conn.change("DELETE FROM detections WHERE id = ?", {detection_id}); });
  return changed > 0;
}

int64_t ANPRDatabase::delete_detections(const std::vector<int64_t>& ids, const KeepGoing& keep_going) {
  if (ids.empty()) return 0;
  // One statement binds a bounded number of values (999 on older SQLite
  // builds): a slice's ids go in statements of at most this many.
  constexpr size_t kIdsPerStatement = 500;
  constexpr auto kIdsPerSlice = static_cast<size_t>(kRowsPerSlice);
  detail::SteppedChange change(*pool_);
  int64_t deleted = 0;
  for (size_t done = 0; done < ids.size() && (!keep_going || keep_going());) {
    size_t at = done;
    int64_t changed = 0;
    change.step([&](Connection& conn, const StepBound& bound) {
      at = done;
      changed = 0;
      do {
        const size_t last = std::min(ids.size(), at + kIdsPerSlice);
        for (size_t start = at; start < last; start += kIdsPerStatement) {
          const size_t end = std::min(last, start + kIdsPerStatement);
          std::vector<SqlValue> params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                       ids.begin() + static_cast<std::ptrdiff_t>(end));
          changed += conn.change("DELETE FROM detections WHERE id IN (" + placeholders(end - start) + ")", params);
        }
        at = last;
      } while (at < ids.size() && !bound.reached());
    });
    deleted += changed;
    done = at;
  }
  return deleted;
}

void ANPRDatabase::cleanup_old(int64_t max_entries) {
  // A negative count keeps every row (as a negative LIMIT would: SQLite
  // reads it as none, where a negative OFFSET counts as 0).
  if (max_entries < 0) return;
  detail::SteppedChange change(*pool_);
  for (bool more = true; more;) {
    change.step([&](Connection& conn, const StepBound& bound) {
      do {
        more = conn.change(kCleanupOldStep, {kRowsPerSlice, max_entries}) == kRowsPerSlice;
      } while (more && !bound.reached());
    });
  }
}

// ---------------------------------------------------------------------------
// Search and statistics

SqlStatement ANPRDatabase::search_statement(const SearchFilters& f) {
  SqlStatement statement{"SELECT * FROM detections", {}};
  std::vector<std::string> conditions;
  if (!f.query.empty()) {
    // Looked for in the plates as the pages show them, written as the store
    // writes them (stored_cells.h).
    conditions.push_back("plates_like(plates, ?)");
    statement.params.push_back("%" + stored_form(f.query) + "%");
  }
  if (present(f.date_from)) {
    conditions.push_back("timestamp >= ?");
    statement.params.push_back(*f.date_from);
  }
  if (present(f.date_to)) {
    conditions.push_back("timestamp <= ?");
    statement.params.push_back(*f.date_to);
  }
  if (f.min_confidence > 0) conditions.push_back("num_plates > 0");
  for (const MmcFilter& filter : kMmcFilters) {
    const std::string& value = f.*(filter.value);
    if (value.empty()) continue;
    conditions.push_back("mmc_data LIKE ?");
    statement.params.push_back(std::string("%\"") + filter.stored_key + "\"%" + stored_form(value) + "%");
  }
  if (!conditions.empty()) statement.sql += " WHERE " + join(conditions, " AND ");
  statement.sql += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
  statement.params.push_back(f.limit);
  statement.params.push_back(f.offset);
  return statement;
}

std::vector<DetectionRow> ANPRDatabase::search_plates(const SearchFilters& filters) const {
  return found_detections(fetch(*pool_, search_statement(filters)), filters);
}

std::vector<DetectionRow> ANPRDatabase::found_detections(std::vector<Json> stored,
                                                        const SearchFilters& filters) const {
  std::vector<DetectionRow> rows = decode_rows(std::move(stored), odd_cells_);
  if (filters.min_confidence > 0) {
    // Runs on the fetched page: a row stays when one of its plates reaches
    // the confidence.
    std::erase_if(rows, [&](const DetectionRow& row) {
      auto it = row.find("confidences");
      if (it == row.end() || !it->is_array()) return true;
      return std::none_of(it->begin(), it->end(), [&](const Json& c) {
        return c.is_number() && c.get<double>() >= filters.min_confidence;
      });
    });
  }
  return rows;
}

DetectionStatistics ANPRDatabase::get_statistics() const {
  Json row;
  {
    Session conn(*pool_, Session::Kind::read);
    auto rows = conn.query(kStatistics);
    conn.commit();
    row = std::move(rows.at(0));
  }
  auto count = [&row](const char* column) -> Json {
    const Json& value = row[column];
    if (value.is_null() || value == 0) return 0;
    return value;
  };
  DetectionStatistics stats = Json::object();
  stats["total_detections"] = count("total");
  stats["successful_detections"] = count("successful");
  stats["failed_detections"] = count("failed");
  stats["total_plates_found"] = count("total_plates");
  const Json& avg = row["avg_time"];
  if (!avg.is_number() || avg == 0)
    stats["avg_processing_sec"] = 0;
  else
    stats["avg_processing_sec"] = round_half_even(avg.get<double>(), 4);
  return stats;
}

std::vector<HourlyCount> ANPRDatabase::get_hourly_stats(int64_t hours) const {
  std::string cutoff = detail::wall_clock_hours_before(std::chrono::system_clock::now(), hours);
  Session conn(*pool_, Session::Kind::read);
  auto rows = conn.query(kHourlyStats, {std::move(cutoff)});
  conn.commit();
  return rows;
}

std::vector<PlateCount> ANPRDatabase::get_top_plates(int64_t limit) const {
  std::vector<Json> window;
  {
    Session conn(*pool_, Session::Kind::read);
    window = conn.query(kTopPlatesWindow);
    conn.commit();
  }
  // Plate -> count, in the order the plates were first met (newest first).
  std::vector<std::pair<Json, int64_t>> counts;
  std::unordered_map<std::string, size_t> index;
  for (Json& row : window) {
    Json& plates = row["plates"];
    if (!read_cell(plates, &kPlatesColumn) && odd_cells_) {
      const Json& id = row["id"];
      odd_cells_({id.is_number_integer() ? id.get<int64_t>() : 0, {"plates"}});
    }
    if (!plates.is_array()) continue;
    for (const Json& plate : plates) {
      std::string key = plate.is_string() ? "s" + plate.get<std::string>() : "j" + dump_compact(plate);
      auto [it, added] = index.emplace(std::move(key), counts.size());
      if (added) counts.emplace_back(plate, 0);
      ++counts[it->second].second;
    }
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<PlateCount> top;
  const size_t keep = limit > 0 ? std::min(counts.size(), static_cast<size_t>(limit)) : 0;
  for (size_t i = 0; i < keep; ++i) {
    PlateCount entry = Json::object();
    entry["plate"] = std::move(counts[i].first);
    entry["count"] = counts[i].second;
    top.push_back(std::move(entry));
  }
  return top;
}

// ---------------------------------------------------------------------------
// Watchlist and alerts

std::vector<WatchlistEntry> ANPRDatabase::get_watchlist() const {
  Session conn(*pool_, Session::Kind::read);
  auto rows = conn.query("SELECT * FROM watchlist ORDER BY created_at DESC");
  conn.commit();
  return plain_rows(std::move(rows));
}

int64_t ANPRDatabase::add_watchlist(const std::string& plate, const std::string& label,
                                    std::optional<int64_t> max_entries) {
  std::string stored_plate = unicode_strip(unicode_upper(plate));
  // An entry of nothing but spaces and hyphens would be contained in every
  // read plate and raise an alert for each of them.
  if (normalise_plate(stored_plate).empty())
    throw ValueError("Plate text is required: a watchlist plate needs a character other than spaces and hyphens");
  std::string stored_label = unicode_strip(label);
  std::string created_at = iso_now();
  int64_t id = 0;
  pool_->write([&](Connection& conn) {
    if (max_entries) {
      const auto rows = conn.query("SELECT COUNT(*) AS n FROM watchlist");
      const Json& n = rows.at(0).at("n");
      if (n.is_number_integer() && n.get<int64_t>() >= *max_entries) throw WatchlistFull(*max_entries);
    }
    conn.change("INSERT INTO watchlist (plate, label, created_at) VALUES (?, ?, ?)",
                {stored_plate, stored_label, created_at});
    id = conn.last_insert_rowid();
  });
  watchlist_->changed();
  return id;
}

bool ANPRDatabase::remove_watchlist(int64_t watchlist_id) {
  int64_t changed = 0;
  pool_->write([&](Connection& conn) { changed = conn.change("DELETE FROM watchlist WHERE id = ?", {watchlist_id}); });
  if (changed > 0) watchlist_->changed();
  return changed > 0;
}

WatchlistMatcher::WatchlistMatcher(const std::vector<WatchlistEntry>& entries) {
  entries_.reserve(entries.size());
  for (const Json& entry : entries) {
    auto field = [&entry](const char* key) -> const Json& {
      static const Json none;
      auto it = entry.find(key);
      return it == entry.end() ? none : *it;
    };
    const std::string& plate = text_or_empty(field("plate"));
    std::string normalised = normalise_plate(plate);
    // An entry of only spaces and hyphens would be contained in every plate.
    if (normalised.empty()) continue;
    const Json& id = field("id");
    const std::string& label = text_or_empty(field("label"));
    entries_.push_back({std::move(normalised), plate, label, id.is_number_integer() ? id.get<int64_t>() : 0,
                        json_text_bytes(label)});
    escapes_ += json_text_bytes(plate) - static_cast<int64_t>(plate.size()) + entries_.back().label_bytes -
                static_cast<int64_t>(label.size());
  }
}

template <class Visit>
void WatchlistMatcher::visit_matches(const std::vector<std::string>& plates, bool first_only, Visit&& visit) const {
  if (entries_.empty()) return;
  for (std::size_t i = 0; i < plates.size(); ++i) {
    const std::string& plate = plates[i];
    if (first_only && std::find(plates.begin(), plates.begin() + static_cast<std::ptrdiff_t>(i), plate) !=
                          plates.begin() + static_cast<std::ptrdiff_t>(i))
      continue;  // its first match was visited with the text's first place
    const std::string normalised = normalise_plate(plate);
    // An unread plate (or one of only spaces and hyphens) is no evidence of
    // any watched plate.
    if (normalised.empty()) continue;
    for (const Entry& entry : entries_) {
      // Equal, or one contains the other: only the longer can contain the
      // shorter (and texts of one length contain each other when equal).
      const std::string& watched = entry.normalised;
      const bool matches = watched.size() <= normalised.size() ? normalised.find(watched) != std::string::npos
                                                               : watched.find(normalised) != std::string::npos;
      if (matches) {
        visit(plate, entry);
        if (first_only) break;
      }
    }
  }
}

std::vector<WatchlistMatch> WatchlistMatcher::match(const std::vector<std::string>& plates) const {
  std::vector<WatchlistMatch> matches;
  visit_matches(plates, false, [&](const std::string& plate, const Entry& entry) {
    matches.push_back({plate, entry.plate, entry.label, entry.id});
  });
  return matches;
}

namespace {

// Counts the matches visited (MatchExtent), each text measured once for
// all of its matches.
class ExtentCount {
 public:
  void count(const std::string& plate, int64_t label_bytes) {
    if (&plate != measured_) {
      measured_ = &plate;
      plate_bytes_ = json_text_bytes(plate);
    }
    ++extent_.matches;
    extent_.bytes += plate_bytes_ + label_bytes;
  }
  const MatchExtent& extent() const { return extent_; }

 private:
  MatchExtent extent_;
  const std::string* measured_ = nullptr;
  int64_t plate_bytes_ = 0;
};

}  // namespace

MatchExtent WatchlistMatcher::for_each_match(const std::vector<std::string>& plates, bool first_only,
                                             const MatchVisit& visit) const {
  ExtentCount counted;
  visit_matches(plates, first_only, [&](const std::string& plate, const Entry& entry) {
    counted.count(plate, entry.label_bytes);
    visit(plate, entry.label);
  });
  return counted.extent();
}

MatchExtent WatchlistMatcher::extent(const std::vector<std::string>& plates, bool first_only) const {
  ExtentCount counted;
  visit_matches(plates, first_only,
                [&](const std::string& plate, const Entry& entry) { counted.count(plate, entry.label_bytes); });
  return counted.extent();
}

WatchlistMatcher ANPRDatabase::watchlist_matcher() const {
  std::vector<Json> entries;
  {
    Session conn(*pool_, Session::Kind::read);
    entries = conn.query("SELECT * FROM watchlist ORDER BY id");
    conn.commit();
  }
  return WatchlistMatcher(plain_rows(std::move(entries)));
}

std::shared_ptr<const WatchlistMatcher> ANPRDatabase::current_watchlist() const {
  uint64_t seen = 0;
  {
    std::lock_guard lock(watchlist_->mutex);
    if (watchlist_->matcher) return watchlist_->matcher;
    seen = watchlist_->changes;
  }
  // Read without the lock: other callers keep matching meanwhile (each may
  // read too until one has stored its copy).
  auto matcher = std::make_shared<const WatchlistMatcher>(watchlist_matcher());
  std::lock_guard lock(watchlist_->mutex);
  if (watchlist_->changes == seen && !watchlist_->matcher) watchlist_->matcher = matcher;
  return matcher;
}

std::vector<WatchlistMatch> ANPRDatabase::check_watchlist(const std::vector<std::string>& plates) const {
  if (plates.empty()) return {};
  return current_watchlist()->match(plates);
}

int64_t ANPRDatabase::add_alert(const std::string& plate, const std::string& label, int64_t detection_id,
                                double confidence) {
  std::string timestamp = iso_now();
  int64_t id = 0;
  pool_->write([&](Connection& conn) {
    conn.change(kInsertAlert, {timestamp, plate, label, detection_id, confidence});
    id = conn.last_insert_rowid();
  });
  return id;
}

std::vector<AlertRow> ANPRDatabase::get_alerts(int64_t limit) const {
  Session conn(*pool_, Session::Kind::read);
  auto rows = conn.query("SELECT * FROM alerts ORDER BY timestamp DESC, id DESC LIMIT ?", {limit});
  conn.commit();
  return plain_rows(std::move(rows));
}

// ---------------------------------------------------------------------------
// Extents of reads

ReadExtent ANPRDatabase::history_extent(int64_t limit, int64_t offset) const {
  return read_extent(*pool_,
                     extent_sql("detections WHERE rowid IN (SELECT rowid FROM detections ORDER BY timestamp DESC "
                                "LIMIT ? OFFSET ?)",
                                "coalesce(num_plates, 0)", kDetectionTexts),
                     {limit, offset});
}

ReadExtent ANPRDatabase::detection_extent(int64_t detection_id) const {
  return read_extent(*pool_,
                     extent_sql("detections WHERE id = ?", "coalesce(num_plates, 0)", kDetectionTexts),
                     {detection_id});
}

ReadExtent ANPRDatabase::hourly_extent(int64_t hours) const {
  std::string cutoff = detail::wall_clock_hours_before(std::chrono::system_clock::now(), hours);
  // The hours the window's detections fall in (their timestamps' first 13
  // characters, "2026-12-10T08"): the rows of get_hourly_stats.
  return read_extent(*pool_,
                     "SELECT count(DISTINCT substr(timestamp, 1, 13)) AS rows FROM detections WHERE timestamp >= ?",
                     {std::move(cutoff)});
}

ReadExtent ANPRDatabase::watchlist_extent() const {
  return read_extent(*pool_, extent_sql("watchlist", "0", {"plate", "label", "note", "created_at"}), {});
}

ReadExtent ANPRDatabase::alerts_extent(int64_t limit) const {
  return read_extent(*pool_,
                     extent_sql("alerts WHERE rowid IN (SELECT rowid FROM alerts ORDER BY timestamp DESC, id DESC "
                                "LIMIT ?)",
                                "0", {"timestamp", "plate", "watchlist_label", "note"}),
                     {limit});
}

// ---------------------------------------------------------------------------
// Reads with their extents

StoredRows ANPRDatabase::stored_history(int64_t limit, int64_t offset) const {
  StoredRows stored{fetch(*pool_, history_statement(limit, offset, std::nullopt, std::nullopt)), {}};
  stored.extent = stored_extent(stored.rows);
  return stored;
}

StoredRows ANPRDatabase::stored_search(const SearchFilters& filters) const {
  StoredRows stored{fetch(*pool_, search_statement(filters)), {}};
  stored.extent = stored_extent(stored.rows);
  return stored;
}

std::vector<DetectionRow> ANPRDatabase::decode_detections(std::vector<Json> stored) const {
  return decode_rows(std::move(stored), odd_cells_);
}

int64_t ANPRDatabase::get_alert_count(bool unread_only) const {
  Session conn(*pool_, Session::Kind::read);
  auto rows = conn.query(unread_only ? "SELECT COUNT(*) as cnt FROM alerts WHERE is_read = 0"
                                     : "SELECT COUNT(*) as cnt FROM alerts");
  conn.commit();
  const Json& count = rows.at(0)["cnt"];
  return count.is_number_integer() ? count.get<int64_t>() : 0;
}

int64_t ANPRDatabase::mark_alerts_read(const KeepGoing& keep_going) {
  detail::SteppedChange change(*pool_);
  // The alerts there at the start: those stored meanwhile (higher ids)
  // are the next call's, so a change that new alerts keep coming in beside
  // still ends.
  Json highest;
  {
    Session conn(*pool_, Session::Kind::read);
    highest = std::move(conn.query("SELECT max(id) AS id FROM alerts").at(0)["id"]);
    conn.commit();
  }
  if (!highest.is_number_integer()) return 0;
  const int64_t bound = highest.get<int64_t>();
  // Each slice takes the alerts of kRowsPerSlice ids from the next one
  // there (a range of the table's own order, read or unread: one seek,
  // then one pass that reads at most that many rows, and the ids of
  // deleted alerts cost nothing), and marks the unread among them.
  int64_t next = std::numeric_limits<int64_t>::min();  // the lowest id not yet passed
  bool done = false;
  int64_t marked = 0;
  while (!done && (!keep_going || keep_going())) {
    int64_t at = next, changed = 0;
    bool ended = false;
    change.step([&](Connection& conn, const StepBound& step_bound) {
      at = next;
      changed = 0;
      ended = false;
      do {
        const Json first =
            conn.query("SELECT min(id) AS id FROM alerts WHERE id >= ? AND id <= ?", {at, bound}).at(0)["id"];
        // None left (deleted meanwhile by another writer): the range to the
        // bound is empty.
        if (!first.is_number_integer()) {
          ended = true;
          break;
        }
        const int64_t from = first.get<int64_t>();
        // The last id of the slice, at most the bound (counted apart from
        // the sign: ids may be anywhere in 64 bits).
        const bool last_slice =
            static_cast<uint64_t>(bound) - static_cast<uint64_t>(from) < static_cast<uint64_t>(kRowsPerSlice);
        const int64_t end = last_slice ? bound : from + (kRowsPerSlice - 1);
        changed += conn.change("UPDATE alerts SET is_read = 1 WHERE id >= ? AND id <= ? AND is_read = 0", {from, end});
        ended = last_slice;
        if (!ended) at = end + 1;
      } while (!ended && !step_bound.reached());
    });
    marked += changed;
    next = at;
    done = ended;
  }
  return marked;
}

std::vector<std::pair<int64_t, std::vector<AlertRow>>> ANPRDatabase::get_alerts_for_detections(
    const std::vector<int64_t>& detection_ids) const {
  std::vector<std::pair<int64_t, std::vector<AlertRow>>> grouped;
  if (detection_ids.empty()) return grouped;
  std::vector<SqlValue> params(detection_ids.begin(), detection_ids.end());
  std::vector<Json> rows;
  {
    Session conn(*pool_, Session::Kind::read);
    rows = conn.query("SELECT * FROM alerts WHERE detection_id IN (" + placeholders(detection_ids.size()) + ")",
                      params);
    conn.commit();
  }
  std::unordered_map<int64_t, size_t> index;
  for (Json& row : plain_rows(std::move(rows))) {
    const Json& detection = row["detection_id"];
    if (!detection.is_number_integer()) continue;  // matches none of the ids asked for
    const int64_t id = detection.get<int64_t>();
    auto [it, added] = index.emplace(id, grouped.size());
    if (added) grouped.emplace_back(id, std::vector<AlertRow>{});
    grouped[it->second].second.push_back(std::move(row));
  }
  return grouped;
}

// ---------------------------------------------------------------------------
// The store's own settings

std::optional<std::string> ANPRDatabase::store_setting(const std::string& key) const {
  Session conn(*pool_, Session::Kind::read);
  auto rows = conn.query("SELECT value FROM store_settings WHERE key = ?", {key});
  conn.commit();
  if (rows.empty() || !rows.front()["value"].is_string()) return std::nullopt;
  return rows.front()["value"].get<std::string>();
}

void ANPRDatabase::set_store_settings(const std::vector<std::pair<std::string, std::string>>& values) {
  pool_->write([&](Connection& conn) {
    for (const auto& [key, value] : values)
      conn.change("INSERT OR REPLACE INTO store_settings (key, value) VALUES (?, ?)", {key, value});
  });
}

int64_t ANPRDatabase::last_detection_id() const {
  Session conn(*pool_, Session::Kind::read);
  // sqlite_sequence exists once any AUTOINCREMENT table had a row.
  const bool sequence =
      !conn.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'").empty();
  std::vector<Json> rows;
  if (sequence) rows = conn.query("SELECT seq FROM sqlite_sequence WHERE name = 'detections'");
  conn.commit();
  if (rows.empty() || !rows.front()["seq"].is_number_integer()) return 0;
  return rows.front()["seq"].get<int64_t>();
}

}  // namespace zantrel::store
