#pragma once
// The server's records: the detection store (history, watchlist, alerts),
// which nothing else reaches, and the results folder whose "images" hold
// each detection's files (and, for a store an earlier release used, the
// folder it saved them in), with the free-space floor of that folder's
// disk, and the few threads that read history export pages.
//
// Its functions are the records' rules, the same for every caller: the REST
// routes (records_routes.cpp, dashboard_routes.cpp, history_export.cpp), the
// MCP tools (get_history) and the recognition service (a recognised
// picture's write) call them and only shape what they answer. Rows come
// back as the store gives them (JSON objects in column order); the
// history's answers (a page, a search, a detection) come back as their
// JSON text, each row with the addresses of its images and the watchlist
// entries its plates match, the marks written straight into the text
// (history_rows.h); the bounds of what each caller may ask for at once are
// in one table (RecordLimits).
//
//   Records records(config, log);
//   records.open_store(path);                                    // start-up
//   records.set_results(records.choose_results_folders(path));
//   Records::ListText page = records.history_page(100, 0, AnswerForm::indented);
//   WatchlistAdded added = records.add_to_watchlist("AB 12", "stolen");
//
// What a const Records gives leaves what the records hold as it is:
// reading the history, the watchlist, the alerts and the folders, and an
// export's pages. Changing anything (a detection's write, a deletion, the
// watchlist, marking alerts read, opening the store, the folders) takes a
// non-const one, and no handle on the store leaves the records. What a
// const Records does change is its own working, never what it holds: the
// shared answers it keeps (shared_answer makes and keeps their texts, and
// a text it handed out takes itself out of that keeping when it is
// withdrawn: SharedText::withdraw, a const call, reaches the records
// through it) and the export readers' turns (an export's pages).
//
// Every function that reads or changes the store throws StoreNotOpen while
// none is open (before start-up opens it, or when opening it failed), and
// passes on the store's own failures (store::DatabaseError; busy() when
// another program held the file past the store's wait, which the routes
// answer with kStoreBusyText as a busy server).
//
// Concurrency: every function may be called from any thread. A call takes
// the store once and keeps using what it took.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/json_append.h"
#include "common/shared_text.h"
#include "server/core/detection_images.h"
#include "server/core/export_readers.h"
#include "server/core/results_folder.h"
#include "server/core/server_log.h"
#include "server/core/shared_slot.h"
#include "server/store/store_values.h"
#include "settings/defaults.h"
#include "settings/live_settings.h"

namespace zantrel::store {
class ANPRDatabase;  // the store itself: only the records' sources see it
}

namespace zantrel::server {

// A records function found no store open. what() is "Database not
// initialized".
class StoreNotOpen : public RuntimeError {
 public:
  StoreNotOpen() : RuntimeError("Database not initialized") {}
};

// What a request is told when the store was busy (store::DatabaseError::
// busy(): another program held its file past the store's 5 s wait), with
// 503 and Retry-After; a change of many rows keeps the steps it made
// before (kStoreBusyChangeText).
inline constexpr const char* kStoreBusyText =
    "The history store is busy: another program holds its file (a backup or a sqlite3 shell, say), so nothing "
    "was stored or changed. Send the request again after Retry-After seconds.";
inline constexpr const char* kStoreBusyChangeText =
    "The history store is busy: another program holds its file (a backup or a sqlite3 shell, say), so the change "
    "stopped where it was (what it had made so far stays made). Send the request again after Retry-After seconds to "
    "finish it.";

// Whether `e` is the store's failure to get its file from another program
// in time (store::DatabaseError::busy()).
bool store_busy(const std::exception& e) noexcept;

// A saved image was asked for while no results folder is set (before
// start-up). what() is "Image storage not configured".
class NoImageStorage : public RuntimeError {
 public:
  NoImageStorage() : RuntimeError("Image storage not configured") {}
};

// How many records a caller may ask for at once (a page's fewest and most,
// and what it gets when it asks for no number), as each one's contract
// says. The REST pages hold a limit outside their bounds to the nearer one;
// MCP's get_history answers its most for a limit outside its bounds, saying
// so.
struct PageBounds {
  int64_t fallback;
  int64_t least;
  int64_t most;

  constexpr int64_t held(int64_t asked) const { return std::clamp(asked, least, most); }
  constexpr bool within(int64_t asked) const { return asked >= least && asked <= most; }
};

struct RecordLimits {
  // GET /api/history and /api/history/search.
  static constexpr PageBounds history{100, 1, 1000};
  // GET /api/alerts.
  static constexpr PageBounds alerts{50, 1, 500};
  // MCP get_history.
  static constexpr PageBounds agent_history{20, 0, 1000};
  // GET /api/history/export/{fmt}: this many detections, or all of them
  // for 0 (the default) or less.
  static constexpr int64_t export_fallback = 0;
  // GET /api/stats/chart: the hours it covers when none are asked for.
  static constexpr int64_t chart_hours = 24;
  // A watchlist entry's longest plate and label, in characters.
  static constexpr std::size_t watchlist_plate_chars = 64;
  static constexpr std::size_t watchlist_label_chars = 200;
  // A list of at least this many records is large: its freed heap goes
  // back to the system soon after it has been made (heap::return_freed_soon,
  // common/process_heap.h).
  static constexpr std::size_t large_answer_rows = 100;
};

// The filters of a history search: a part of a plate text, dates, a least
// confidence, vehicle attributes, limit and offset (store::SearchFilters;
// the limit held to RecordLimits::history, a negative offset taken as 0).
using HistoryFilters = store::SearchFilters;
// A watchlist add found the watchlist holding its most entries; its
// max_entries() says how many.
using WatchlistFull = store::WatchlistFull;

// An entry the watchlist took: its id, its plate as stored (upper case,
// stripped) and its label.
struct WatchlistAdded {
  int64_t id = 0;
  std::string plate;
  std::string label;
};

// The figures of the statistics chart: detections per hour of the period
// asked for, the five plates read most often, and the share of detections
// that found a plate (percent, 1 decimal, half to even; none without
// detections).
struct ChartFigures {
  std::vector<Json> hourly;
  std::vector<Json> top_plates;
  std::optional<double> success_rate;
};

// MCP get_history's rows: the newest detections as stored, and whether the
// limit asked for was outside RecordLimits::agent_history (then its most
// were read).
struct AgentHistory {
  std::vector<Json> rows;
  bool held = false;
};

// A recognised picture as the records store it (made by the recognition
// service from the pipeline's answer): its plates' texts, recogniser
// confidences, boxes and detector scores, in plate order, its durations in
// seconds, and its vehicle-attribute data ({"meta": {...}, "per_plate":
// [...]}; none when the answer held none).
struct RecognisedPicture {
  std::vector<std::string> plates;
  Json confidences = Json::array();
  Json boxes = Json::array();
  Json detection_confidences = Json::array();
  double processing_sec = 0;
  double detector_sec = 0;
  double ocr_sec = 0;
  std::optional<Json> mmc_data;
};

// What a picture's write gave: the detection's id, the names its files took
// (empty when none were written), and one hit per watchlist match of its
// plates, each with the id of the alert stored for it, in match order.
struct StoredPicture {
  int64_t id = 0;
  SavedImagePaths image_paths;
  std::vector<WatchlistHit> hits;
};

// The history as the export reads it: the newest detections, a page at a
// time (never one long read, which would hold the file's read lock and keep
// recognitions from storing theirs), each row with the first watchlist
// mark of each of its plate texts, the one its export records name
// (watchlist_alerts, MarksOf::first_of_each_plate; the watchlist read once,
// when the pages were made). One reader at a time; HistoryExport's.
class HistoryPages {
 public:
  // Detections per page: each page is one short read of the file.
  static constexpr int64_t kPageRows = 500;

  // The next page (newest first); empty when nothing is left. `marks`,
  // when given, is told what the page's watchlist marks will take once its
  // rows are read and before the marks are made (Records' sizes); what it
  // throws passes.
  std::vector<Json> next(const std::function<void(std::size_t)>& marks = nullptr);
  // True when next() would give nothing (known without reading).
  bool finished() const { return remaining_ == 0 || done_; }
  // The most rows the next page holds.
  int64_t next_size() const { return remaining_ < 0 ? kPageRows : std::min(kPageRows, remaining_); }

 private:
  friend class Records;
  HistoryPages(std::shared_ptr<const store::ANPRDatabase> db, store::WatchlistMatcher matcher, int64_t limit)
      : db_(std::move(db)), matcher_(std::move(matcher)), remaining_(limit) {}

  std::shared_ptr<const store::ANPRDatabase> db_;
  store::WatchlistMatcher matcher_;
  int64_t remaining_;  // negative: every detection
  std::optional<store::HistoryPosition> after_;
  bool done_ = false;
};

// An export of the history on its way to a client: its pages read one at a
// time, the first on the caller's thread and each one after it ahead of the
// client, off the server's event loop, on the records' export readers (as a
// page of its client's: export_readers.h), and written into text there by
// the caller's `write` (its form: CSV, JSON).
// Made by Records::export_history; shared by the side that sends the text
// and the page being read, so either may end first. Thread-safe; one read
// at a time (the next is asked for once the last is taken).
class HistoryExport : public std::enable_shared_from_this<HistoryExport> {
 public:
  // Writes a page's rows as text onto `out`; `last`: nothing comes after
  // them (the text then ends the answer).
  using Write = std::function<void(const std::vector<Json>& rows, bool last, std::string& out)>;
  // Told, on the export reader, the processor time that reading and
  // writing a page after the first took there (work done for the
  // export's client away from its request).
  using Work = std::function<void(std::chrono::nanoseconds)>;

  // Reads and writes the first page on this thread (StoreNotOpen and the
  // store's errors reach the caller); the size of its text. `marks`, when
  // given, is told what the page's watchlist marks will take, once its rows
  // are read and before the marks are made (first_size does not count
  // them); what it throws passes, and nothing more is made of the page.
  std::size_t read_first(const std::function<void(std::size_t)>& marks = nullptr);
  // The rows the next page may hold, at most.
  int64_t next_size() const;
  // What the first page may take while it is made (its rows as values and
  // its text), told from the store's figures before it is read.
  std::size_t first_size() const { return first_size_; }
  // What the next page may take: as much as the page read last took.
  std::size_t next_room() const;

  enum class Taken { none, more, last };
  // The text of the page read last, when it is ready, swapped into `out`:
  // more (pages follow) or last; none while it is being read. Throws what
  // its reading threw (the export ends unfinished).
  Taken take(std::string& out);
  // Reads the next page on an export reader, in its client's turn: `made`
  // gets the size of its text before it can be taken, and `ready` runs
  // once it can. When no reader takes it (they have stopped) the export
  // ends unfinished, and `ready` runs at once.
  void read_next(std::function<void(std::size_t)> made, std::function<void()> ready);

 private:
  friend class Records;
  HistoryExport(HistoryPages pages, Write write, Work work, ExportReaders* readers, std::string client,
                std::size_t first_size)
      : pages_(std::move(pages)),
        write_(std::move(write)),
        work_(std::move(work)),
        readers_(readers),
        client_(std::move(client)),
        first_size_(first_size) {}
  // A page read and written into text (and what it took while it was made:
  // its rows as values and its text), or why it could not be.
  struct Page {
    std::string text;
    std::size_t took = 0;
    bool last = false;
    std::exception_ptr failure;
  };
  // Reads the next page (on a reader, or the caller's thread for the
  // first, with its marks' charge); hand_over keeps it for take().
  Page read(const std::function<void(std::size_t)>& marks = nullptr);
  void hand_over(Page page);

  HistoryPages pages_;  // touched by one read at a time
  Write write_;
  Work work_;
  ExportReaders* readers_;  // the records', which outlive the export
  const std::string client_;  // whose pages they are to the readers
  const std::size_t first_size_;
  mutable std::mutex mutex_;  // guards what follows: the page handed over
  std::string ready_;
  std::size_t took_ = 0;
  bool has_ready_ = false;
  bool last_ = false;
  std::exception_ptr failure_;
};

class Records {
 public:
  // The live settings give the watchlist's size limit (read at each add);
  // the log takes the watchlist's lines and the free-space floor's changes.
  // Both must outlive the records.
  Records(const settings::LiveSettings& config, ServerLog& log) : config_(config), log_(log) {}
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // ------------------------------------------------------------ start-up

  // Opens (creating or migrating) the detection store at `path`; a store
  // in memory for ":memory:" or "". The store's errors pass.
  void open_store(const std::filesystem::path& path);
  // Whether a store is open.
  bool store_open() const { return db_.has_value(); }
  // The results folders of the store opened from `path`, by the rule of
  // results_folder.h, recorded in the store; the caller makes the folders
  // and sets them (set_results).
  ResultsFolders choose_results_folders(const std::filesystem::path& path);
  // The results folders as start-up chose them (results_folder.h).
  void set_results(ResultsFolders folders);
  std::optional<ResultsFolders> results() const { return results_.get(); }
  // The results folder: saved images go to its "images"; none before start-up.
  std::optional<std::filesystem::path> results_dir() const;
  // The export readers (export_readers.h): two threads, which take the
  // next page from the client that has had least of them and let go of
  // their memory after `idle_release` without work; exports read no page
  // beyond their first before they start.
  void start_export_readers(std::chrono::milliseconds idle_release);

  // --------------------------------------------------------- saved images

  // The saved image of this name (a file name under /api/images/): its
  // file in the images folder of its detection (the id the name begins
  // with; ResultsFolders::images_of), or none when no image of that name is
  // there. NoImageStorage before start-up.
  std::optional<std::filesystem::path> saved_image(std::string_view name) const;

  // ------------------------------------------------------------- history

  // The store's statistics: total_detections, successful_detections,
  // failed_detections, total_plates_found, avg_processing_sec.
  Json statistics() const;
  // The statistics chart over the last `period_hours` hours.
  ChartFigures chart(int64_t period_hours) const;
  // What the answer of a history read will take, handed over in turn as
  // it is known, each before what it counts is made: its rows
  // (AnswerPart::rows: their values, image addresses and durations, their
  // own text), once the read's rows are in memory as the store gave them
  // and before anything is made of them; then their watchlist marks
  // (AnswerPart::marks: the bytes the marks' text adds to the answer,
  // exactly), once the rows are decoded and the marks counted, before any
  // is made; then what putting the answer together takes beside them
  // (AnswerPart::text, twice when the rows carry marks: the matches kept
  // for making them, and once the rows' own text is written, that text,
  // which is copied beside the marks into the answer). The caller takes
  // that room from the server's memory budget, and refuses the answer by
  // throwing (which the read passes on). A row's marks are bounded by its
  // plates times the watchlist's entries, not by the read: a page of a few
  // rows may carry more marks than any budget holds, and is refused on
  // them before they are made.
  enum class AnswerPart { rows, marks, text };
  using Charge = std::function<void(std::size_t bytes, AnswerPart part)>;
  // A list answer's JSON text, and the rows it lists.
  struct ListText {
    std::string text;
    std::size_t rows = 0;
  };
  // `limit` detections (held to RecordLimits::history) from `offset` (0
  // when negative), newest first, as a JSON list in `form`, each with the
  // addresses of its images and its watchlist_alerts as its last member
  // (history_rows.h; the watchlist read once for the page): byte for byte
  // the rows with their marks as values written whole, but the marks are
  // written straight into the text (WatchlistMarks::answer_text).
  ListText history_page(int64_t limit, int64_t offset, AnswerForm form, const Charge& charge = nullptr) const;
  // The detections the filters find, as history_page gives them.
  ListText search(HistoryFilters filters, AnswerForm form, const Charge& charge = nullptr) const;
  // Detection `id` as history_page gives a row, a JSON object alone; none
  // when there is no such detection (its row's part is told from the
  // store's count of it, before it is read).
  std::optional<std::string> detection(int64_t id, AnswerForm form, const Charge& charge = nullptr) const;
  // The newest detections as stored: the rows alone, without addresses or
  // watchlist marks (MCP get_history), `limit` of them, or
  // RecordLimits::agent_history's most when it is outside its bounds.
  AgentHistory agent_history(int64_t limit) const;
  // The newest `limit` detections (all when 0 or less) for an export, read
  // a page at a time and written by `write` (HistoryExport); the watchlist
  // is read here, once. `work`, when given, is told what each page read
  // on an export reader took there. The pages read there are `client`'s
  // (the key of its shares) in the readers' turns.
  std::shared_ptr<HistoryExport> export_history(int64_t limit, HistoryExport::Write write,
                                                HistoryExport::Work work = nullptr,
                                                const std::string& client = {}) const;

  // Deletes detection `id`; false when there is none.
  bool delete_detection(int64_t id);
  // Deletes the detections of `ids` (unknown ones are skipped); how many
  // were deleted. A change of many rows, made in steps that each hold the
  // store a short while (at most 250 ms, and a slice of the store's
  // kRowsPerSlice ids once a write waits); `keep_going`, asked before each
  // step, stops it (its client has gone).
  int64_t delete_detections(const std::vector<int64_t>& ids, const std::function<bool()>& keep_going = nullptr);

  // ------------------------------------------ what their answers will take

  // What an answer of a read may take in memory while it is made: its rows
  // as values, and their text as it grows and is handed to the connection
  // (indented, the larger form). Told from the store's count of the read
  // (store::ReadExtent: no more rows than it gives after its offset and
  // filters, the bytes they hold), before anything is read, so that the
  // room can be taken from the server's memory budget before the answer is
  // made. Near what is made, and not less for rows as the server stores
  // them. (A page of the history, a search and a detection tell theirs to
  // their Charge, from the read that makes the answer.) MCP's get_history
  // answers the rows as stored, without marks or addresses.
  std::size_t agent_history_size(int64_t limit) const;
  std::size_t chart_size(int64_t period_hours) const;
  std::size_t watchlist_size() const;
  std::size_t alerts_size(int64_t limit) const;

  // ---------------------------------------------------- a picture's write

  // Stores a recognised picture in one write: the row with its vehicle-
  // attribute data, the names of its files (written already under
  // temporary names: `files` gives them the row's names inside the row's
  // own transaction, so a row never names files that are not there), and
  // one unread alert per watchlist match of its plates (matched against the
  // watchlist held in memory; an alert's confidence is its plate's, the
  // first of the plates of that text), all committed together or not at
  // all.
  StoredPicture store_picture(const RecognisedPicture& picture, DetectionImageFiles& files);

  // ----------------------------------------------------------- watchlist

  // The entries: id, plate, label, note, created_at.
  std::vector<Json> watchlist() const;
  // Adds `plate` with `label`, within the settings' storage.max_watchlist
  // of the moment (a settings change applies to the next add), and logs
  // "Watchlist: added '<plate>' [<label>]" (client texts escaped and cut).
  // ValueError "Plate text is required" for a plate of blanks only, and
  // the store's ValueError for one of only blanks and hyphens (an entry
  // that would match every plate); WatchlistFull when it holds its most
  // entries. Nothing is added then.
  WatchlistAdded add_to_watchlist(const std::string& plate, const std::string& label);
  // Removes entry `id` and logs "Watchlist: removed entry #<id>"; false
  // (and no line) when there is none.
  bool remove_from_watchlist(int64_t id);

  // -------------------------------------------------------------- alerts

  // The newest `limit` alerts (held to RecordLimits::alerts), each joined
  // with the vehicle that carried its plate: mmc_color, mmc_make and
  // mmc_model added when its detection still exists and has a make for the
  // plate (the first plate equal to the alert's, else the first).
  std::vector<Json> alerts(int64_t limit) const;
  // The alerts not yet read.
  int64_t unread_alerts() const;
  // Marks every alert read; how many were unread (and changed by this
  // call: alerts stored while it runs are left to the next). In steps, as
  // delete_detections.
  int64_t mark_alerts_read(const std::function<bool()>& keep_going = nullptr);

  // ------------------------------------------------------ shared answers

  // An answer of a read made once and shared by its callers: every caller
  // that asks with the same `key` (the read and the answer's form) while
  // what the records hold is unchanged (nothing committed to the store's
  // file since it was made, by the records or any other connection, and no
  // new store or results folder) and, with `longest`, for at most that long
  // after it was made gets the text `make` made first; callers that come while it is being made wait for it, and when
  // making it fails (what `make` throws reaches its caller) the next of
  // them makes it. The records keep kSharedAnswers such texts, the least
  // recently asked for going first, and make again one that was withdrawn
  // (SharedText::withdrawn: its memory gave way on the server's budget).
  std::shared_ptr<const SharedText> shared_answer(const std::string& key, const std::function<std::string()>& make,
                                                  std::optional<std::chrono::milliseconds> longest = {}) const;
  static constexpr std::size_t kSharedAnswers = 8;

  // ------------------------------------------------- the free-space floor

  // The free-space floor of the disk holding the results folder, in MiB
  // (storage.min_free_disk_mb; 0: none), for the checks from now on.
  void set_min_free_disk_mb(int64_t mb) { min_free_disk_mb_.store(mb, std::memory_order_relaxed); }
  // Whether the pictures of a new detection are to be saved, checked once
  // per detection before anything of it is encoded: true without a floor or
  // a results folder, else whether the disk holding the results folder has
  // at least the floor free for an unprivileged writer (statvfs: f_bavail *
  // f_frsize). A folder that cannot be measured counts as room (the saving
  // then reports its own failure). One statvfs, no lock unless the answer
  // differs from the last one: the change is logged once, however many
  // threads see it at the same time, as "Low disk space: ..." at level
  // "warning" when saving stops and "Disk space back above the floor: ..."
  // at level "info" when it resumes.
  bool room_for_pictures();
  // What the last check found (GET /api/health's "images_saved"): false
  // from a check below the floor until one finds room again; true before
  // any check.
  bool images_saved() const { return images_saved_.load(std::memory_order_relaxed); }

 private:
  // The store, or StoreNotOpen; the writable one for the functions that
  // change it.
  std::shared_ptr<const store::ANPRDatabase> open_store() const;
  std::shared_ptr<store::ANPRDatabase> writable_store();
  // The answer's text of decoded rows with their image addresses and
  // watchlist marks (against `matcher`), `charge` told of the marks and
  // then of the text.
  ListText history_text(std::vector<Json> rows, const store::WatchlistMatcher& matcher, AnswerForm form,
                           bool alone, const Charge& charge) const;
  // Counts a change of what the records hold when it goes (after the write
  // it guards, done or failed), so that answers shared before are made
  // anew.
  struct Change {
    const Records& records;
    ~Change() { records.changes_.fetch_add(1, std::memory_order_acq_rel); }
  };
  // What the records hold, as far as a shared answer depends on it: the
  // changes through them, and the store file's data_version (none when it
  // could not be read: nothing made then is kept).
  struct Version {
    uint64_t changes = 0;
    std::optional<int64_t> file{};
    bool operator==(const Version&) const = default;
  };
  Version version() const;

  const settings::LiveSettings& config_;  // storage.max_watchlist
  ServerLog& log_;                        // watchlist lines, the floor's changes
  SharedSlot<store::ANPRDatabase> db_;                   // (its own lock)
  Synchronized<std::optional<ResultsFolders>> results_;  // (its own lock)
  std::atomic<int64_t> min_free_disk_mb_{settings::defaults::storage::min_free_disk_mb()};
  std::atomic<bool> images_saved_{true};
  // Guards a change of images_saved_ with its log line, so that each change
  // is logged once and the lines come in the order of the changes. Taken
  // only when a check finds the other state.
  std::mutex saving_change_;
  // The export readers, started at start-up (start_export_readers).
  std::unique_ptr<ExportReaders> export_readers_;
  // Changes of what the records hold so far (Change).
  mutable std::atomic<uint64_t> changes_{0};
  // The shared answers (shared_answer), by key; a text is being made while
  // its entry has none.
  struct SharedAnswer {
    uint64_t maker = 0;  // the making that filled or fills it
    Version version;     // when its making began
    std::chrono::steady_clock::time_point made_at{};
    uint64_t asked = 0;  // when it was last asked for, on the count below
    std::shared_ptr<const SharedText> text{};
  };
  struct SharedAnswers {
    std::mutex mutex;
    std::condition_variable made;
    std::unordered_map<std::string, SharedAnswer> entries;
    uint64_t count = 0;  // makings and askings so far
  };
  // (Shared with the texts' withdrawals, which may come after the records
  // are gone.)
  const std::shared_ptr<SharedAnswers> shared_ = std::make_shared<SharedAnswers>();
};

}  // namespace zantrel::server
