#include "server/core/history_rows.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "common/errors.h"
#include "common/text_format.h"

namespace zantrel::server {
namespace {

const Json* member(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// The detection id as it goes into file names ("17"), or none when the row
// has no usable id.
std::optional<std::string> id_text(const Json& row) {
  for (const char* key : {"id", "detection_id"}) {
    const Json* v = member(row, key);
    if (!v) continue;
    if (v->is_number_integer() && v->get<int64_t>() != 0) return std::to_string(v->get<int64_t>());
    if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
    if (v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  }
  return std::nullopt;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

constexpr const char* kImagePrefix = "/api/images/";

}  // namespace

Json rounded_seconds(const Json& value) {
  if (!value.is_number()) return 0;
  const double seconds = value.get<double>();
  if (seconds == 0) return 0;
  if (value.is_number_float()) return round_half_even(seconds, 3);
  return value;  // a whole number stays whole
}

bool is_set(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

const Json* stored_value(const Json& value, Json& holder) {
  if (!value.is_string()) return &value;
  try {
    holder = parse_json(value.get_ref<const std::string&>());
  } catch (const ValueError&) {
    return nullptr;
  }
  return &holder;
}

std::vector<std::string> plate_texts(const Json& plates) {
  std::vector<std::string> texts;
  Json decoded;
  const Json* list = stored_value(plates, decoded);
  if (!list || !list->is_array()) return texts;
  texts.reserve(list->size());
  for (const Json& plate : *list) {
    if (plate.is_string()) texts.push_back(plate.get<std::string>());
  }
  return texts;
}

namespace {

// A copy of the stored text of a row's column, or none when it is absent,
// null or not text. A copy, not a pointer into the row: the row takes new
// members below, and an insertion into an ordered Json object may move (copy
// and free) every member it holds.
std::optional<std::string> stored_text(const Json& row, const char* key) {
  const Json* v = member(row, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The image addresses of a row whose files were never recorded the way this
// server records them (rows of an older store): found by looking for the
// files, the crops up to the first missing index.
void probe_image_files(const std::string& id, const std::filesystem::path& images, Json& full, Json& crops) {
  const std::string full_name = id + "_full.jpg";
  if (file_exists(images / full_name)) full = kImagePrefix + full_name;
  for (int i = 0;; ++i) {
    const std::string crop_name = id + "_crop_" + std::to_string(i) + ".jpg";
    if (!file_exists(images / crop_name)) break;
    crops.push_back(kImagePrefix + crop_name);
  }
}

}  // namespace

void _enrich_image_urls(Json& row, const std::optional<ResultsFolders>& folders) {
  const std::optional<std::string> id = id_text(row);

  const std::optional<std::string> thumbnail = stored_text(row, "thumbnail_path");
  if (thumbnail && !thumbnail->empty())
    row["thumbnail_url"] = kImagePrefix + *thumbnail;
  else
    row["thumbnail_url"] = nullptr;

  Json full = nullptr;
  Json crops = Json::array();
  if (id && folders) {
    // The recognition service stores the names of a detection's files in
    // the row's own transaction, after writing them: the full picture's
    // name when it was written, the thumbnail's when it was written too, and
    // then one crop per box followed. A row holding no name had no files
    // saved. Only a row holding a name of another form is looked up on disk.
    const std::optional<std::string> image = stored_text(row, "image_path");
    const std::string full_name = *id + "_full.jpg";
    if (image && *image == full_name) {
      full = kImagePrefix + full_name;
      const Json* boxes = member(row, "bboxes");
      if (thumbnail && *thumbnail == *id + "_thumb.jpg" && boxes && boxes->is_array()) {
        std::string crop_url = kImagePrefix + *id + "_crop_";
        const std::size_t stem = crop_url.size();
        for (std::size_t i = 0; i < boxes->size(); ++i) {
          crop_url.resize(stem);
          crop_url += std::to_string(i);
          crop_url += ".jpg";
          crops.push_back(crop_url);
        }
      }
    } else if (image && !image->empty()) {
      probe_image_files(*id, folders->images_of(std::strtoll(id->c_str(), nullptr, 10)), full, crops);
    }
  }
  row["full_image_url"] = std::move(full);
  row["crop_urls"] = std::move(crops);

  static constexpr const char* kDurations[][2] = {
      {"processing_time", "processing_sec"}, {"detector_time", "detector_sec"}, {"ocr_time", "ocr_sec"}};
  for (const auto& [stored, answered] : kDurations) {
    const Json* v = member(row, stored);
    if (!v) continue;
    Json seconds = rounded_seconds(*v);  // read before the insertion below can move *v
    row[answered] = std::move(seconds);
  }
}

void _enrich_watchlist_data(std::vector<Json>& rows, const store::WatchlistMatcher& matcher, MarksOf marks) {
  for (Json& row : rows) {
    Json alerts = Json::array();
    const Json* plates = member(row, "plates");
    if (plates && !matcher.empty()) {
      matcher.for_each_match(plate_texts(*plates), marks == MarksOf::first_of_each_plate,
                             [&alerts](const std::string& plate, const std::string& label) {
                               Json item = Json::object();
                               item["plate"] = plate;
                               item["label"] = label;
                               alerts.push_back(std::move(item));
                             });
    }
    row["watchlist_alerts"] = std::move(alerts);
  }
}

WatchlistMarks::WatchlistMarks(const std::vector<Json>& rows, const store::WatchlistMatcher& matcher, MarksOf marks)
    : matcher_(matcher), marks_(marks) {
  if (matcher.empty()) return;
  rows_.resize(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Json* plates = member(rows[r], "plates");
    if (!plates) continue;
    const std::vector<std::string> texts = plate_texts(*plates);
    const bool first_only = marks == MarksOf::first_of_each_plate;
    store::MatchExtent of_row;
    if (kept_) {
      std::vector<Kept>& kept = rows_[r];
      of_row = matcher.for_each_match(texts, first_only, [&](const std::string& plate, const std::string& label) {
        kept.push_back({static_cast<std::size_t>(&plate - texts.data()), &label});
      });
    } else {
      of_row = matcher.extent(texts, first_only);
    }
    extent_.matches += of_row.matches;
    extent_.bytes += of_row.bytes;
    if (of_row.matches > 0) ++rows_marked_;
    if (kept_ && extent_.matches > static_cast<int64_t>(kKeptMatches)) {
      // Too many to keep: counted only, and matched again when made.
      kept_ = false;
      std::vector<std::vector<Kept>>().swap(rows_);
    }
  }
}

std::size_t WatchlistMarks::kept_bytes() const {
  std::size_t bytes = rows_.capacity() * sizeof(rows_[0]);
  for (const std::vector<Kept>& kept : rows_) bytes += kept.capacity() * sizeof(Kept);
  return bytes;
}

template <class Visit>
void WatchlistMarks::for_each_mark(const Json& row, std::size_t r, Visit&& visit) const {
  if (matcher_.empty()) return;
  const Json* plates = member(row, "plates");
  if (!plates) return;
  if (!kept_) {
    matcher_.for_each_match(plate_texts(*plates), marks_ == MarksOf::first_of_each_plate, visit);
    return;
  }
  if (r >= rows_.size() || rows_[r].empty()) return;
  const std::vector<std::string> texts = plate_texts(*plates);
  for (const Kept& k : rows_[r]) visit(texts[k.plate], *k.label);
}

void WatchlistMarks::add_to(std::vector<Json>& rows) const {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Json alerts = Json::array();
    for_each_mark(rows[r], r, [&alerts](const std::string& plate, const std::string& label) {
      Json item = Json::object();
      item["plate"] = plate;
      item["label"] = label;
      alerts.push_back(std::move(item));
    });
    rows[r]["watchlist_alerts"] = std::move(alerts);
  }
}

namespace {

// How a row's watchlist_alerts member is laid out in an answer's text, the
// row `depth` lists or objects deep: its members one deeper, the marks in
// the list two, their own members three (as json.h lays out any value).
class MarksLayout {
 public:
  MarksLayout(AnswerForm form, int depth) : indented_(form == AnswerForm::indented), depth_(depth) {}

  // A new line (indented form only) at `below` levels under the row.
  std::size_t line_bytes(int below) const {
    return indented_ ? 1 + 2 * static_cast<std::size_t>(depth_ + below) : 0;
  }
  void line(std::string& out, int below) const {
    if (!indented_) return;
    out += '\n';
    out.append(2 * static_cast<std::size_t>(depth_ + below), ' ');
  }
  // A row's closing brace, with the line before it when it has members.
  std::size_t closing_bytes(const Json& row) const { return row.empty() ? 1 : line_bytes(0) + 1; }

  // The member up to its list: the comma after the row's last member (none
  // for a row without members), its line and its key.
  void open_member(std::string& out, const Json& row) const {
    if (!row.empty()) out += ',';
    line(out, 1);
    out += kKey;
    out += separator();
  }
  std::size_t member_bytes(const Json& row) const {
    return (row.empty() ? 0 : 1) + line_bytes(1) + kKey.size() + separator().size();
  }
  // A mark, the `first` of its list or after a comma, its texts' bytes
  // apart (answer_text_bytes).
  void mark(std::string& out, bool first, const std::string& plate, const std::string& label) const {
    if (!first) out += ',';
    line(out, 2);
    out += '{';
    line(out, 3);
    out += kPlate;
    out += separator();
    append_answer_text(out, plate);
    out += ',';
    line(out, 3);
    out += kLabel;
    out += separator();
    append_answer_text(out, label);
    line(out, 2);
    out += '}';
  }
  std::size_t mark_bytes(bool first) const {
    return (first ? 0 : 1) + 2 * line_bytes(2) + 2 * line_bytes(3) + 3 + kPlate.size() + kLabel.size() +
           2 * separator().size() + 4;
  }
  // A list that holds marks: its brackets, the line before the closing one.
  std::size_t list_bytes() const { return 2 + line_bytes(1); }
  void close_list(std::string& out) const {
    line(out, 1);
    out += ']';
  }
  static constexpr std::size_t kEmptyList = 2;  // "[]"

 private:
  static constexpr std::string_view kKey = "\"watchlist_alerts\"";
  static constexpr std::string_view kPlate = "\"plate\"";
  static constexpr std::string_view kLabel = "\"label\"";
  std::string_view separator() const { return indented_ ? ": " : ":"; }

  const bool indented_;
  const int depth_;
};

}  // namespace

std::size_t WatchlistMarks::text_bytes(const std::vector<Json>& rows, AnswerForm form, bool alone) const {
  const MarksLayout layout(form, alone ? 0 : 1);
  const auto matches = static_cast<std::size_t>(extent_.matches);
  std::size_t bytes = static_cast<std::size_t>(extent_.bytes) + (rows.size() - rows_marked_) * MarksLayout::kEmptyList +
                      rows_marked_ * layout.list_bytes() + rows_marked_ * layout.mark_bytes(true) +
                      (matches - rows_marked_) * layout.mark_bytes(false);
  for (const Json& row : rows) bytes += layout.member_bytes(row);
  return bytes;
}

std::string WatchlistMarks::answer_text(const std::vector<Json>& rows, AnswerForm form, bool alone,
                                        const std::function<void(std::size_t)>& copying) const {
  const int depth = alone ? 0 : 1;
  const MarksLayout layout(form, depth);
  const MarksLayout list_layout(form, 0);
  const bool marked = extent_.matches > 0;
  // The rows' own text. Without marks each row's empty list is written in
  // its place at once, and that is the answer; with marks, where each row's
  // member goes (before its closing brace) is noted, and the answer is put
  // together below.
  std::string own;
  std::vector<std::size_t> places;
  if (marked) places.reserve(rows.size());
  if (!alone) own += '[';
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!alone) {
      if (r > 0) own += ',';
      list_layout.line(own, 1);
    }
    const Json& row = rows[r];
    append_answer(own, row, form, depth);
    const std::size_t place = own.size() - layout.closing_bytes(row);
    if (marked) {
      places.push_back(place);
      continue;
    }
    const std::string closing = own.substr(place);
    own.resize(place);
    layout.open_member(own, row);
    own += "[]";
    own += closing;
  }
  if (!alone) {
    if (!rows.empty()) list_layout.line(own, 0);
    own += ']';
  }
  if (!marked) return own;

  if (copying) copying(own.size());
  std::string text;
  text.reserve(own.size() + text_bytes(rows, form, alone));
  std::size_t from = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    text.append(own, from, places[r] - from);
    from = places[r];
    layout.open_member(text, rows[r]);
    bool first = true;
    for_each_mark(rows[r], r, [&](const std::string& plate, const std::string& label) {
      if (first) text += '[';
      layout.mark(text, first, plate, label);
      first = false;
    });
    if (first)
      text += "[]";
    else
      layout.close_list(text);
  }
  text.append(own, from, std::string::npos);
  return text;
}

// ---------------------------------------------------------------- the export

namespace {

const Json kNull = nullptr;
const Json kEmptyText = "";
const Json kZero = 0;
const Json kEmptyList = Json::array();

const Json* member_of(const Json& value, const char* key) {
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
    const Json* decoded = stored_value(*value, holder);
    if (decoded && decoded->is_array()) return *decoded;
  }
  return kEmptyList;
}

// The vehicle-attribute data: a mapping, or the mapping its JSON text holds.
const Json* stored_mapping(const Json* value, Json& holder) {
  if (!value || !is_set(*value)) return nullptr;
  if (value->is_object()) return value;
  if (value->is_string()) {
    const Json* decoded = stored_value(*value, holder);
    if (decoded && decoded->is_object()) return decoded;
  }
  return nullptr;
}

}  // namespace

void for_each_export_record(const Json& row, const std::function<void(const ExportRecord&)>& visit) {
  // Plates and confidences kept as text are decoded here; boxes and the
  // per-plate list are used as they are.
  Json plates_holder, confidences_holder, mmc_holder, unused;
  const Json& plates = stored_list(member_of(row, "plates"), true, plates_holder);
  const Json& confidences = stored_list(member_of(row, "confidences"), true, confidences_holder);
  const Json& bboxes = stored_list(member_of(row, "bboxes"), false, unused);
  const Json* mmc = stored_mapping(member_of(row, "mmc_data"), mmc_holder);
  const Json& per_plate = mmc ? stored_list(member_of(*mmc, "per_plate"), false, unused) : kEmptyList;
  const Json* alerts_value = member_of(row, "watchlist_alerts");
  const Json& alerts = alerts_value && alerts_value->is_array() ? *alerts_value : kEmptyList;

  const Json* id = member_of(row, "id");
  const Json* timestamp = member_of(row, "timestamp");
  ExportRecord record{};
  record.detection_id = id ? id : &kNull;
  record.timestamp = timestamp ? timestamp : &kEmptyText;
  auto seconds = [&row](const char* key) {
    const Json* v = member_of(row, key);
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
    for (size_t k = 0; k < kExportVehicleKeys.size(); ++k) {
      const Json* v = vehicle ? member_of(*vehicle, kExportVehicleKeys[k]) : nullptr;
      record.vehicle[k] = v ? v : &kEmptyText;
    }
    record.watchlist_label = &kEmptyText;
    for (const Json& alert : alerts) {
      const Json* plate = member_of(alert, "plate");
      if (plate && *plate == *record.plate) {
        const Json* label = member_of(alert, "label");
        record.watchlist_label = label ? label : &kNull;
        break;
      }
    }
    visit(record);
  }
}

}  // namespace zantrel::server
