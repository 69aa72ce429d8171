#include "server/endpoints/history_export.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "common/json_cost.h"
#include "common/text_format.h"
#include "server/core/history_rows.h"

namespace zantrel::server {
namespace {

constexpr std::array<const char*, 6> kVehicleKeys = {"mmc_make", "mmc_model",        "mmc_color",
                                                     "mmc_type", "mmc_plate_nation", "mmc_vehicle_side"};

const Json kNull = nullptr;
const Json kEmptyText = "";
const Json kZero = 0;
const Json kEmptyList = Json::array();

const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A stored list: the list itself, or (when `decode_text`) the list its JSON
// text holds; anything else, or text that does not decode, is no list.
// `holder` keeps a decoded value alive.
const Json& stored_list(const Json* value, bool decode_text, Json& holder) {
  if (!value || !is_set(*value)) return kEmptyList;
  if (value->is_array()) return *value;
  if (decode_text && value->is_string()) {
    try {
      holder = parse_json(value->get_ref<const std::string&>());
    } catch (const ValueError&) {
      return kEmptyList;
    }
    if (holder.is_array()) return holder;
  }
  return kEmptyList;
}

// The vehicle-attribute data: a mapping, or the mapping its JSON text holds.
const Json* stored_mapping(const Json* value, Json& holder) {
  if (!value || !is_set(*value)) return nullptr;
  if (value->is_object()) return value;
  if (value->is_string()) {
    try {
      holder = parse_json(value->get_ref<const std::string&>());
    } catch (const ValueError&) {
      return nullptr;
    }
    if (holder.is_object()) return &holder;
  }
  return nullptr;
}

// One flat record, pointing into its row (and the row's decoded values).
struct ExportRecord {
  const Json* detection_id;
  const Json* timestamp;
  const Json* plate;
  const Json* confidence;
  const Json* bbox;
  Json processing_sec, detector_sec, ocr_sec;
  std::array<const Json*, 6> vehicle;
  const Json* watchlist_label;
};

template <class Visit>
void for_each_record(const Json& row, Visit&& visit) {
  // Plates and confidences kept as text are decoded here; boxes and the
  // per-plate list are used as they are.
  Json plates_holder, confidences_holder, mmc_holder, unused;
  const Json& plates = stored_list(member(row, "plates"), true, plates_holder);
  const Json& confidences = stored_list(member(row, "confidences"), true, confidences_holder);
  const Json& bboxes = stored_list(member(row, "bboxes"), false, unused);
  const Json* mmc = stored_mapping(member(row, "mmc_data"), mmc_holder);
  const Json& per_plate = mmc ? stored_list(member(*mmc, "per_plate"), false, unused) : kEmptyList;
  const Json* alerts_value = member(row, "watchlist_alerts");
  const Json& alerts = alerts_value && alerts_value->is_array() ? *alerts_value : kEmptyList;

  const Json* id = member(row, "id");
  const Json* timestamp = member(row, "timestamp");
  ExportRecord record{};
  record.detection_id = id ? id : &kNull;
  record.timestamp = timestamp ? timestamp : &kEmptyText;
  auto seconds = [&row](const char* key) {
    const Json* v = member(row, key);
    return v ? rounded_seconds(*v) : Json(0);
  };
  record.processing_sec = seconds("processing_time");
  record.detector_sec = seconds("detector_time");
  record.ocr_sec = seconds("ocr_time");

  const size_t count = std::max<size_t>(plates.size(), 1);
  for (size_t i = 0; i < count; ++i) {
    const Json* vehicle = i < per_plate.size() && per_plate[i].is_object() ? &per_plate[i] : nullptr;
    record.plate = i < plates.size() ? &plates[i] : &kEmptyText;
    record.confidence = i < confidences.size() ? &confidences[i] : &kZero;
    record.bbox = i < bboxes.size() ? &bboxes[i] : &kEmptyList;
    for (size_t k = 0; k < kVehicleKeys.size(); ++k) {
      const Json* v = vehicle ? member(*vehicle, kVehicleKeys[k]) : nullptr;
      record.vehicle[k] = v ? v : &kEmptyText;
    }
    record.watchlist_label = &kEmptyText;
    for (const Json& alert : alerts) {
      const Json* plate = member(alert, "plate");
      if (plate && *plate == *record.plate) {
        const Json* label = member(alert, "label");
        record.watchlist_label = label ? label : &kNull;
        break;
      }
    }
    visit(record);
  }
}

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
      for_each_record(row, [&](const ExportRecord& r) { json_record(r, out); });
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
    for (size_t k = 0; k < kVehicleKeys.size(); ++k) record_[kVehicleKeys[k]] = *r.vehicle[k];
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

// What a page took while it was made: its rows as values and its text.
std::size_t page_cost(const std::vector<Json>& page, const std::string& text) {
  std::size_t values = page.capacity() * sizeof(Json);
  for (const Json& row : page) values += json_footprint(row) - sizeof(Json);
  return values + text.size();
}

// One export on its way to a client. The server's loop pulls it: each pull
// takes the text of the page read last and starts reading the next, so one
// page is read ahead while the previous one is being sent, and nothing more
// is read until the client has taken what was sent (a client that stops
// reading stops the export). Room for each page is taken from the answer's
// hold on the server's memory budget before the page is read (as much as
// the page before it took, values and text), and the page read ahead and the one being sent
// stay counted there, so an export whose client does not read gives way
// to others at a full budget. Shared by the pulling side and the page being
// read, so either may end first; the stream is woken when a page is ready.
class ExportStream : public std::enable_shared_from_this<ExportStream> {
 public:
  ExportStream(const Records& records, HistoryPages cursor, ExportWriter writer,
               std::shared_ptr<web::AnswerBudgetHold> hold)
      : records_(records),
        cursor_(std::move(cursor)),
        writer_(std::move(writer)),
        hold_(std::move(hold)),
        wake_(std::make_shared<web::StreamWake>()) {}

  const std::shared_ptr<web::StreamWake>& wake() const { return wake_; }

  // The first page, read by the caller within room it took (so that a
  // store error, or no room, before the first byte fails the request).
  void begin(const std::vector<Json>& first, std::size_t room) {
    writer_.page(first, ready_);
    last_ = first.empty() || cursor_.finished();
    if (last_) writer_.finish(ready_);
    has_ready_ = true;
    page_cost_ = page_cost(first, ready_);
    hold_->made(room, ready_.size());
  }

  web::StreamStep pull(std::string& out) {
    std::size_t room;
    {
      std::lock_guard lock(mutex_);
      if (failure_) std::rethrow_exception(failure_);  // the answer ends unfinished
      if (!has_ready_) return web::StreamStep::wait;
      out.swap(ready_);
      ready_.clear();
      has_ready_ = false;
      if (last_) return web::StreamStep::done;
      room = std::min(std::max(page_cost_, kLeastPageRoom), hold_->most());
    }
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
    auto self = shared_from_this();
    if (!records_.read_export_page([self, room] { self->read_next(room); })) {
      std::lock_guard lock(mutex_);
      failure_ = std::make_exception_ptr(RuntimeError("the export's page readers have stopped"));
      wake_->notify();
    }
  }

  // On a page reader; the cursor and the writer are only touched by one
  // page at a time (the next read starts after this one has handed over).
  void read_next(std::size_t room) {
    std::string text;
    bool last = false;
    std::size_t cost = 0;
    std::exception_ptr failure;
    try {
      const std::vector<Json> page = cursor_.next();
      writer_.page(page, text);
      last = page.empty() || cursor_.finished();
      if (last) writer_.finish(text);
      cost = page_cost(page, text);
    } catch (...) {
      failure = std::current_exception();
    }
    hold_->made(room, text.size());
    {
      std::lock_guard lock(mutex_);
      page_cost_ = cost;
      ready_ = std::move(text);
      has_ready_ = true;
      last_ = last;
      failure_ = failure;
    }
    wake_->notify();
  }

  const Records& records_;
  HistoryPages cursor_;
  ExportWriter writer_;
  const std::shared_ptr<web::AnswerBudgetHold> hold_;
  const std::shared_ptr<web::StreamWake> wake_;
  std::mutex mutex_;
  std::string ready_;
  bool has_ready_ = false;
  bool last_ = false;
  std::size_t page_cost_ = 0;
  std::exception_ptr failure_;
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
  for_each_record(row, [&out](const ExportRecord& r) { append_csv_record(out, r); });
}

web::Response history_export(const Records& records, const std::string& fmt, int64_t limit, bool pretty,
                             std::shared_ptr<web::AnswerBudgetHold> hold) {
  const Form form = fmt == "csv" ? Form::csv : pretty ? Form::json_pretty : Form::json_compact;
  HistoryPages cursor = records.export_pages(limit);
  const std::size_t room = std::min(records.history_page_size(cursor.next_size(), 0), hold->most());
  hold->reserve_or_refuse(room);
  const std::vector<Json> first = cursor.next();
  auto stream = std::make_shared<ExportStream>(records, std::move(cursor), ExportWriter(form), std::move(hold));
  stream->begin(first, room);
  web::Response answer = web::Response::pull_stream(
      form == Form::csv ? "text/csv" : "application/json",
      [stream](std::string& out) { return stream->pull(out); }, stream->wake());
  if (form == Form::csv) answer.set_header("Content-Disposition", "attachment; filename=anpr_history.csv");
  return answer;
}

}  // namespace zantrel::server
