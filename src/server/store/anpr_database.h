#pragma once
// The detection store: every image the server recognised, the watchlist and
// the alerts that watched plates raise, kept in one SQLite file.
//
// The object holds the file's path and the connections it keeps open for its
// operations; it is not copied (its owner shares it by pointer). Every
// reading operation takes a connection no other thread is using (opening one
// when none is idle; 5 s busy wait) and hands it back before it returns, so
// one store may be used from many threads at once and several stores (or
// processes) may share one file. Writing operations are committed in groups:
// the writes of one store that arrive while another transaction is being
// committed wait together and then go into one transaction with one set of
// syncs, each in a savepoint of its own. Every writing call returns only
// after the transaction holding its write has committed; a write that fails
// is rolled back alone, a failed commit fails exactly the calls it held (each
// with that store error), and a write that finds no turn within 5 s fails
// "database is locked", like a lock. A change of many rows (marking every
// alert read, deleting a list of detections, cleanup_old) is made in
// steps, each a transaction of its own that holds no other write, made of
// slices of at most kRowsPerSlice rows: a step ends after the slice at
// which a write begins to wait, or once it has run 250 ms, so that a
// write waits for at most one slice and a step's commit, however large the
// change, and a change beside no other write takes a few transactions; a
// step waits for its turn as long as it takes (changes take turns with
// each other, and with the other writes). Readers may see such a change
// half made: each step is whole. Durability is SQLite's default (rollback
// journal, synchronous FULL): a row whose call returned survives a crash or a
// power loss, and other processes see ordinary transactions.
//
// Opening fails when the file cannot be written (a read-only file, or a
// folder where the journal file cannot be created), with a text that says so.
//
// A store in memory (":memory:", or "", see in_memory_path) is one database
// that every connection of the store shares for as long as the store lives,
// so concurrent calls see the same rows; another store (even one opened with
// the same text) never sees it, nor does another process. The rules above
// hold for it too, with these differences: while a write transaction is open,
// reading calls wait for its end (within the same 5 s) where a file's readers
// would read the rows committed before it; its rollback journal is kept in
// memory and nothing is synced, so it ends with the process; and it holds at
// most 1 GiB (SQLite's bound for such a database), beyond which writes fail
// "database or disk is full".
//
// Records come back as JSON objects (ordered_json) keyed by column name in
// column order, integers apart from reals; the lists and the vehicle-attribute
// data are kept as compact ASCII-escaped JSON text and decoded on reading.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "server/store/store_values.h"

namespace zantrel::store {

namespace detail {
class ConnectionPool;
struct WatchlistCache;
}

// One row of `detections`: id, timestamp, num_plates, plates, confidences,
// bboxes, processing_time, detector_time, ocr_time, image_path,
// thumbnail_path, success, mmc_data, detection_confidences. The five JSON
// columns are decoded; a stored text that is not JSON is handed out as is,
// and so is a number. A cell that only another writer could have left (see
// OddCells) never fails the read: a BLOB is read as the text of its bytes,
// decoded in a JSON column and kept as text in another; a JSON column's
// cell that cannot be read so (a BLOB that is not JSON, text that is not
// UTF-8) takes the column's empty value (plates, confidences and bboxes [],
// mmc_data and detection_confidences null: what a detection without them
// stores), and another column's BLOB that is not UTF-8 is null.
using DetectionRow = Json;

// A detection row read with cells of a kind the store never writes: a BLOB
// (in any column), or text that is not UTF-8 in a JSON column. Handed to
// the store's OddCellReport once for each such row a read meets.
struct OddCells {
  int64_t detection_id = 0;
  std::vector<std::string> columns;  // in column order
};
using OddCellReport = std::function<void(const OddCells&)>;

// {"meta": {...}, "per_plate": [{...}, ...]}: vehicle-attribute figures of a
// detection, stored as given.
using DetectionMmcData = Json;
// One row of `alerts`: id, timestamp, plate, watchlist_label, note,
// detection_id, confidence (always a real), is_read.
using AlertRow = Json;
// total_detections, successful_detections, failed_detections,
// total_plates_found, avg_processing_sec.
using DetectionStatistics = Json;
// hour ("2026-12-10T08:00:00"), count, plates.
using HourlyCount = Json;
// plate, count.
using PlateCount = Json;

// A watchlist alert stored with its detection (store_detection): the columns
// add_alert writes, the detection id being the new row's.
struct NewAlert {
  std::string plate;        // the read plate text
  std::string label;        // the matched watchlist entry's label
  double confidence = 0.0;  // the recogniser confidence of the plate
};

// What store_detection (and add_detection) stores. Give the fields by name:
//   db.store_detection({.plates = texts, .confidences = confs, .bboxes = boxes,
//                       .processing_time = 0.25, ...});
struct NewDetection {
  std::vector<std::string> plates{};       // one text per plate; num_plates is their count
  Json confidences = Json::array();        // recogniser confidences, one per plate
  Json bboxes = Json::array();             // [left, top, right, bottom] per plate
  double processing_time = 0.0;            // seconds for the whole image
  double detector_time = 0.0;              // seconds in the plate detector
  double ocr_time = 0.0;                   // seconds in the recogniser
  std::optional<std::string> image_path{};
  std::optional<std::string> thumbnail_path{};
  bool success = true;
  Json detection_confidences = nullptr;    // detector scores; null or empty stores null
  std::optional<DetectionMmcData> mmc_data{};  // vehicle-attribute data; none stores null
  std::vector<NewAlert> alerts{};          // watchlist alerts of this detection, stored in order
};

// What store_detection wrote: the row's id and the ids of its alerts, in the
// order of NewDetection::alerts.
struct StoredDetection {
  int64_t id = 0;
  std::vector<int64_t> alert_ids{};
};

// The file names stored with a detection.
struct ImageNames {
  std::string image_path;
  std::string thumbnail_path;
};

// What a read would give, counted by the file without reading it out: how
// many rows, the plates they hold (their num_plates) and the bytes of their
// stored texts (the JSON columns as stored, names, times). What an answer
// of those rows will take in memory is told from it before they are read.
struct ReadExtent {
  int64_t rows = 0;
  int64_t plates = 0;
  int64_t bytes = 0;
};

// The rows of a read as the file holds them (the JSON columns still their
// stored text) and their extent, counted from the rows themselves (the
// bytes of their texts, which are never fewer than their characters): what
// an answer of them will take is known once they are read, before anything
// is made of them.
struct StoredRows {
  std::vector<Json> rows;
  ReadExtent extent;
};

// A statement and the values bound to its placeholders.
struct SqlStatement {
  std::string sql;
  std::vector<SqlValue> params;
};

// Asked before each step of a change of many rows: false stops the change
// there (what the steps before made stays). None: the change runs to its
// end.
using KeepGoing = std::function<bool()>;

class ANPRDatabase {
 public:
  // The most rows one slice of a change of many rows reads or changes (a
  // step is made of slices, and ends only between them).
  static constexpr int64_t kRowsPerSlice = 4096;

  // Creates the file's missing parent folders (std::filesystem::filesystem_error
  // when that fails) and creates or migrates the tables and indexes
  // (DatabaseError when the file cannot be opened, is no database or cannot
  // be written). A store in memory starts empty. `odd_cells` is called, on
  // the reading thread, for each detection row a read finds odd cells in
  // (the history reads, get_detection, search_plates and get_top_plates'
  // plates).
  explicit ANPRDatabase(const std::filesystem::path& db_path, OddCellReport odd_cells = nullptr);
  ANPRDatabase(const ANPRDatabase&) = delete;
  ANPRDatabase& operator=(const ANPRDatabase&) = delete;

  const std::filesystem::path& db_path() const noexcept { return db_path_; }
  // A store in memory (in_memory_path): nothing on disk.
  bool in_memory() const noexcept;
  // How long a step of a change of many rows runs when no write waits
  // (250 ms unless set; 0 ends each step after one slice). Set before
  // changes run.
  void set_step_time(std::chrono::milliseconds time) noexcept;

  // --- detection history ---

  // Stores one detection with the current local time, in one write
  // transaction: the row with its vehicle-attribute data, then, once the
  // row's id is known, the image and thumbnail names that `name_images(id)`
  // gives (none, or no callback, leaves them null), then one unread alert per
  // entry of `alerts`, each referencing the row and stamped with the row's
  // time. All of it commits together, with one set of syncs, or none of it
  // does. Each value is stored as add_detection, update_image_paths,
  // update_mmc_data and add_alert store it. `name_images` runs inside the
  // store's write transaction, so it is kept short (it may rename files), and
  // runs again, with the id of the new attempt, when the transaction is run
  // again; what it throws fails the call with nothing stored. When the
  // call fails after `name_images` ran (its transaction did not commit: the
  // file locked by another program past the 5 s wait, a full disk),
  // `unname_images` runs before the call throws and before any other write
  // of the store begins, so that the names it gave, which the next
  // detection may take, hold nothing of a detection never stored; it must
  // not throw.
  StoredDetection store_detection(
      const NewDetection& detection,
      const std::function<std::optional<ImageNames>(int64_t id)>& name_images = nullptr,
      const std::function<void()>& unname_images = nullptr);
  // store_detection's row id.
  int64_t add_detection(const NewDetection& detection);
  int64_t add_detection(const NewDetection& detection,
                        const std::function<std::optional<ImageNames>(int64_t id)>& name_images);
  // Records the saved image and thumbnail of a detection; an unknown id changes nothing.
  void update_image_paths(int64_t detection_id, const std::string& image_path,
                          const std::string& thumbnail_path);
  // Replaces the vehicle-attribute data of a detection; an unknown id changes nothing.
  void update_mmc_data(int64_t detection_id, const DetectionMmcData& mmc_data);
  // Newest first; the dates bound the timestamp (inclusive, text comparison).
  // A negative limit returns every row.
  std::vector<DetectionRow> get_history(int64_t limit = 100, int64_t offset = 0,
                                        const std::optional<std::string>& date_from = std::nullopt,
                                        const std::optional<std::string>& date_to = std::nullopt) const;
  // One page of the history for a walk over all of it: newest first by
  // timestamp, ties by id, the rows after `after` (from the newest row when
  // absent), at most `count`. Each page is its own short read, so a long walk
  // never keeps writers waiting on the file lock; rows added or deleted
  // between pages shift nothing already read. The position of the next page
  // is the (timestamp, id) of the last row returned (history_position).
  std::vector<DetectionRow> get_history_page(const std::optional<HistoryPosition>& after, int64_t count) const;
  static HistoryPosition history_position(const DetectionRow& row);
  std::optional<DetectionRow> get_detection(int64_t detection_id) const;
  // True when a row was deleted. Alerts and saved image files stay.
  bool delete_detection(int64_t detection_id);
  // Number of rows deleted, in steps of slices of kRowsPerSlice ids (a
  // step that fails leaves the steps before it made); an empty list opens
  // no connection.
  int64_t delete_detections(const std::vector<int64_t>& ids, const KeepGoing& keep_going = nullptr);
  // Keeps the max_entries newest detections and deletes the others
  // (a negative count keeps all), kRowsPerSlice a slice.
  void cleanup_old(int64_t max_entries = 1000);

  // --- search and statistics ---

  // Newest first, paged; the confidence filter runs on the fetched page, so a
  // page may hold fewer than `limit` rows. The query is looked for (LIKE:
  // ASCII letters in either case, "%" and "_" wildcards) in each row's
  // plates as a read gives them, written as the store writes them (compact
  // JSON, every character outside 0x20-0x7E escaped): a cell another writer
  // left (a BLOB, other escapes, text that is no JSON) is found as the row
  // the store would have written for what it reads as.
  std::vector<DetectionRow> search_plates(const SearchFilters& filters = {}) const;
  // The statement and parameters search_plates runs for these filters.
  static SqlStatement search_statement(const SearchFilters& filters);
  DetectionStatistics get_statistics() const;
  // Detections per hour over the last `hours` hours, oldest hour first.
  std::vector<HourlyCount> get_hourly_stats(int64_t hours = 24) const;
  // Most frequent plate texts among the newest 500 detections with plates,
  // most frequent first; ties keep the order in which they were first met.
  std::vector<PlateCount> get_top_plates(int64_t limit = 5) const;

  // --- the extent of a read, before it is made (ReadExtent) ---

  // The rows get_history(limit, offset) gives.
  ReadExtent history_extent(int64_t limit, int64_t offset = 0) const;
  // The row of get_detection(detection_id), or none.
  ReadExtent detection_extent(int64_t detection_id) const;
  // The hours with detections among the last `hours` hours: the rows of
  // get_hourly_stats (their bytes are not counted).
  ReadExtent hourly_extent(int64_t hours) const;
  // The entries of get_watchlist().
  ReadExtent watchlist_extent() const;
  // The alerts of get_alerts(limit).
  ReadExtent alerts_extent(int64_t limit) const;

  // --- a read and its extent together (StoredRows), in one pass ---

  // The rows of get_history(limit, offset), as stored; decode_detections
  // makes them what get_history gives.
  StoredRows stored_history(int64_t limit, int64_t offset = 0) const;
  // The rows search_plates(filters) fetches, as stored; found_detections
  // makes them what it gives (its confidence filter may leave fewer).
  StoredRows stored_search(const SearchFilters& filters) const;
  std::vector<DetectionRow> decode_detections(std::vector<Json> stored) const;
  std::vector<DetectionRow> found_detections(std::vector<Json> stored, const SearchFilters& filters) const;

  // --- watchlist and alerts ---

  // Newest entry first.
  std::vector<WatchlistEntry> get_watchlist() const;
  // Stores the plate upper-cased and trimmed and the label trimmed; returns the
  // new id. Throws ValueError for a plate of nothing but spaces and hyphens,
  // which would otherwise match every read plate, and WatchlistFull when
  // `max_entries` is given and the table already holds that many rows
  // (counted in the write's own transaction, so concurrent adds never pass
  // the bound together).
  int64_t add_watchlist(const std::string& plate, const std::string& label = "",
                        std::optional<int64_t> max_entries = std::nullopt);
  bool remove_watchlist(int64_t watchlist_id);
  // Every pair of passed text and entry whose normalised texts (upper case,
  // spaces and hyphens removed) are equal or one contains the other, ordered
  // by text position, then entry id. A text or entry that normalises to
  // nothing matches nothing. An empty list opens no connection. Matches
  // against current_watchlist().
  std::vector<WatchlistMatch> check_watchlist(const std::vector<std::string>& plates) const;
  // The whole watchlist, read once, for matching many plate lists.
  WatchlistMatcher watchlist_matcher() const;
  // The watchlist as this store last changed it: read from
  // the file on first use and again after each add_watchlist or
  // remove_watchlist, shared in memory otherwise, so matching costs no read
  // of the file. A call that returns after a change's call returned sees
  // that change. Changes made by other processes are seen after the next
  // change made through this store.
  std::shared_ptr<const WatchlistMatcher> current_watchlist() const;
  // Stores an unread alert with the current local time; returns its id.
  int64_t add_alert(const std::string& plate, const std::string& label, int64_t detection_id,
                    double confidence);
  // Newest first (alerts of the same time, such as those of one detection,
  // by id); a negative limit returns every alert.
  std::vector<AlertRow> get_alerts(int64_t limit = 50) const;
  int64_t get_alert_count(bool unread_only = true) const;
  // Marks every alert read that is unread at its start (those stored
  // meanwhile, beyond the highest id then, stay unread), in steps of
  // slices of kRowsPerSlice alerts by id; returns how many this call
  // changed.
  int64_t mark_alerts_read(const KeepGoing& keep_going = nullptr);
  // The alerts of each given detection, keyed by detection id in the order of
  // their first alert; ids without alerts are absent. An empty list opens no
  // connection.
  std::vector<std::pair<int64_t, std::vector<AlertRow>>> get_alerts_for_detections(
      const std::vector<int64_t>& detection_ids) const;

  // --- what the server keeps about the store itself ---

  // The store's own settings (table store_settings: key, value), such as
  // the folder its detections' pictures are saved in; none when unset.
  std::optional<std::string> store_setting(const std::string& key) const;
  // Sets each of `values`, in one transaction.
  void set_store_settings(const std::vector<std::pair<std::string, std::string>>& values);
  // The largest detection id this file ever handed out (AUTOINCREMENT: no
  // id is handed out again once a row with it committed, even after its
  // deletion); 0 when no detection was ever stored.
  int64_t last_detection_id() const;
  // A figure that changes whenever something was committed to the file
  // since it was last asked for, by any connection: this store's, another
  // store's on the same file, another process's (SQLite's data_version, on
  // a connection of its own that never writes). For telling whether what
  // was read before may still be what the file holds.
  int64_t data_version() const;

 private:
  void init_schema();

  std::filesystem::path db_path_;
  std::shared_ptr<detail::ConnectionPool> pool_;
  std::shared_ptr<detail::WatchlistCache> watchlist_;
  OddCellReport odd_cells_;
};

}  // namespace zantrel::store
