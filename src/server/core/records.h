#pragma once
// The server's records: the detection store (history, watchlist, alerts)
// and the results folder whose "images" hold each detection's files (and,
// for a store an earlier release used, the folder it saved them in), with
// the free-space floor of that folder's disk, and the few threads that read
// history export pages.
//
// Its functions are the records' rules, the same for every caller: the REST
// routes (records_routes.cpp, dashboard_routes.cpp) and the MCP tools
// (get_history) call them and only shape the answer. Rows come back as the
// store gives them (JSON objects in column order), history rows with the
// addresses of their images and the watchlist entries their plates match
// (history_rows.h).
//
//   Records records(config, log);
//   records.set_store(std::make_shared<store::ANPRDatabase>(path));   // start-up
//   std::vector<Json> page = records.history_page(100, 0);
//   WatchlistAdded added = records.add_to_watchlist("AB 12", "stolen");
//
// What a const Records gives is read-only: reading the history, the
// watchlist, the alerts and the folders. Changing anything (a deletion, the
// watchlist, marking alerts read, the store itself) takes a non-const one;
// the store is reachable only through a non-const Records (store(), for
// the recognition service's write and for start-up).
//
// Every function that reads or changes the store throws StoreNotOpen while
// none is open (before start-up opens it, or when opening it failed), and
// passes on the store's own failures (store::DatabaseError).
//
// Concurrency: every function may be called from any thread. A call takes
// the store once and keeps using what it took; a store replaced meanwhile
// serves the calls that took it until they end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "server/core/recognition_pool.h"
#include "server/core/results_folder.h"
#include "server/core/server_log.h"
#include "server/core/shared_slot.h"
#include "server/store/anpr_database.h"
#include "settings/defaults.h"
#include "settings/live_settings.h"

namespace zantrel::server {

// A records function found no store open. what() is "Database not
// initialized".
class StoreNotOpen : public RuntimeError {
 public:
  StoreNotOpen() : RuntimeError("Database not initialized") {}
};

// The filters of a history search: a part of a plate text, dates, a least
// confidence, vehicle attributes, limit and offset (store::SearchFilters).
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

// The history as the export reads it: the newest detections, a page at a
// time (never one long read, which would hold the file's read lock and keep
// recognitions from storing theirs), each row with its watchlist_alerts
// (the watchlist read once, when the pages were made). One reader at a
// time; made by Records::export_pages.
class HistoryPages {
 public:
  // Detections per page: each page is one short read of the file.
  static constexpr int64_t kPageRows = 500;

  // The next page (newest first); empty when nothing is left.
  std::vector<Json> next();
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

class Records {
 public:
  // The live settings give the watchlist's size limit (read at each add);
  // the log takes the watchlist's lines and the free-space floor's changes.
  // Both must outlive the records.
  Records(const settings::LiveSettings& config, ServerLog& log) : config_(config), log_(log) {}
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // ------------------------------------------------------------ start-up

  // Puts the detection store in place (none: no store).
  void set_store(std::shared_ptr<store::ANPRDatabase> db) { db_.store(std::move(db)); }
  // The store itself, or none: for the recognition service's write (one
  // picture's row, files and alerts in one transaction) and for start-up.
  std::shared_ptr<store::ANPRDatabase> store() { return db_.load(); }
  // Whether a store is open.
  bool store_open() const { return db_.has_value(); }
  // The results folder: saved images go to its "images"; none before start-up.
  std::optional<std::filesystem::path> results_dir() const;
  void set_results_dir(std::optional<std::filesystem::path> dir);
  // The results folders as start-up chose them (results_folder.h); none
  // before start-up.
  void set_results(ResultsFolders folders);
  std::optional<ResultsFolders> results() const { return results_.get(); }
  // The "images" folder holding the pictures of detection `id` (an earlier
  // release's shared folder for the detections it saved there); none
  // before start-up.
  std::optional<std::filesystem::path> images_of(int64_t id) const;

  // ------------------------------------------------------------- history

  // The store's statistics: total_detections, successful_detections,
  // failed_detections, total_plates_found, avg_processing_sec.
  Json statistics() const;
  // The statistics chart over the last `period_hours` hours.
  ChartFigures chart(int64_t period_hours) const;
  // `limit` detections from `offset`, newest first (a negative limit: all),
  // each with the addresses of its images and its watchlist_alerts
  // (history_rows.h; the watchlist read once for the page).
  std::vector<Json> history_page(int64_t limit, int64_t offset) const;
  // The detections the filters find, as history_page gives them.
  std::vector<Json> search(const HistoryFilters& filters) const;
  // Detection `id` as history_page gives it; none when there is no such
  // detection.
  std::optional<Json> detection(int64_t id) const;
  // The newest `limit` detections as stored: the rows alone, without
  // addresses or watchlist marks (MCP get_history).
  std::vector<Json> latest_rows(int64_t limit) const;
  // The newest `limit` detections (all when 0 or less) for an export, read
  // page by page (HistoryPages); the watchlist is read here, once.
  HistoryPages export_pages(int64_t limit) const;
  // Runs `job` on one of the few threads that read export pages off the
  // server's event loop (started on first use and shared by every export:
  // a read may wait for the store's lock while a commit is written); false
  // when they have stopped.
  bool read_export_page(std::function<void()> job) const;

  // Deletes detection `id`; false when there is none.
  bool delete_detection(int64_t id);
  // Deletes the detections of `ids` (unknown ones are skipped); how many
  // were deleted.
  int64_t delete_detections(const std::vector<int64_t>& ids);

  // ------------------------------------------ what their answers will take

  // What an answer of a read may take in memory while it is made: its rows
  // as values, and their text as it grows and is handed to the connection
  // (indented, the larger form). Told from the store's figures of the read
  // (store::ReadExtent: no more rows than it gives after its offset and
  // filters, the bytes they hold) before anything is read, so that the
  // room can be taken from the server's memory budget first. Near what is
  // made, and not less for rows as the server stores them.
  std::size_t history_page_size(int64_t limit, int64_t offset) const;
  std::size_t search_size(const HistoryFilters& filters) const;
  std::size_t detection_size(int64_t id) const;
  std::size_t latest_rows_size(int64_t limit) const;
  std::size_t chart_size(int64_t period_hours) const;
  std::size_t watchlist_size() const;
  std::size_t alerts_size(int64_t limit) const;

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

  // The newest `limit` alerts, each joined with the vehicle that carried
  // its plate: mmc_color, mmc_make and mmc_model added when its detection
  // still exists and has a make for the plate (the first plate equal to
  // the alert's, else the first).
  std::vector<Json> alerts(int64_t limit) const;
  // The alerts not yet read.
  int64_t unread_alerts() const;
  // Marks every alert read; how many were unread.
  int64_t mark_alerts_read();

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

  // How long the export readers keep memory while idle; set before their
  // first use (the application gives them the recognition workers' time).
  void set_idle_release(std::chrono::milliseconds after) { idle_release_ = after; }

 private:
  // The store, or StoreNotOpen; the writable one for the functions that
  // change it.
  std::shared_ptr<const store::ANPRDatabase> open_store() const;
  std::shared_ptr<store::ANPRDatabase> writable_store();
  // The rows with their image addresses and watchlist marks.
  std::vector<Json> history_rows(std::vector<Json> rows, const store::ANPRDatabase& db) const;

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
  // Set before the export readers' first use, read once by it.
  std::chrono::milliseconds idle_release_{std::chrono::seconds(settings::defaults::server::idle_release())};
  // The export readers, started by the first export (whatever the
  // records' constness: they hold no records state).
  mutable std::once_flag export_readers_once_;
  mutable std::unique_ptr<RecognitionPool> export_readers_;
};

}  // namespace zantrel::server
