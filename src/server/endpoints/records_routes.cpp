// The records routes: statistics, the detection history (browse, search,
// export, delete), the watchlist and its alerts. Every handler works on the
// store the state holds at the moment it runs; without one each route gives
// its fixed empty answer or fault.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/text_format.h"
#include "common/unicode.h"
#include "server/core/memory_return.h"
#include "server/core/records.h"
#include "server/core/request_counters.h"
#include "server/core/server_log.h"
#include "server/endpoints/history_export.h"
#include "server/endpoints/history_rows.h"
#include "server/endpoints/registry.h"
#include "server/http/pretty_json.h"
#include "settings/settings.h"

namespace zantrel::server {
namespace {

using web::HttpError;
using web::ParamType;
using web::Request;
using web::Response;

constexpr const char* kNoStore = "Database not initialized";
// The longest watchlist plate and label a client may add, in characters.
constexpr std::size_t kMaxWatchlistPlate = 64;
constexpr std::size_t kMaxWatchlistLabel = 200;

std::shared_ptr<store::ANPRDatabase> store_or_fail(Records& records, int status) {
  auto db = records.store();
  if (!db) throw HttpError(status, kNoStore);
  return db;
}

int64_t clamped(std::optional<int64_t> value, int64_t low, int64_t high) {
  return std::max(low, std::min(value.value_or(low), high));
}

// A stored JSON column: the value itself, or what its text decodes to (null
// when it does not decode).
Json decoded(const Json& value) {
  if (!value.is_string()) return value;
  try {
    return parse_json(value.get_ref<const std::string&>());
  } catch (const ValueError&) {
    return nullptr;
  }
}

// Enriches rows the way every history answer carries them.
Json history_answer(Records& records, std::vector<Json> rows, const store::ANPRDatabase& db) {
  const std::optional<ResultsFolders> folders = records.results();
  for (Json& row : rows) _enrich_image_urls(row, folders);
  if (!rows.empty()) _enrich_watchlist_data(rows, *db.current_watchlist());
  Json list = Json::array();
  for (Json& row : rows) list.push_back(std::move(row));
  return list;
}

// ------------------------------------------------------------ statistics

Response stats(Records& records, const RequestCounters& counters, const Request&) {
  auto db = records.store();
  if (!db) return Response::json({{"error", kNoStore}});
  Json answer = db->get_statistics();
  answer["uptime"] = uptime_seconds(counters.start_time());
  answer["requests_served"] = counters.recognised();
  return Response::json(std::move(answer));
}

Response stats_chart(Records& records, const Request& r) {
  auto db = records.store();
  if (!db) return Response::json({{"hourly", Json::array()}, {"top_plates", Json::array()}, {"success_rate", 0}});
  Json hourly = db->get_hourly_stats(r.integer("period").value_or(24));
  Json top_plates = db->get_top_plates(5);
  const Json totals = db->get_statistics();
  const int64_t total = totals["total_detections"].get<int64_t>();
  const int64_t successful = totals["successful_detections"].get<int64_t>();
  Json success_rate = 0;
  if (total > 0) success_rate = round_half_even(static_cast<double>(successful) / static_cast<double>(total) * 100, 1);
  Json answer = Json::object();
  answer["hourly"] = std::move(hourly);
  answer["top_plates"] = std::move(top_plates);
  answer["success_rate"] = std::move(success_rate);
  return Response::json(std::move(answer));
}

// --------------------------------------------------------------- history

// A list of records as the answer; a long one has the freed heap handed
// back to the system once it has gone (memory_return.h).
Response large_answer(Json rows) {
  if (rows.size() >= kLargeAnswerRows) note_large_answer();
  return Response::json(std::move(rows));
}

// What a page of history may take while its answer is made, from its
// limit (the room taken before it is made).
std::size_t history_page_cost(const Request& r) {
  return static_cast<std::size_t>(clamped(r.integer("limit"), 1, 1000)) * kHistoryRecordCost;
}

Response history(Records& records, const Request& r) {
  auto db = records.store();
  if (!db) return Response::json(Json::array());
  const int64_t limit = clamped(r.integer("limit"), 1, 1000);
  const int64_t offset = std::max<int64_t>(0, r.integer("offset").value_or(0));
  return large_answer(history_answer(records, db->get_history(limit, offset), *db));
}

Response history_search(Records& records, const Request& r) {
  auto db = records.store();
  if (!db) return Response::json(Json::array());
  store::SearchFilters filters{
      .query = r.text("q").value_or(""),
      .date_from = r.text("date_from"),
      .date_to = r.text("date_to"),
      .min_confidence = r.number("min_confidence").value_or(0),
      .mmc_make = r.text("mmc_make").value_or(""),
      .mmc_model = r.text("mmc_model").value_or(""),
      .mmc_color = r.text("mmc_color").value_or(""),
      .mmc_type = r.text("mmc_type").value_or(""),
      .mmc_nation = r.text("mmc_nation").value_or(""),
      .mmc_side = r.text("mmc_side").value_or(""),
      .limit = clamped(r.integer("limit"), 1, 1000),
      .offset = std::max<int64_t>(0, r.integer("offset").value_or(0)),
  };
  return large_answer(history_answer(records, db->search_plates(filters), *db));
}

Response history_export_route(Records& records, const Request& r) {
  auto db = store_or_fail(records, 404);
  note_large_answer();
  return history_export(records.export_readers(), std::move(db), r.text("fmt").value_or(""), r.integer("limit").value_or(0),
                        web::PrettyJSONMiddleware::pretty_requested(r), r.answer_budget());
}

Response history_detail(Records& records, const Request& r) {
  auto db = store_or_fail(records, 404);
  auto row = db->get_detection(*r.integer("detection_id"));
  if (!row) throw HttpError(404, "Detection not found");
  std::vector<Json> rows{std::move(*row)};
  return Response::json(std::move(history_answer(records, std::move(rows), *db).at(0)));
}

Response history_delete(Records& records, const Request& r) {
  auto db = store_or_fail(records, 404);
  if (!db->delete_detection(*r.integer("detection_id"))) throw HttpError(404, "Detection not found");
  return Response::json({{"deleted", true}});
}

// One element of a batch delete's `ids` as a detection id: whole numbers as
// they are, reals truncated toward zero, true/false as 1/0, and text holding
// a whole number. Anything else, or a number beyond 64 bits, is refused.
int64_t batch_id(const Json& v, size_t index) {
  auto refuse = [&](const char* why) -> HttpError {
    return HttpError(400, "ids[" + std::to_string(index) + "] " + why + ": " + dump_answer_compact(v, NonFinite::literal));
  };
  switch (v.type()) {
    case Json::value_t::number_integer: return v.get<int64_t>();
    case Json::value_t::number_unsigned:
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw refuse("is out of range");
      return static_cast<int64_t>(v.get<uint64_t>());
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_float: {
      const double d = std::trunc(v.get<double>());
      if (std::isnan(d)) throw refuse("is not a number");
      // 2^63 is the first double beyond int64.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) throw refuse("is out of range");
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string: {
      const std::string& text = v.get_ref<const std::string&>();
      if (auto n = parse_int(text)) return *n;
      // parse_int refuses both malformed text and whole numbers beyond 64 bits.
      std::string digits = unicode_strip(text);
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.erase(0, 1);
      const bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '_';
      });
      throw refuse(whole ? "is out of range" : "is not a whole number");
    }
    default: throw refuse("is not a whole number");
  }
}

Response history_batch_delete(Records& records, const Request& r) {
  auto db = store_or_fail(records, 404);
  const Json body = r.json_object();
  auto it = body.find("ids");
  if (it == body.end() || !it->is_array() || it->empty()) throw HttpError(400, "ids must be a non-empty list");
  std::vector<int64_t> ids;
  ids.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) ids.push_back(batch_id((*it)[i], i));
  return Response::json({{"deleted", db->delete_detections(ids)}});
}

// ------------------------------------------------------------- watchlist

Response watchlist_list(Records& records, const Request&) {
  auto db = records.store();
  if (!db) return Response::json(Json::array());
  return Response::json(db->get_watchlist());
}

// The most entries the watchlist may hold (storage.max_watchlist): read
// when an entry is added, so a settings change applies to the next add.
int64_t watchlist_limit(const settings::LiveSettings& config) { return config.settings()->storage.max_watchlist; }

Response watchlist_add(Records& records, const settings::LiveSettings& config, ServerLog& log, const Request& r) {
  auto db = store_or_fail(records, 503);
  const Json& item = r.body_model();
  const std::string plate = item["plate"].get<std::string>();
  const std::string label = item["label"].is_string() ? item["label"].get<std::string>() : "";
  if (unicode_strip(plate).empty()) throw HttpError(400, "Plate text is required");
  int64_t id = 0;
  try {
    id = db->add_watchlist(plate, label, watchlist_limit(config));
  } catch (const store::WatchlistFull& e) {
    throw HttpError(409, "Watchlist is full: it holds the most entries allowed (" +
                             std::to_string(e.max_entries()) + "); remove an entry before adding another");
  } catch (const ValueError&) {
    // Nothing but spaces and hyphens: an entry that would match every plate.
    throw HttpError(400, "Plate text is required");
  }
  add_log(log, "Watchlist: added '" + client_text(plate) + "' [" + client_text(label) + "]", "info");
  Json answer = Json::object();
  answer["id"] = id;
  answer["plate"] = unicode_strip(unicode_upper(plate));
  answer["label"] = label;
  return Response::json(std::move(answer));
}

Response watchlist_remove(Records& records, ServerLog& log, const Request& r) {
  auto db = store_or_fail(records, 503);
  const int64_t id = *r.integer("watchlist_id");
  if (!db->remove_watchlist(id)) throw HttpError(404, "Watchlist entry not found");
  add_log(log, "Watchlist: removed entry #" + std::to_string(id), "info");
  return Response::json({{"deleted", true}});
}

// ---------------------------------------------------------------- alerts

// Adds mmc_color, mmc_make and mmc_model of the vehicle that carried the
// alert's plate, when its detection still exists and has a make for it.
void join_vehicle(Json& alert, const store::ANPRDatabase& db) {
  const Json& detection_id = alert["detection_id"];
  if (!detection_id.is_number_integer() || detection_id.get<int64_t>() == 0) return;
  auto detection = db.get_detection(detection_id.get<int64_t>());
  if (!detection) return;

  Json mmc = is_set((*detection)["mmc_data"]) ? decoded((*detection)["mmc_data"]) : Json::object();
  Json per_plate = mmc.is_object() && mmc.contains("per_plate") ? mmc["per_plate"] : Json::array();
  Json plates = detection->contains("plates") ? decoded((*detection)["plates"]) : Json::array();
  if (!per_plate.is_array()) per_plate = Json::array();
  if (!plates.is_array()) plates = Json::array();

  // The first plate equal to the alert's; the first plate when none is.
  size_t index = 0;
  for (size_t i = 0; i < plates.size(); ++i) {
    if (plates[i] == alert["plate"]) {
      index = i;
      break;
    }
  }
  if (index >= per_plate.size() || !per_plate[index].is_object()) return;
  const Json& vehicle = per_plate[index];
  auto make = vehicle.find("mmc_make");
  if (make == vehicle.end() || !is_set(*make)) return;
  for (const char* key : {"mmc_color", "mmc_make", "mmc_model"}) {
    auto v = vehicle.find(key);
    alert[key] = v == vehicle.end() ? Json("") : *v;
  }
}

Response alerts_list(Records& records, const Request& r) {
  auto db = records.store();
  if (!db) return Response::json(Json::array());
  Json alerts = db->get_alerts(clamped(r.integer("limit"), 1, 500));
  for (Json& alert : alerts) join_vehicle(alert, *db);
  return Response::json(std::move(alerts));
}

Response alerts_count(Records& records, const Request&) {
  auto db = records.store();
  return Response::json({{"count", db ? db->get_alert_count(true) : 0}});
}

Response alerts_mark_read(Records& records, const Request&) {
  auto db = records.store();
  return Response::json({{"marked", db ? db->mark_alerts_read() : 0}});
}

}  // namespace

void register_records_routes(web::RouteTable& routes, Records& records, const RequestCounters& counters,
                             const settings::LiveSettings& config, ServerLog& log) {
  using web::path_param;
  using web::query;
  const std::vector<std::string> stats_tag{"Stats"};
  const std::vector<std::string> watchlist_tag{"Watchlist"};

  routes.add({.method = "GET", .path = "/api/stats", .name = "stats", .tags = stats_tag, .handler = bind_services(stats, records, counters)});
  routes.add({.method = "GET", .path = "/api/stats/chart", .name = "stats_chart", .tags = stats_tag,
              .params = {query("period", ParamType::integer, 24)}, .handler = bind_services(stats_chart, records)});
  routes.add({.method = "GET", .path = "/api/history", .name = "history", .tags = stats_tag,
              .params = {query("limit", ParamType::integer, 100), query("offset", ParamType::integer, 0)},
              .other_answers = {answers::answers_waiting()}, .answer_cost = history_page_cost,
              .handler = bind_services(history, records)});
  routes.add({.method = "GET", .path = "/api/history/search", .name = "history_search", .tags = stats_tag,
              .params = {query("q", ParamType::string, ""), query("date_from", ParamType::string),
                         query("date_to", ParamType::string), query("min_confidence", ParamType::number, 0),
                         query("mmc_make", ParamType::string, ""), query("mmc_model", ParamType::string, ""),
                         query("mmc_color", ParamType::string, ""), query("mmc_type", ParamType::string, ""),
                         query("mmc_nation", ParamType::string, ""), query("mmc_side", ParamType::string, ""),
                         query("limit", ParamType::integer, 100), query("offset", ParamType::integer, 0)},
              .other_answers = {answers::answers_waiting()}, .answer_cost = history_page_cost,
              .handler = bind_services(history_search, records)});
  routes.add({.method = "GET", .path = "/api/history/export/{fmt}", .name = "history_export", .tags = stats_tag,
              .description = "Export history. limit=0 (default) exports all records.",
              .params = {path_param("fmt"), query("limit", ParamType::integer, 0)},
              .other_answers = {answers::no_store(404), answers::answers_waiting()},
              .handler = bind_services(history_export_route, records)});
  const web::OtherAnswer no_detection{404, "No detection with this id."};
  routes.add({.method = "GET", .path = "/api/history/{detection_id}", .name = "history_detail", .tags = stats_tag,
              .params = {path_param("detection_id", ParamType::integer)},
              .other_answers = {no_detection, answers::no_store(404)}, .handler = bind_services(history_detail, records)});
  routes.add({.method = "DELETE", .path = "/api/history/{detection_id}", .name = "history_delete",
              .tags = stats_tag, .params = {path_param("detection_id", ParamType::integer)},
              .other_answers = {no_detection, answers::no_store(404)}, .handler = bind_services(history_delete, records)});
  routes.add({.method = "POST", .path = "/api/history/batch-delete", .name = "history_batch_delete",
              .tags = stats_tag,
              .request_schema = request_body_schema(
                  routes, "BatchDeleteRequest",
                  {{"ids", {{"type", "array"}, {"items", {{"type", "integer"}}}, {"minItems", 1}}}}, {"ids"}),
              .other_answers = answers::with_body(
                  {answers::not_a_json_object(),
                   {400, "ids is not a non-empty list of detection ids; nothing was deleted."},
                   answers::no_store(404)}),
              .handler = bind_services(history_batch_delete, records)});

  routes.add({.method = "GET", .path = "/api/watchlist", .name = "watchlist_list", .tags = watchlist_tag,
              .handler = bind_services(watchlist_list, records)});
  routes.add({.method = "POST", .path = "/api/watchlist", .name = "watchlist_add", .tags = watchlist_tag,
              .body = web::JsonBody{.schema_name = "WatchlistItem",
                                    .fields = {web::BodyField{.name = "plate", .max_length = kMaxWatchlistPlate},
                                               web::BodyField{.name = "label", .required = false,
                                                              .default_value = "",
                                                              .max_length = kMaxWatchlistLabel}}},
              .other_answers = answers::with_body(
                  {{400, "The plate text is empty (or only blanks and hyphens, which would match every plate)."},
                   {409, "The watchlist is full (storage.max_watchlist entries); nothing was added. Remove an entry "
                         "first."},
                   answers::no_store(503)}),
              .handler = bind_services(watchlist_add, records, config, log)});
  routes.add({.method = "DELETE", .path = "/api/watchlist/{watchlist_id}", .name = "watchlist_remove",
              .tags = watchlist_tag, .params = {path_param("watchlist_id", ParamType::integer)},
              .other_answers = {{404, "No watchlist entry with this id."}, answers::no_store(503)},
              .handler = bind_services(watchlist_remove, records, log)});
  routes.add({.method = "GET", .path = "/api/alerts", .name = "alerts_list", .tags = watchlist_tag,
              .params = {query("limit", ParamType::integer, 50)}, .handler = bind_services(alerts_list, records)});
  routes.add({.method = "GET", .path = "/api/alerts/count", .name = "alerts_count", .tags = watchlist_tag,
              .handler = bind_services(alerts_count, records)});
  routes.add({.method = "POST", .path = "/api/alerts/read", .name = "alerts_mark_read", .tags = watchlist_tag,
              .handler = bind_services(alerts_mark_read, records)});
}

}  // namespace zantrel::server
