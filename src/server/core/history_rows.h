#pragma once
// History rows as the records answer them (Records, records.h): a stored
// detection row with the addresses of its saved images, its durations in
// seconds and the watchlist entries its plates match; the flat records of
// the export; and the small rules for stored values that the history
// answers and the export share. Part of the records (records.h).
//
//   auto matcher = db->watchlist_matcher();          // the watchlist, read once
//   for (Json& row : rows) _enrich_image_urls(row, folders);
//   _enrich_watchlist_data(rows, matcher);
//
// Both functions change the rows in place and only add keys after the
// row's own. They read no files but those of rows from older stores; any thread may
// call them.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_append.h"
#include "server/core/results_folder.h"
#include "server/store/store_values.h"

namespace zantrel::server {

// Adds, in this order: thumbnail_url ("/api/images/" + thumbnail_path, null
// when that is empty), full_image_url ("/api/images/<id>_full.jpg" when the
// row's image_path names that file), crop_urls (the crop files
// "<id>_crop_<i>.jpg", one per box of the row, when its thumbnail_path names
// "<id>_thumb.jpg" too), and processing_sec, detector_sec and ocr_sec for
// each of processing_time, detector_time and ocr_time the row has (see
// rounded_seconds). The names are taken from the row, not from the disk: a
// row without an image_path gets null and []. Only a row whose image_path
// is of another form (an older store's) has its files looked for, as
// "<id>_full.jpg" and the crops up to the first that is missing, in the
// images folder of that detection (ResultsFolders::images_of). Without
// results folders the two file keys are null and [].
void _enrich_image_urls(Json& row, const std::optional<ResultsFolders>& folders);

// Which watchlist marks a row is given: every match of its plates (the
// history's answers), or only the first match of each of its plate texts
// (the export, whose records name the label of that one).
enum class MarksOf { every_match, first_of_each_plate };

// Adds watchlist_alerts to every row: one {"plate", "label"} per watchlist
// match of the row's plates (a list, or its JSON text), in the matcher's
// order; [] for a row without plates or matches. A row's plates may each
// match every entry of the watchlist, so its marks are bounded by its
// plates times the watchlist's entries (storage.max_watchlist).
void _enrich_watchlist_data(std::vector<Json>& rows, const store::WatchlistMatcher& matcher,
                            MarksOf marks = MarksOf::every_match);

// The watchlist marks of decoded rows, found once against `matcher` (which
// must outlive them): what they hold is known (extent: their number and
// the bytes of their texts) before any is made. add_to then gives the rows
// their watchlist_alerts as _enrich_watchlist_data does, as values; the
// history's answers have them written straight into their text instead
// (answer_text), never made as values. While they are no more than
// kKeptMatches in all, which entry each plate matched is kept (16 bytes a
// match), so that making them matches nothing again; beyond it (4 MiB of
// kept matches) they are matched again as they are made.
class WatchlistMarks {
 public:
  static constexpr std::size_t kKeptMatches = std::size_t{1} << 18;

  WatchlistMarks(const std::vector<Json>& rows, const store::WatchlistMatcher& matcher,
                 MarksOf marks = MarksOf::every_match);
  const store::MatchExtent& extent() const { return extent_; }
  // What the matches kept take in memory.
  std::size_t kept_bytes() const;
  // Adds watchlist_alerts to `rows`: the rows found, unchanged in their
  // plates and order (other members may have been added meanwhile).
  void add_to(std::vector<Json>& rows) const;

  // The text of an answer of `rows` (the rows found, as add_to takes them:
  // JSON objects), a list of them, or with `alone` the one row alone, in
  // `form`: byte for byte what dump_pretty (or dump_answer_compact) writes
  // for the rows with their watchlist_alerts added as their last member,
  // but the marks are written straight into the text. The rows' own text
  // is written first, and then, when they carry any mark, the answer is put
  // together at its exact size, each row's text copied beside its marks:
  // `copying` (which may throw, and then nothing more is made) is told the
  // bytes of that copy before it is made.
  std::string answer_text(const std::vector<Json>& rows, AnswerForm form, bool alone,
                          const std::function<void(std::size_t)>& copying = nullptr) const;
  // The bytes the marks add to the text answer_text writes of `rows`:
  // each row's watchlist_alerts member, its separator and the marks in it.
  std::size_t text_bytes(const std::vector<Json>& rows, AnswerForm form, bool alone) const;

 private:
  struct Kept {
    std::size_t plate;         // its place in the row's plate texts
    const std::string* label;  // the entry's, in the matcher
  };
  // Calls visit(plate, label) for each mark of `row` (the r-th found), in
  // order.
  template <class Visit>
  void for_each_mark(const Json& row, std::size_t r, Visit&& visit) const;
  const store::WatchlistMatcher& matcher_;
  const MarksOf marks_;
  store::MatchExtent extent_;
  std::size_t rows_marked_ = 0;  // rows with at least one mark
  bool kept_ = true;
  std::vector<std::vector<Kept>> rows_;  // while kept_
};

// A stored duration as answered: rounded to 3 decimals (half to even), the
// integer 0 when it is null, 0 or not a number.
Json rounded_seconds(const Json& value);

// Whether a stored value is set: not null, false, 0, "" or an empty list or
// mapping.
bool is_set(const Json& value);

// The plate texts of a row's `plates` value: the list itself, or the list
// that its JSON text holds; empty for anything else. Entries that are not
// texts are left out.
std::vector<std::string> plate_texts(const Json& plates);

// A stored JSON column as its value: the value itself when it is not text,
// else what its text holds, kept in `holder`; none for text that is no
// JSON. The records' decoding of a column the store handed out as text
// (the store decodes each JSON column as it reads a row and keeps as text
// what it could not decode, or what decoded to a text).
const Json* stored_value(const Json& value, Json& holder);

// ------------------------------------------------------------ the export

// The vehicle attributes of an export record, in column order.
inline constexpr std::array<const char*, 6> kExportVehicleKeys = {
    "mmc_make", "mmc_model", "mmc_color", "mmc_type", "mmc_plate_nation", "mmc_vehicle_side"};

// One flat record of the history export: a read plate of a detection (a
// detection without plates gives one record with an empty plate), pointing
// into its row (and the row's decoded values) for the time of a visit.
struct ExportRecord {
  const Json* detection_id;
  const Json* timestamp;
  const Json* plate;
  const Json* confidence;
  const Json* bbox;
  Json processing_sec, detector_sec, ocr_sec;  // rounded_seconds
  std::array<const Json*, 6> vehicle;          // kExportVehicleKeys' values, "" when absent
  const Json* watchlist_label;  // of the first watchlist mark of its plate; "" for none
};

// Visits the export records of a row that carries watchlist_alerts
// (_enrich_watchlist_data), in plate order. Plates and confidences kept as
// text are decoded (stored_value); boxes and the per-plate vehicle list are
// taken as they are; a value missing from the row is null for the id, ""
// for texts, 0 for numbers and [] for a box.
void for_each_export_record(const Json& row, const std::function<void(const ExportRecord&)>& visit);

}  // namespace zantrel::server
