#pragma once
// What the detection store (anpr_database.h) takes and gives besides the
// store itself, for the code that shapes its rows without reaching it and
// for its connections: its errors, a watchlist entry and the matcher of read
// plates against the watchlist, where a page of the history ends, the
// filters of a search, a statement value, and which paths name a store in
// memory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "common/json.h"

namespace zantrel::store {

// A failure reported by SQLite. kind() names its class the way callers print
// it: "OperationalError" (locked or busy database, read-only file, I/O error,
// disk full, file that cannot be opened, SQL error such as too many
// parameters), "IntegrityError" (constraint), "DataError" (value too big),
// "InternalError", "InterfaceError" (misuse, parameter range), "MemoryError",
// and "DatabaseError" for the rest (corrupt file, file that is not a
// database). what() is SQLite's own message, e.g. "database is locked".
class DatabaseError : public Error {
 public:
  DatabaseError(int code, const std::string& message);
  const char* kind() const noexcept override;
  int code() const noexcept { return code_; }  // extended result code
  int primary_code() const noexcept { return code_ & 0xff; }
  // The file was locked past the store's wait (5 s): another program holds
  // it (a backup, a sqlite3 shell), or the store's own writes took longer.
  // What it ended left nothing in the store; it may be tried again.
  bool busy() const noexcept;

 private:
  int code_;
};

// add_watchlist on a watchlist that already holds its most entries.
// kind() is "ValueError"; what() says how many entries it holds.
class WatchlistFull : public Error {
 public:
  explicit WatchlistFull(int64_t max_entries);
  const char* kind() const noexcept override { return "ValueError"; }
  int64_t max_entries() const noexcept { return max_entries_; }

 private:
  int64_t max_entries_;
};

// One row of `watchlist`: id, plate, label, note, created_at.
using WatchlistEntry = Json;

// One pair of a read plate text and a watchlist entry that it matches.
struct WatchlistMatch {
  std::string detected_plate;   // the text exactly as passed in
  std::string watchlist_plate;  // the entry's stored plate
  std::string label;            // the entry's label
  int64_t watchlist_id = 0;     // the entry's id

  bool operator==(const WatchlistMatch&) const = default;
};
// {"detected_plate", "watchlist_plate", "label", "watchlist_id"}, in that order.
void to_json(Json& json, const WatchlistMatch& match);

// What the matches of a list of plate texts hold, counted without making
// them (WatchlistMatcher::extent): how many there are, and the bytes of
// their read plate and label texts as an answer's JSON text writes them
// (answer_text_bytes, common/json_append.h: non-ASCII as it is, the
// quotation mark, the backslash and \b \f \n \r \t as two bytes, other
// control characters as six, a byte that is not UTF-8 as three).
struct MatchExtent {
  int64_t matches = 0;
  int64_t bytes = 0;
};

// The watchlist as read once, matched in memory by the rule of
// the store's check_watchlist: a caller that checks many plate lists (a
// page of history) reads the table once instead of once per list. Immutable
// after construction, so one matcher may be used from many threads.
//
// A list of plates may match every entry once per plate: what a match
// gives is bounded by the plates times the entries, not by the plates.
class WatchlistMatcher {
 public:
  WatchlistMatcher() = default;  // an empty watchlist: nothing matches
  // Entries as get_watchlist returns them (id, plate, label, ...), matched
  // in the order given.
  explicit WatchlistMatcher(const std::vector<WatchlistEntry>& entries);

  // Every pair of passed text and entry whose normalised texts (upper case,
  // spaces and hyphens removed) are equal or one contains the other, ordered
  // by text position, then entry order. A text or entry that normalises to
  // nothing matches nothing.
  std::vector<WatchlistMatch> match(const std::vector<std::string>& plates) const;
  // The passed text and the entry's label of each match of match(plates),
  // in its order, given to `visit` without a copy (references into
  // `plates` and into the matcher); with `first_only`, only the first match
  // of each text (the first entry it matches), once for a text given more
  // than once. What it visited, counted.
  using MatchVisit = std::function<void(const std::string& plate, const std::string& label)>;
  MatchExtent for_each_match(const std::vector<std::string>& plates, bool first_only, const MatchVisit& visit) const;
  // What for_each_match visits, counted without visiting it.
  MatchExtent extent(const std::vector<std::string>& plates, bool first_only = false) const;
  bool empty() const noexcept { return entries_.empty(); }
  // What the escapes of its entries' plates and labels add to their bytes
  // when a JSON text writes them (MatchExtent's measure less their bytes).
  int64_t escapes() const noexcept { return escapes_; }

 private:
  struct Entry {
    std::string normalised;
    std::string plate;
    std::string label;
    int64_t id = 0;
    int64_t label_bytes = 0;  // the label as a JSON text writes it (MatchExtent)
  };
  // Calls visit(plate, entry) for each match of `plates` in match order
  // (only the first of each text when `first_only`).
  template <class Visit>
  void visit_matches(const std::vector<std::string>& plates, bool first_only, Visit&& visit) const;
  std::vector<Entry> entries_;
  int64_t escapes_ = 0;
};

// Where a page of the history ends: the timestamp and id of its last row.
struct HistoryPosition {
  std::string timestamp;
  int64_t id = 0;
};

// History search filters. Empty texts, absent or empty dates and a
// min_confidence of 0 or less apply no filter.
//   db.search_plates({.query = "AB12", .min_confidence = 50, .limit = 20});
struct SearchFilters {
  std::string query{};                     // part of the plates ("%" and "_" are wildcards; see search_plates)
  std::optional<std::string> date_from{};  // earliest timestamp, inclusive, compared as text
  std::optional<std::string> date_to{};    // latest timestamp, inclusive, compared as text
  double min_confidence = 0.0;             // a plate of the row must reach it (applied to the page)
  std::string mmc_make{};
  std::string mmc_model{};
  std::string mmc_color{};
  std::string mmc_type{};
  std::string mmc_nation{};  // searched under the stored key mmc_plate_nation
  std::string mmc_side{};    // searched under the stored key mmc_vehicle_side
  int64_t limit = 100;       // a negative limit returns every row
  int64_t offset = 0;
};

// A statement value as bound to a "?" placeholder.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// True when `db_path` names a store in memory rather than a file: ":memory:",
// or "" (which SQLite alone would make a private temporary file for each
// connection).
bool in_memory_path(const std::filesystem::path& db_path);

}  // namespace zantrel::store
