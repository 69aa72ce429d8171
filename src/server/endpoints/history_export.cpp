#include "server/endpoints/history_export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "common/text_format.h"
#include "server/endpoints/history_rows.h"

namespace zantrel::server {
namespace {

// Detections per read: each page is one short read of the file.
constexpr int64_t kPageRows = 500;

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

// ------------------------------------------------------------ reading

// Walks the newest `limit` detections (all when negative) page by page:
// hands each page, with its watchlist_alerts added, to `page_done`, which
// returns false to stop. `first` is the first page when already read.
template <class PageDone>
void walk_history(const store::ANPRDatabase& db, const store::WatchlistMatcher& matcher, int64_t limit,
                  std::vector<Json> first, PageDone&& page_done) {
  int64_t remaining = limit;
  auto next_count = [&remaining] { return remaining < 0 ? kPageRows : std::min(kPageRows, remaining); };
  std::vector<Json> page = std::move(first);
  while (!page.empty()) {
    if (remaining >= 0) remaining -= static_cast<int64_t>(page.size());
    const auto after = store::ANPRDatabase::history_position(page.back());
    _enrich_watchlist_data(page, matcher);
    if (!page_done(page)) return;
    if (remaining == 0) return;
    page = db.get_history_page(after, next_count());
  }
}

}  // namespace

void append_export_records(const Json& row, Json& out) {
  for_each_record(row, [&out](const ExportRecord& r) {
    Json record = Json::object();
    record["detection_id"] = *r.detection_id;
    record["timestamp"] = *r.timestamp;
    record["plate"] = *r.plate;
    record["confidence"] = *r.confidence;
    record["bbox"] = *r.bbox;
    record["processing_sec"] = r.processing_sec;
    record["detector_sec"] = r.detector_sec;
    record["ocr_sec"] = r.ocr_sec;
    for (size_t k = 0; k < kVehicleKeys.size(); ++k) record[kVehicleKeys[k]] = *r.vehicle[k];
    record["watchlist_label"] = *r.watchlist_label;
    out.push_back(std::move(record));
  });
}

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

web::Response history_export(std::shared_ptr<store::ANPRDatabase> db, const std::string& fmt, int64_t limit) {
  if (limit <= 0) limit = -1;  // every detection
  store::WatchlistMatcher matcher = db->watchlist_matcher();
  std::vector<Json> first = db->get_history_page(std::nullopt, limit < 0 ? kPageRows : std::min(kPageRows, limit));

  if (fmt != "csv") {
    Json records = Json::array();
    walk_history(*db, matcher, limit, std::move(first), [&records](const std::vector<Json>& page) {
      for (const Json& row : page) append_export_records(row, records);
      return true;
    });
    return web::Response::json(std::move(records));
  }

  // The stream's own copy of what it needs; it runs on the connection's
  // thread after this handler has returned.
  struct CsvWalk {
    std::shared_ptr<store::ANPRDatabase> db;
    store::WatchlistMatcher matcher;
    int64_t limit;
    std::vector<Json> first;
  };
  auto walk = std::make_shared<CsvWalk>(CsvWalk{std::move(db), std::move(matcher), limit, std::move(first)});
  web::Response answer = web::Response::stream("text/csv", [walk](web::StreamSink& sink) {
    if (walk->first.empty()) {
      sink.write(kEmptyExportCsv);
      return;
    }
    std::string chunk;
    append_export_csv_header(chunk);
    walk_history(*walk->db, walk->matcher, walk->limit, std::move(walk->first),
                 [&chunk, &sink](const std::vector<Json>& page) {
                   for (const Json& row : page) append_export_csv_rows(row, chunk);
                   const bool sent = sink.write(chunk);
                   chunk.clear();
                   return sent;
                 });
  });
  answer.set_header("Content-Disposition", "attachment; filename=anpr_history.csv");
  return answer;
}

}  // namespace zantrel::server
