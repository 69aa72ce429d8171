#include "server/core/records.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "common/text_format.h"
#include "common/unicode.h"
#include "server/core/history_rows.h"

namespace zantrel::server {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The bytes an unprivileged writer may still put on the disk holding
// `folder`, or none when it cannot be measured.
std::optional<uint64_t> free_bytes(const std::filesystem::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return std::nullopt;
  return static_cast<uint64_t>(disk.f_bavail) * static_cast<uint64_t>(disk.f_frsize);
}

// A stored JSON column: the value itself, or what its text decodes to (null
// when it does not decode).
Json decoded(const Json& value) {
  if (!value.is_string()) return value;
  try {
    return parse_json(value.get_ref<const std::string&>());
  } catch (const ValueError&) {
    return nullptr;
  }
}

// Adds mmc_color, mmc_make and mmc_model of the vehicle that carried the
// alert's plate, when its detection still exists and has a make for it.
void join_vehicle(Json& alert, const store::ANPRDatabase& db) {
  const Json& detection_id = alert["detection_id"];
  if (!detection_id.is_number_integer() || detection_id.get<int64_t>() == 0) return;
  auto detection = db.get_detection(detection_id.get<int64_t>());
  if (!detection) return;

  Json mmc = is_set((*detection)["mmc_data"]) ? decoded((*detection)["mmc_data"]) : Json::object();
  Json per_plate = mmc.is_object() && mmc.contains("per_plate") ? mmc["per_plate"] : Json::array();
  Json plates = detection->contains("plates") ? decoded((*detection)["plates"]) : Json::array();
  if (!per_plate.is_array()) per_plate = Json::array();
  if (!plates.is_array()) plates = Json::array();

  // The first plate equal to the alert's; the first plate when none is.
  size_t index = 0;
  for (size_t i = 0; i < plates.size(); ++i) {
    if (plates[i] == alert["plate"]) {
      index = i;
      break;
    }
  }
  if (index >= per_plate.size() || !per_plate[index].is_object()) return;
  const Json& vehicle = per_plate[index];
  auto make = vehicle.find("mmc_make");
  if (make == vehicle.end() || !is_set(*make)) return;
  for (const char* key : {"mmc_color", "mmc_make", "mmc_model"}) {
    auto v = vehicle.find(key);
    alert[key] = v == vehicle.end() ? Json("") : *v;
  }
}

// What a row of a read takes while an answer of it is made (Records'
// sizes): a part for the row itself, one for each of its plates and one for
// each byte of its stored texts. The values of a row (an object of a dozen
// members, each a slot of 48 bytes and, for a long name or text, a block of
// its own; a list's element 16 or 32 bytes) take several times its stored
// text, and its indented text about twice it; the text is counted once
// more for what it takes while it grows and is copied into the answer's
// buffer. Measured over rows of many shapes (plates, vehicle attributes,
// image addresses, long texts), each is at least its rows' values and
// twice their indented text, and at most about 1.7 times that
// (tests/server/core/answer_sizes_test.cpp).
struct RowCost {
  std::size_t row;
  std::size_t plate;
  std::size_t byte;
};
// A detection with its image addresses (the crops': one per plate) and
// watchlist marks; as stored (MCP's get_history), without them.
constexpr RowCost kDetectionCost{3200, 240, 8};
constexpr RowCost kStoredDetectionCost{1800, 120, 8};
constexpr RowCost kWatchlistCost{900, 0, 4};
// An alert with its vehicle joined.
constexpr RowCost kAlertCost{1700, 0, 4};
// An hour of the chart.
constexpr RowCost kHourCost{500, 0, 0};
// The rest of a chart: the top plates and the success rate.
constexpr std::size_t kChartRest = 4096;

// a x b + c, held at the largest size.
std::size_t add_times(std::size_t c, int64_t a, std::size_t b) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  const auto n = static_cast<std::size_t>(std::max<int64_t>(0, a));
  if (b != 0 && n > (kMost - c) / b) return kMost;
  return c + n * b;
}

std::size_t cost_of(const store::ReadExtent& read, const RowCost& cost) {
  return add_times(add_times(add_times(0, read.rows, cost.row), read.plates, cost.plate), read.bytes, cost.byte);
}

}  // namespace

// ---------------------------------------------------------------- what answers take

std::size_t Records::history_page_size(int64_t limit, int64_t offset) const {
  return cost_of(open_store()->history_extent(limit, offset), kDetectionCost);
}

std::size_t Records::search_size(const HistoryFilters& filters) const {
  return cost_of(open_store()->search_extent(filters), kDetectionCost);
}

std::size_t Records::detection_size(int64_t id) const {
  return cost_of(open_store()->detection_extent(id), kDetectionCost);
}

std::size_t Records::latest_rows_size(int64_t limit) const {
  return cost_of(open_store()->history_extent(limit), kStoredDetectionCost);
}

std::size_t Records::chart_size(int64_t period_hours) const {
  return add_times(kChartRest, open_store()->hourly_extent(period_hours).rows, kHourCost.row);
}

std::size_t Records::watchlist_size() const { return cost_of(open_store()->watchlist_extent(), kWatchlistCost); }

std::size_t Records::alerts_size(int64_t limit) const {
  return cost_of(open_store()->alerts_extent(limit), kAlertCost);
}

// ---------------------------------------------------------------- export pages

std::vector<Json> HistoryPages::next() {
  if (remaining_ == 0 || done_) return {};
  const int64_t count = next_size();
  std::vector<Json> page = db_->get_history_page(after_, count);
  if (static_cast<int64_t>(page.size()) < count) done_ = true;  // the history ends here
  if (page.empty()) return page;
  if (remaining_ > 0) remaining_ -= static_cast<int64_t>(page.size());
  after_ = store::ANPRDatabase::history_position(page.back());
  _enrich_watchlist_data(page, matcher_);
  return page;
}

// ---------------------------------------------------------------- history

std::shared_ptr<const store::ANPRDatabase> Records::open_store() const {
  std::shared_ptr<const store::ANPRDatabase> db = db_.load();
  if (!db) throw StoreNotOpen();
  return db;
}

std::shared_ptr<store::ANPRDatabase> Records::writable_store() {
  std::shared_ptr<store::ANPRDatabase> db = db_.load();
  if (!db) throw StoreNotOpen();
  return db;
}

std::vector<Json> Records::history_rows(std::vector<Json> rows, const store::ANPRDatabase& db) const {
  const std::optional<ResultsFolders> folders = results_.get();
  for (Json& row : rows) _enrich_image_urls(row, folders);
  if (!rows.empty()) _enrich_watchlist_data(rows, *db.current_watchlist());
  return rows;
}

Json Records::statistics() const { return open_store()->get_statistics(); }

ChartFigures Records::chart(int64_t period_hours) const {
  const auto db = open_store();
  ChartFigures figures;
  figures.hourly = db->get_hourly_stats(period_hours);
  figures.top_plates = db->get_top_plates(5);
  const Json totals = db->get_statistics();
  const int64_t total = totals["total_detections"].get<int64_t>();
  const int64_t successful = totals["successful_detections"].get<int64_t>();
  if (total > 0)
    figures.success_rate =
        round_half_even(static_cast<double>(successful) / static_cast<double>(total) * 100, 1);
  return figures;
}

std::vector<Json> Records::history_page(int64_t limit, int64_t offset) const {
  const auto db = open_store();
  return history_rows(db->get_history(limit, offset), *db);
}

std::vector<Json> Records::search(const HistoryFilters& filters) const {
  const auto db = open_store();
  return history_rows(db->search_plates(filters), *db);
}

std::optional<Json> Records::detection(int64_t id) const {
  const auto db = open_store();
  std::optional<Json> row = db->get_detection(id);
  if (!row) return std::nullopt;
  std::vector<Json> rows;
  rows.push_back(std::move(*row));
  return std::move(history_rows(std::move(rows), *db).front());
}

std::vector<Json> Records::latest_rows(int64_t limit) const { return open_store()->get_history(limit); }

HistoryPages Records::export_pages(int64_t limit) const {
  auto db = open_store();
  store::WatchlistMatcher matcher = db->watchlist_matcher();
  return HistoryPages(std::move(db), std::move(matcher), limit <= 0 ? -1 : limit);
}

bool Records::read_export_page(std::function<void()> job) const {
  std::call_once(export_readers_once_,
                 [this] { export_readers_ = std::make_unique<RecognitionPool>(2, idle_release_); });
  return export_readers_->try_enqueue(std::move(job));
}

bool Records::delete_detection(int64_t id) { return writable_store()->delete_detection(id); }

int64_t Records::delete_detections(const std::vector<int64_t>& ids) { return writable_store()->delete_detections(ids); }

// ---------------------------------------------------------------- watchlist

std::vector<Json> Records::watchlist() const { return open_store()->get_watchlist(); }

WatchlistAdded Records::add_to_watchlist(const std::string& plate, const std::string& label) {
  const auto db = writable_store();
  if (unicode_strip(plate).empty()) throw ValueError("Plate text is required");
  // The most entries the watchlist may hold, as the settings say now.
  const int64_t id = db->add_watchlist(plate, label, config_.settings()->storage.max_watchlist);
  add_log(log_, "Watchlist: added '" + client_text(plate) + "' [" + client_text(label) + "]", "info");
  return WatchlistAdded{.id = id, .plate = unicode_strip(unicode_upper(plate)), .label = label};
}

bool Records::remove_from_watchlist(int64_t id) {
  if (!writable_store()->remove_watchlist(id)) return false;
  add_log(log_, "Watchlist: removed entry #" + std::to_string(id), "info");
  return true;
}

// ---------------------------------------------------------------- alerts

std::vector<Json> Records::alerts(int64_t limit) const {
  const auto db = open_store();
  std::vector<Json> alerts = db->get_alerts(limit);
  for (Json& alert : alerts) join_vehicle(alert, *db);
  return alerts;
}

int64_t Records::unread_alerts() const { return open_store()->get_alert_count(true); }

int64_t Records::mark_alerts_read() { return writable_store()->mark_alerts_read(); }

// ---------------------------------------------------------------- the free-space floor

bool Records::room_for_pictures() {
  const int64_t floor = min_free_disk_mb_.load(std::memory_order_relaxed);
  std::optional<std::filesystem::path> folder;
  std::optional<uint64_t> free;
  if (floor > 0 && (folder = results_dir())) free = free_bytes(*folder);
  const bool room = !free || *free >= static_cast<uint64_t>(floor) * kMiB;
  if (images_saved_.load(std::memory_order_relaxed) == room) return room;
  std::lock_guard lock(saving_change_);
  if (images_saved_.load(std::memory_order_relaxed) == room) return room;  // another thread logged it
  images_saved_.store(room, std::memory_order_relaxed);
  if (room)
    add_log(log_, "Disk space back above the floor: pictures of new detections are saved again", "info");
  else
    add_log(log_,
            "Low disk space: " + std::to_string(*free / kMiB) + " MB free on the disk of the results folder " +
                folder->string() + " (floor " + std::to_string(floor) +
                " MB, storage.min_free_disk_mb); pictures of new detections are not saved until space is freed",
            "warning");
  return room;
}

std::optional<std::filesystem::path> Records::results_dir() const {
  const std::optional<ResultsFolders> folders = results_.get();
  if (!folders) return std::nullopt;
  return folders->folder;
}

void Records::set_results_dir(std::optional<std::filesystem::path> dir) {
  if (!dir) return results_.set(std::nullopt);
  results_.set(ResultsFolders{.folder = std::move(*dir)});
}

void Records::set_results(ResultsFolders folders) { results_.set(std::move(folders)); }

std::optional<std::filesystem::path> Records::images_of(int64_t id) const {
  const std::optional<ResultsFolders> folders = results_.get();
  if (!folders) return std::nullopt;
  return folders->images_of(id);
}

}  // namespace zantrel::server
