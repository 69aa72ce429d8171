#pragma once
// The history export: one flat record per read plate of the newest
// detections, as a JSON list or as a CSV download.
//
// Columns, in order: detection_id, timestamp, plate, confidence, bbox,
// processing_sec, detector_sec, ocr_sec, mmc_make, mmc_model, mmc_color,
// mmc_type, mmc_plate_nation, mmc_vehicle_side, watchlist_label. A
// detection without plates gives one record with an empty plate.
//
// CSV (RFC 4180): comma separators, CR LF after every row, a field quoted
// only when it holds a comma, a double quote, CR or LF (inner quotes
// doubled), numbers in their shortest text, a box as "l|t|r|b". Text cells
// that a spreadsheet would take for a formula (plate, the six vehicle
// columns and watchlist_label starting with = + - @, tab or CR) get a
// leading "'"; the JSON form keeps every value as stored. An empty history
// is the single line "detection_id,timestamp,plate,confidence\n".
//
// The detections are read in short pages (never one long read, which would
// hold the file's read lock and keep recognitions from storing theirs) and
// the watchlist once. Both forms go out page by page as they are made, as
// streams the server's loop pulls only as fast as the client reads: an
// export holds no request thread, and its memory (a page being sent, the
// next one read ahead) does not grow with the history.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/records.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace zantrel::server {

inline constexpr std::array<const char*, 15> kExportColumns = {
    "detection_id", "timestamp",        "plate",       "confidence",       "bbox",
    "processing_sec", "detector_sec",   "ocr_sec",     "mmc_make",         "mmc_model",
    "mmc_color",    "mmc_type",         "mmc_plate_nation", "mmc_vehicle_side", "watchlist_label"};

// The text of an empty history's CSV.
inline constexpr const char* kEmptyExportCsv = "detection_id,timestamp,plate,confidence\n";

// Appends the CSV header row, and the CSV rows of one row that carries
// watchlist_alerts (_enrich_watchlist_data).
void append_export_csv_header(std::string& out);
void append_export_csv_rows(const Json& row, std::string& out);

// The answer of GET /api/history/export/{fmt}: CSV when `fmt` is exactly
// "csv", otherwise JSON, indented or (`pretty` false) compact, the bytes the
// whole list gives as a JSON answer; `limit` detections, all when it is 0
// or less. The pages and their records are the records'
// (Records::export_history, for_each_export_record): StoreNotOpen and store
// errors before the first byte fail the request; later ones end the stream
// unfinished (the client sees a broken transfer, never a short file that
// looks whole).
//
// Pages after the first are read and written into text off the event loop,
// on the records' export readers. The records must outlive the answer.
//
// Room for each page is taken from `hold` (the request's answer_budget())
// before the page is read: for the first page, on the request thread, what
// the records tell it will take (HistoryExport::first_size), and for each
// page after it, on a page reader, as much as the page before it took (its
// rows as values and its text); each page then holds its text until its
// client has taken it.
// No room for the first page answers 503 with Retry-After; later, the
// export ends unfinished, as for a store error.
//
// `work` is told the processor time each page after the first took on the
// page reader (the request's Request::work_charge: the first page is read
// by the request's own handler). The pages are `client`'s (the request's
// client()) in the page readers' turns.
web::Response history_export(const Records& records, const std::string& fmt, int64_t limit, bool pretty,
                             std::shared_ptr<web::AnswerBudgetHold> hold, HistoryExport::Work work = nullptr,
                             const std::string& client = {});

}  // namespace zantrel::server
