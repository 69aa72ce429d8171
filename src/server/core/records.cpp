#include "server/core/records.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "common/json_cost.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "common/unicode.h"
#include "server/core/history_rows.h"
#include "server/store/anpr_database.h"

namespace zantrel::server {

bool store_busy(const std::exception& e) noexcept {
  const auto* failure = dynamic_cast<const store::DatabaseError*>(&e);
  return failure && failure->busy();
}
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The bytes an unprivileged writer may still put on the disk holding
// `folder`, or none when it cannot be measured.
std::optional<uint64_t> free_bytes(const std::filesystem::path& folder) {
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) != 0) return std::nullopt;
  return static_cast<uint64_t>(disk.f_bavail) * static_cast<uint64_t>(disk.f_frsize);
}

// A stored JSON column as a value of its own: null when its text does not
// decode.
Json decoded(const Json& value) {
  Json holder;
  const Json* v = stored_value(value, holder);
  return v ? *v : Json(nullptr);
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
// A detection with its image addresses (the crops': one per plate), its
// watchlist marks apart (they are told on their own, WatchlistMarks); as
// stored (MCP's get_history), without addresses.
constexpr RowCost kDetectionCost{3200, 240, 8};
constexpr RowCost kStoredDetectionCost{1800, 120, 8};
constexpr RowCost kWatchlistCost{900, 0, 4};
// A watchlist mark of an export's row ({"plate", "label"}, MatchExtent): its
// values (a list's element, an object of two members, each text beyond 15
// bytes a block of its own) and twice its indented text (a line for each
// brace and member at the depth of a row's marks), its texts as written.
// (The history's answers write their marks straight into their text, and
// are told its exact bytes: WatchlistMarks::text_bytes.)
constexpr RowCost kMarkCost{400, 0, 4};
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

// What watchlist marks made as values will take.
std::size_t marks_cost(const WatchlistMarks& marks) {
  const store::MatchExtent& extent = marks.extent();
  return add_times(add_times(0, extent.matches, kMarkCost.row), extent.bytes, kMarkCost.byte);
}

// The rows of a history page as the store gives them, at the limits the
// page is held to.
store::StoredRows page_read(const store::ANPRDatabase& db, int64_t limit, int64_t offset) {
  return db.stored_history(RecordLimits::history.held(limit), std::max<int64_t>(0, offset));
}

// A search's filters at the limits it is held to.
HistoryFilters held_filters(HistoryFilters filters) {
  filters.limit = RecordLimits::history.held(filters.limit);
  filters.offset = std::max<int64_t>(0, filters.offset);
  return filters;
}

// The watchlist's matches of a picture's plates, as hits without their
// alert ids (the store gives those when it stores their alerts), matched
// against the watchlist held in memory. A hit's confidence is that of the
// first plate of its text.
std::vector<WatchlistHit> watchlist_hits(const store::ANPRDatabase& db, const RecognisedPicture& picture) {
  std::vector<WatchlistHit> hits;
  const std::vector<std::string>& plates = picture.plates;
  if (plates.empty()) return hits;
  for (auto& match : db.check_watchlist(plates)) {
    const auto first =
        static_cast<std::size_t>(std::find(plates.begin(), plates.end(), match.detected_plate) - plates.begin());
    WatchlistHit hit;
    hit.confidence = first < picture.confidences.size() ? picture.confidences[first] : Json(0);
    hit.plate = std::move(match.detected_plate);
    hit.watchlist_plate = std::move(match.watchlist_plate);
    hit.label = std::move(match.label);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace

// ---------------------------------------------------------------- what answers take

std::size_t Records::agent_history_size(int64_t limit) const {
  constexpr PageBounds bounds = RecordLimits::agent_history;
  return cost_of(open_store()->history_extent(bounds.within(limit) ? limit : bounds.most), kStoredDetectionCost);
}

std::size_t Records::chart_size(int64_t period_hours) const {
  return add_times(kChartRest, open_store()->hourly_extent(period_hours).rows, kHourCost.row);
}

// With what the escapes of its texts add (a label of control characters is
// written six bytes for each).
std::size_t Records::watchlist_size() const {
  const auto db = open_store();
  store::ReadExtent extent = db->watchlist_extent();
  extent.bytes += db->current_watchlist()->escapes();
  return cost_of(extent, kWatchlistCost);
}

std::size_t Records::alerts_size(int64_t limit) const {
  return cost_of(open_store()->alerts_extent(RecordLimits::alerts.held(limit)), kAlertCost);
}

// ---------------------------------------------------------------- export pages

std::vector<Json> HistoryPages::next(const std::function<void(std::size_t)>& marks) {
  if (remaining_ == 0 || done_) return {};
  const int64_t count = next_size();
  std::vector<Json> page = db_->get_history_page(after_, count);
  if (static_cast<int64_t>(page.size()) < count) done_ = true;  // the history ends here
  if (page.empty()) return page;
  if (remaining_ > 0) remaining_ -= static_cast<int64_t>(page.size());
  after_ = store::ANPRDatabase::history_position(page.back());
  // The export names one label per plate: each plate text carries its first
  // mark only, however many entries it matches.
  const WatchlistMarks found(page, matcher_, MarksOf::first_of_each_plate);
  if (marks) marks(marks_cost(found));
  found.add_to(page);
  return page;
}

HistoryExport::Page HistoryExport::read(const std::function<void(std::size_t)>& marks) {
  Page page;
  try {
    const std::vector<Json> rows = pages_.next(marks);
    page.last = rows.empty() || pages_.finished();
    write_(rows, page.last, page.text);
    std::size_t values = rows.capacity() * sizeof(Json);
    for (const Json& row : rows) values += json_footprint(row) - sizeof(Json);
    page.took = values + page.text.size();
  } catch (...) {
    page.failure = std::current_exception();
  }
  return page;
}

void HistoryExport::hand_over(Page page) {
  std::lock_guard lock(mutex_);
  ready_ = std::move(page.text);
  took_ = page.took;
  has_ready_ = true;
  last_ = page.last;
  failure_ = page.failure;
}

std::size_t HistoryExport::read_first(const std::function<void(std::size_t)>& marks) {
  Page page = read(marks);
  if (page.failure) std::rethrow_exception(page.failure);
  const std::size_t bytes = page.text.size();
  hand_over(std::move(page));
  return bytes;
}

int64_t HistoryExport::next_size() const { return pages_.next_size(); }

std::size_t HistoryExport::next_room() const {
  std::lock_guard lock(mutex_);
  return took_;
}

HistoryExport::Taken HistoryExport::take(std::string& out) {
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
  if (!has_ready_) return Taken::none;
  out.swap(ready_);
  ready_.clear();
  has_ready_ = false;
  return last_ ? Taken::last : Taken::more;
}

void HistoryExport::read_next(std::function<void(std::size_t)> made, std::function<void()> ready) {
  auto read_page = [self = shared_from_this(), made, ready] {
    Page page = self->read();
    made(page.text.size());  // counted before it can be taken
    self->hand_over(std::move(page));
    ready();
  };
  // The readers tell `work_` what the page took there.
  const bool queued = readers_ && readers_->post(client_, std::move(read_page), work_);
  if (queued) return;
  {
    std::lock_guard lock(mutex_);
    failure_ = std::make_exception_ptr(RuntimeError("the export's page readers have stopped"));
  }
  ready();
}

// ---------------------------------------------------------------- start-up

void Records::open_store(const std::filesystem::path& path) {
  const Change change{*this};
  // A row with cells of a kind the server never writes (another program's,
  // or a damaged file's) is answered all the same; the log names it, at the
  // pace of lines clients can cause, as every read of it reports it.
  ServerLog* log = &log_;
  db_.store(std::make_shared<store::ANPRDatabase>(path, [log](const store::OddCells& odd) {
    constexpr std::string_view kind = "History: ";
    add_client_log(*log, kind,
                   std::string(kind) + "detection #" + std::to_string(odd.detection_id) +
                       " has cells of an odd kind (a BLOB, or text that is not UTF-8) in " +
                       client_text(join(odd.columns, ", ")) +
                       "; answered as their text where it is a value of the column, else as empty",
                   "warning");
  }));
}

ResultsFolders Records::choose_results_folders(const std::filesystem::path& path) {
  const Change change{*this};
  const auto db = writable_store();
  StoreFolderRecord record;
  record.in_memory = db->in_memory();
  if (!record.in_memory) {
    record.folder = db->store_setting(kResultsFolderKey);
    record.earlier = db->store_setting(kEarlierResultsFolderKey);
    record.earlier_up_to = db->store_setting(kEarlierResultsUpToKey);
    if (!record.folder) record.last_detection_id = db->last_detection_id();
  }
  std::vector<std::pair<std::string, std::string>> to_record;
  ResultsFolders folders = server::choose_results_folders(record, path, to_record);
  if (!to_record.empty()) db->set_store_settings(to_record);
  return folders;
}

void Records::set_results(ResultsFolders folders) {
  const Change change{*this};
  results_.set(std::move(folders));
}

std::optional<std::filesystem::path> Records::results_dir() const {
  const std::optional<ResultsFolders> folders = results_.get();
  if (!folders) return std::nullopt;
  return folders->folder;
}

void Records::start_export_readers(std::chrono::milliseconds idle_release) {
  if (!export_readers_) export_readers_ = std::make_unique<ExportReaders>(2, idle_release);
}

std::optional<std::filesystem::path> Records::saved_image(std::string_view name) const {
  const std::optional<ResultsFolders> folders = results_.get();
  if (!folders) throw NoImageStorage();
  // A detection's files are named "<id>_...": its id says which images
  // folder holds them.
  const std::string text(name);
  return server::saved_image(folders->images_of(std::strtoll(text.c_str(), nullptr, 10)), name);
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

Records::ListText Records::history_text(std::vector<Json> rows, const store::WatchlistMatcher& matcher,
                                        AnswerForm form, bool alone, const Charge& charge) const {
  // Matched once: counted before any mark is made, then written.
  const WatchlistMarks marks(rows, matcher);
  if (charge) {
    charge(marks.text_bytes(rows, form, alone), AnswerPart::marks);
    charge(marks.kept_bytes(), AnswerPart::text);
  }
  const std::optional<ResultsFolders> folders = results_.get();
  for (Json& row : rows) _enrich_image_urls(row, folders);
  ListText answer;
  answer.rows = rows.size();
  answer.text = marks.answer_text(rows, form, alone, [&charge](std::size_t copied) {
    if (charge) charge(copied, AnswerPart::text);
  });
  return answer;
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

// The watchlist is taken once for a read: its marks are counted and made
// against the same entries.
Records::ListText Records::history_page(int64_t limit, int64_t offset, AnswerForm form, const Charge& charge) const {
  const auto db = open_store();
  const auto matcher = db->current_watchlist();
  store::StoredRows read = page_read(*db, limit, offset);
  if (charge) charge(cost_of(read.extent, kDetectionCost), AnswerPart::rows);
  return history_text(db->decode_detections(std::move(read.rows)), *matcher, form, false, charge);
}

Records::ListText Records::search(HistoryFilters filters, AnswerForm form, const Charge& charge) const {
  filters = held_filters(std::move(filters));
  const auto db = open_store();
  const auto matcher = db->current_watchlist();
  store::StoredRows read = db->stored_search(filters);
  if (charge) charge(cost_of(read.extent, kDetectionCost), AnswerPart::rows);
  return history_text(db->found_detections(std::move(read.rows), filters), *matcher, form, false, charge);
}

std::optional<std::string> Records::detection(int64_t id, AnswerForm form, const Charge& charge) const {
  const auto db = open_store();
  const auto matcher = db->current_watchlist();
  // The row's figure is the store's count of it, before it is read.
  if (charge) charge(cost_of(db->detection_extent(id), kDetectionCost), AnswerPart::rows);
  std::optional<Json> row = db->get_detection(id);
  if (!row) return std::nullopt;
  std::vector<Json> rows;
  rows.push_back(std::move(*row));
  return std::move(history_text(std::move(rows), *matcher, form, true, charge).text);
}

AgentHistory Records::agent_history(int64_t limit) const {
  constexpr PageBounds bounds = RecordLimits::agent_history;
  AgentHistory answer;
  answer.held = !bounds.within(limit);
  answer.rows = open_store()->get_history(answer.held ? bounds.most : limit);
  return answer;
}

std::shared_ptr<HistoryExport> Records::export_history(int64_t limit, HistoryExport::Write write,
                                                       HistoryExport::Work work, const std::string& client) const {
  auto db = open_store();
  store::WatchlistMatcher matcher = db->watchlist_matcher();
  HistoryPages pages(db, std::move(matcher), limit <= 0 ? -1 : limit);
  const std::size_t first_size = cost_of(db->history_extent(pages.next_size()), kDetectionCost);
  return std::shared_ptr<HistoryExport>(
      new HistoryExport(std::move(pages), std::move(write), std::move(work), export_readers_.get(), client, first_size));
}

bool Records::delete_detection(int64_t id) {
  const Change change{*this};
  return writable_store()->delete_detection(id);
}

int64_t Records::delete_detections(const std::vector<int64_t>& ids, const std::function<bool()>& keep_going) {
  const Change change{*this};
  return writable_store()->delete_detections(ids, keep_going);
}

// ---------------------------------------------------------------- a picture's write

StoredPicture Records::store_picture(const RecognisedPicture& picture, DetectionImageFiles& files) {
  const Change change{*this};
  const auto db = writable_store();
  StoredPicture stored;
  stored.hits = watchlist_hits(*db, picture);
  store::NewDetection row{.plates = picture.plates,
                          .confidences = picture.confidences,
                          .bboxes = picture.boxes,
                          .processing_time = picture.processing_sec,
                          .detector_time = picture.detector_sec,
                          .ocr_time = picture.ocr_sec,
                          .success = !picture.plates.empty(),
                          .detection_confidences = picture.detection_confidences,
                          .mmc_data = picture.mmc_data};
  for (const WatchlistHit& hit : stored.hits)
    row.alerts.push_back(
        {hit.plate, hit.label, hit.confidence.is_number() ? hit.confidence.get<double>() : 0.0});
  // The files were written first, under temporary names, and are given the
  // row's names inside the row's own transaction: a row never names files
  // that are not there, and the row's names hold its own files only (what a
  // detection that took the same id and its process killed before the
  // commit left there is cleared first). A transaction that fails takes
  // the names back: the files go, and nothing of the detection is left.
  const store::StoredDetection written = db->store_detection(
      row,
      [&](int64_t id) -> std::optional<store::ImageNames> {
        stored.image_paths = files.place(id);
        if (stored.image_paths.empty()) return std::nullopt;
        return store::ImageNames{stored.image_paths.full.value_or(""), stored.image_paths.thumbnail.value_or("")};
      },
      [&files] { files.unplace(); });
  stored.id = written.id;
  for (std::size_t i = 0; i < stored.hits.size() && i < written.alert_ids.size(); ++i)
    stored.hits[i].alert_id = written.alert_ids[i];
  return stored;
}

// ---------------------------------------------------------------- watchlist

std::vector<Json> Records::watchlist() const { return open_store()->get_watchlist(); }

WatchlistAdded Records::add_to_watchlist(const std::string& plate, const std::string& label) {
  const Change change{*this};
  const auto db = writable_store();
  if (unicode_strip(plate).empty()) throw ValueError("Plate text is required");
  // The most entries the watchlist may hold, as the settings say now.
  const int64_t id = db->add_watchlist(plate, label, config_.settings()->storage.max_watchlist);
  add_log(log_, "Watchlist: added '" + client_text(plate) + "' [" + client_text(label) + "]", "info");
  return WatchlistAdded{.id = id, .plate = unicode_strip(unicode_upper(plate)), .label = label};
}

bool Records::remove_from_watchlist(int64_t id) {
  const Change change{*this};
  if (!writable_store()->remove_watchlist(id)) return false;
  add_log(log_, "Watchlist: removed entry #" + std::to_string(id), "info");
  return true;
}

// ---------------------------------------------------------------- alerts

std::vector<Json> Records::alerts(int64_t limit) const {
  const auto db = open_store();
  std::vector<Json> alerts = db->get_alerts(RecordLimits::alerts.held(limit));
  for (Json& alert : alerts) join_vehicle(alert, *db);
  return alerts;
}

int64_t Records::unread_alerts() const { return open_store()->get_alert_count(true); }

int64_t Records::mark_alerts_read(const std::function<bool()>& keep_going) {
  const Change change{*this};
  return writable_store()->mark_alerts_read(keep_going);
}

// ---------------------------------------------------------------- shared answers

Records::Version Records::version() const {
  Version v{.changes = changes_.load(std::memory_order_acquire)};
  if (const std::shared_ptr<const store::ANPRDatabase> db = db_.load()) {
    try {
      v.file = db->data_version();
    } catch (const std::exception&) {
    }
  }
  return v;
}

std::shared_ptr<const SharedText> Records::shared_answer(const std::string& key,
                                                         const std::function<std::string()>& make,
                                                         std::optional<std::chrono::milliseconds> longest) const {
  using Clock = std::chrono::steady_clock;
  SharedAnswers& shared = *shared_;
  // Texts let go here are freed once the lock is released (their charges
  // go back to the server's budget).
  std::vector<std::shared_ptr<const SharedText>> gone;
  std::unique_lock lock(shared.mutex, std::defer_lock);
  Version now;
  while (true) {
    now = version();
    lock.lock();
    const auto it = shared.entries.find(key);
    if (it == shared.entries.end()) break;
    SharedAnswer& entry = it->second;
    if (entry.version == now && !entry.text) {
      shared.made.wait(lock);  // being made for the records as they are
      lock.unlock();
      continue;
    }
    if (entry.text && entry.version == now && now.file && !entry.text->withdrawn() &&
        (!longest || Clock::now() - entry.made_at <= *longest)) {
      entry.asked = ++shared.count;
      return entry.text;
    }
    break;  // made (or being made) before a change, withdrawn, or too old: made anew
  }
  const uint64_t maker = ++shared.count;
  if (auto it = shared.entries.find(key); it != shared.entries.end()) gone.push_back(std::move(it->second.text));
  shared.entries[key] = SharedAnswer{.maker = maker, .version = now, .asked = maker};
  lock.unlock();

  std::shared_ptr<const SharedText> text;
  try {
    // A text withdrawn leaves at once: its memory goes with its last reader.
    text = std::make_shared<const SharedText>(make(), [weak = std::weak_ptr(shared_), key, maker] {
      const auto answers = weak.lock();
      if (!answers) return;
      std::shared_ptr<const SharedText> withdrawn;  // let go once the lock is
      std::lock_guard withdrawing(answers->mutex);
      const auto it = answers->entries.find(key);
      if (it != answers->entries.end() && it->second.maker == maker) {
        withdrawn = std::move(it->second.text);
        answers->entries.erase(it);
      }
    });
  } catch (...) {
    lock.lock();
    const auto it = shared.entries.find(key);
    if (it != shared.entries.end() && it->second.maker == maker) shared.entries.erase(it);
    shared.made.notify_all();
    throw;
  }
  lock.lock();
  const auto it = shared.entries.find(key);
  // Another making took the key meanwhile (the records changed): this text
  // is its caller's only.
  if (it != shared.entries.end() && it->second.maker == maker) {
    it->second.text = text;
    it->second.made_at = Clock::now();
    // What was made before a change goes, and the least recently asked for
    // beyond the few kept.
    for (auto e = shared.entries.begin(); e != shared.entries.end();) {
      if (e->second.text && e->second.version != now) {
        gone.push_back(std::move(e->second.text));
        e = shared.entries.erase(e);
      } else {
        ++e;
      }
    }
    while (shared.entries.size() > kSharedAnswers) {
      auto oldest = shared.entries.end();
      for (auto e = shared.entries.begin(); e != shared.entries.end(); ++e)
        if (e->second.text && e->first != key && (oldest == shared.entries.end() || e->second.asked < oldest->second.asked))
          oldest = e;
      if (oldest == shared.entries.end()) break;
      gone.push_back(std::move(oldest->second.text));
      shared.entries.erase(oldest);
    }
  }
  shared.made.notify_all();
  lock.unlock();
  gone.clear();
  return text;
}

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

}  // namespace zantrel::server
