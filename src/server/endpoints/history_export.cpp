#include "server/endpoints/history_export.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "common/json_cost.h"
#include "common/text_format.h"
#include "server/core/history_rows.h"
#include "server/endpoints/answer_room.h"

namespace zantrel::server {
namespace {

// ------------------------------------------------------------------ CSV

// The text of a value in a cell: texts as they are, whole numbers in
// decimal, reals in their shortest round-trip form, true/false as True/False,
// null as nothing; a list or mapping as its compact JSON.
void append_value_text(std::string& out, const Json& v) {
  char buffer[40];
  switch (v.type()) {
    case Json::value_t::string: out += v.get_ref<const std::string&>(); return;
    case Json::value_t::number_integer: {
      auto end = std::to_chars(buffer, buffer + sizeof buffer, v.get<int64_t>()).ptr;
      out.append(buffer, end);
      return;
    }
    case Json::value_t::number_unsigned: {
      auto end = std::to_chars(buffer, buffer + sizeof buffer, v.get<uint64_t>()).ptr;
      out.append(buffer, end);
      return;
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d)) out.append(buffer, detail::format_float_to(d, buffer));
      else out += format_float(d);
      return;
    }
    case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case Json::value_t::null: return;
    default: out += dump_answer_compact(v); return;
  }
}

bool starts_like_formula(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=': case '+': case '-': case '@': case '\t': case '\r': return true;
    default: return false;
  }
}

// Appends one field from its text at out[start..]: quoted when it holds a
// separator, a quote or a line break.
void quote_from(std::string& out, size_t start) {
  if (out.find_first_of(",\"\r\n", start) == std::string::npos) return;
  std::string field = out.substr(start);
  out.resize(start);
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

enum class Cell { value, text };

void append_field(std::string& out, const Json& v, Cell cell, bool first = false) {
  if (!first) out += ',';
  const size_t start = out.size();
  if (cell == Cell::text && v.is_string() && starts_like_formula(v.get_ref<const std::string&>())) out += '\'';
  append_value_text(out, v);
  quote_from(out, start);
}

void append_bbox_field(std::string& out, const Json& bbox) {
  out += ',';
  const size_t start = out.size();
  if (bbox.is_array()) {
    bool first = true;
    for (const Json& v : bbox) {
      if (!first) out += '|';
      first = false;
      append_value_text(out, v);
    }
  } else {
    append_value_text(out, bbox);
  }
  quote_from(out, start);
}

void append_csv_record(std::string& out, const ExportRecord& r) {
  append_field(out, *r.detection_id, Cell::value, true);
  append_field(out, *r.timestamp, Cell::value);
  append_field(out, *r.plate, Cell::text);
  append_field(out, *r.confidence, Cell::value);
  append_bbox_field(out, *r.bbox);
  append_field(out, r.processing_sec, Cell::value);
  append_field(out, r.detector_sec, Cell::value);
  append_field(out, r.ocr_sec, Cell::value);
  for (const Json* v : r.vehicle) append_field(out, *v, Cell::text);
  append_field(out, *r.watchlist_label, Cell::text);
  out += "\r\n";
}

// ------------------------------------------------------------ forms

enum class Form { csv, json_pretty, json_compact };

// The text of the export, a page at a time: what opens the answer, the
// records of each page, what closes it. The JSON forms are the bytes the
// whole list gives through the server's JSON answer (dump_pretty indented,
// or dump_answer_compact), written one record at a time.
class ExportWriter {
 public:
  explicit ExportWriter(Form form) : form_(form) {}

  void page(const std::vector<Json>& rows, std::string& out) {
    for (const Json& row : rows) {
      if (form_ == Form::csv) {
        if (!begun_) append_export_csv_header(out);
        begun_ = true;
        append_export_csv_rows(row, out);
        continue;
      }
      for_each_export_record(row, [&](const ExportRecord& r) { json_record(r, out); });
    }
  }

  void finish(std::string& out) const {
    if (form_ == Form::csv) {
      if (!begun_) out += kEmptyExportCsv;
      return;
    }
    if (!begun_) out += "[]";
    else out += form_ == Form::json_pretty ? "\n]" : "]";
  }

 private:
  void json_record(const ExportRecord& r, std::string& out) {
    out += begun_ ? "," : "[";
    begun_ = true;
    record_.clear();
    record_["detection_id"] = *r.detection_id;
    record_["timestamp"] = *r.timestamp;
    record_["plate"] = *r.plate;
    record_["confidence"] = *r.confidence;
    record_["bbox"] = *r.bbox;
    record_["processing_sec"] = r.processing_sec;
    record_["detector_sec"] = r.detector_sec;
    record_["ocr_sec"] = r.ocr_sec;
    for (size_t k = 0; k < kExportVehicleKeys.size(); ++k) record_[kExportVehicleKeys[k]] = *r.vehicle[k];
    record_["watchlist_label"] = *r.watchlist_label;
    if (form_ == Form::json_compact) {
      out += dump_answer_compact(record_);
      return;
    }
    // An element of the indented list: on a line of its own, every line of
    // the record two blanks further in (a text never holds a raw line break).
    const std::string text = dump_pretty(record_);
    out += "\n  ";
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
      out.append(text, from, nl + 1 - from);
      out += "  ";
      from = nl + 1;
    }
    out.append(text, from, std::string::npos);
  }

  const Form form_;
  bool begun_ = false;
  Json record_ = Json::object();
};

// The least room asked for a page read ahead (which asks as much as the
// one before it took).
constexpr std::size_t kLeastPageRoom = 16 * 1024;

// One export on its way to a client. The server's loop pulls it: each pull
// takes the text of the page read last (HistoryExport, the records' reading
// a page ahead) and asks for the next, so one page is read ahead while the
// previous one is being sent, and nothing more is read until the client has
// taken what was sent (a client that stops reading stops the export). Room
// for each page is taken from the answer's hold on the server's memory
// budget before the page is read (as much as the page before it took, its
// rows as values and its text), and
// the page read ahead and the one being sent stay counted there, so an
// export whose client does not read gives way to others at a full budget.
// Shared by the pulling side and the page being read, so either may end
// first; the stream is woken when a page is ready.
class ExportStream : public std::enable_shared_from_this<ExportStream> {
 public:
  ExportStream(std::shared_ptr<HistoryExport> pages, std::shared_ptr<web::AnswerBudgetHold> hold)
      : pages_(std::move(pages)), hold_(std::move(hold)), wake_(std::make_shared<web::StreamWake>()) {}

  const std::shared_ptr<web::StreamWake>& wake() const { return wake_; }

  web::StreamStep pull(std::string& out) {
    // (The loop pulls one stream at a time.)
    switch (pages_->take(out)) {  // a failure ends the answer unfinished
      case HistoryExport::Taken::none:
        return web::StreamStep::wait;
      case HistoryExport::Taken::last:
        return web::StreamStep::done;
      case HistoryExport::Taken::more:
        break;
    }
    const std::size_t room = std::min(std::max(pages_->next_room(), kLeastPageRoom), hold_->most());
    // Room for the next page, as much as this one took, before it is read;
    // waiting for it, the page is read once it is granted. Refused, the
    // answer ends (the hold resets its connection) and nothing more is
    // read.
    std::weak_ptr<ExportStream> weak = weak_from_this();
    switch (hold_->reserve(room, [weak, room] {
      if (auto self = weak.lock()) self->read_soon(room);
    })) {
      case web::AnswerBudgetHold::Room::granted:
        read_soon(room);
        break;
      case web::AnswerBudgetHold::Room::waiting:
      case web::AnswerBudgetHold::Room::refused:
        break;
    }
    return web::StreamStep::more;
  }

 private:
  void read_soon(std::size_t room) {
    pages_->read_next([hold = hold_, room](std::size_t made) { hold->made(room, made); },
                      [wake = wake_] { wake->notify(); });
  }

  const std::shared_ptr<HistoryExport> pages_;
  const std::shared_ptr<web::AnswerBudgetHold> hold_;
  const std::shared_ptr<web::StreamWake> wake_;
};

}  // namespace

void append_export_csv_header(std::string& out) {
  for (size_t i = 0; i < kExportColumns.size(); ++i) {
    if (i) out += ',';
    out += kExportColumns[i];
  }
  out += "\r\n";
}

void append_export_csv_rows(const Json& row, std::string& out) {
  for_each_export_record(row, [&out](const ExportRecord& r) { append_csv_record(out, r); });
}

web::Response history_export(const Records& records, const std::string& fmt, int64_t limit, bool pretty,
                             std::shared_ptr<web::AnswerBudgetHold> hold, HistoryExport::Work work,
                             const std::string& client) {
  const Form form = fmt == "csv" ? Form::csv : pretty ? Form::json_pretty : Form::json_compact;
  // Pages are written by one read at a time (HistoryExport), so the writer
  // is never touched by two at once.
  auto writer = std::make_shared<ExportWriter>(form);
  std::shared_ptr<HistoryExport> pages =
      records.export_history(limit, [writer](const std::vector<Json>& rows, bool last, std::string& out) {
        writer->page(rows, out);
        if (last) writer->finish(out);
      },
      std::move(work), client);
  // Its first page's rows and then their marks (one per plate at most).
  AnswerRoom room(hold);
  room.take(pages->first_size(), Records::AnswerPart::rows);
  const std::size_t text =
      pages->read_first([&room](std::size_t marks) { room.take(marks, Records::AnswerPart::marks); });
  hold->made(room.taken(), text);
  auto stream = std::make_shared<ExportStream>(std::move(pages), std::move(hold));
  web::Response answer = web::Response::pull_stream(
      form == Form::csv ? "text/csv" : "application/json",
      [stream](std::string& out) { return stream->pull(out); }, stream->wake());
  if (form == Form::csv) answer.set_header("Content-Disposition", "attachment; filename=anpr_history.csv");
  return answer;
}

}  // namespace zantrel::server
