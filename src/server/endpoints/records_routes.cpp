// The records routes: statistics, the detection history (browse, search,
// export, delete), the watchlist and its alerts. Each handler reads the
// request, calls one function of the records (records.h: the history rows
// with their image addresses and watchlist marks, the watchlist's limit and
// log lines, the alerts joined with their vehicles) and shapes the answer.
// Without a store open (StoreNotOpen) each route gives its fixed empty
// answer or fault.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/process_heap.h"
#include "common/text_format.h"
#include "common/unicode.h"
#include "server/core/records.h"
#include "server/core/request_counters.h"
#include "server/endpoints/answer_room.h"
#include "server/endpoints/history_export.h"
#include "server/endpoints/registry.h"
#include "server/http/pretty_json.h"

namespace zantrel::server {
namespace {

using web::HttpError;
using web::ParamType;
using web::Request;
using web::Response;

// A route's handler whose store may be busy with another program (its file
// held past the store's 5 s wait): then refused as a busy server, 503 with
// Retry-After and `text` (a change of many rows keeps the steps it made).
web::Handler refused_when_busy(web::Handler handler, const char* text = kStoreBusyText) {
  return [handler = std::move(handler), text](const Request& r) -> Response {
    try {
      return handler(r);
    } catch (const std::exception& e) {
      if (store_busy(e)) throw web::busy_fault(text);
      throw;
    }
  };
}

// What `call` gives; while no store is open, the fault `status` with its
// text ("Database not initialized").
template <class F>
decltype(auto) with_store(int status, F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (const StoreNotOpen& e) {
    throw HttpError(status, e.what());
  }
}

// A list of rows as one JSON list.
Json list_of(std::vector<Json> rows) {
  Json list = Json::array();
  for (Json& row : rows) list.push_back(std::move(row));
  return list;
}

// The form of JSON the client asked for.
AnswerForm answer_form(const Request& r) {
  return web::PrettyJSONMiddleware::pretty_requested(r) ? AnswerForm::indented : AnswerForm::compact;
}

// A list of rows as an answer's text in `form`.
Records::ListText list_text(std::vector<Json> rows, AnswerForm form) {
  const Json list = list_of(std::move(rows));
  return {form == AnswerForm::indented ? dump_pretty(list) : dump_answer_compact(list), list.size()};
}

// ------------------------------------------------- what the answers take

// What an answer will take while it is made (Route::answer_cost), from a
// size the records tell from the store before anything is read (Records'
// *_size: no more rows than the read gives, at about their size). Nothing
// while no store is open, or when the store cannot tell (the route then
// answers as it does without one, or meets the same failure).
//
// A page of the history, a search and a detection take their room
// themselves, from the rows their one read gave and then from their
// watchlist marks, before anything is made of them (AnswerRoom).
using AnswerSize = std::size_t (*)(const Records&, const Request&);
std::function<std::size_t(const Request&)> answer_size(const Records& records, AnswerSize size) {
  return [&records, size](const Request& r) -> std::size_t {
    try {
      return size(records, r);
    } catch (const std::exception& e) {
      // A store busy with another program would keep the read waiting as
      // long again: the request is refused now.
      if (store_busy(e)) throw web::busy_fault(kStoreBusyText);
      return 0;
    }
  };
}

// The paging a request asks for, as it asks (the records hold it within
// their limits, for the answer and for what it will take alike).
int64_t history_limit(const Request& r) { return r.integer("limit").value_or(RecordLimits::history.fallback); }
int64_t history_offset(const Request& r) { return r.integer("offset").value_or(0); }

HistoryFilters search_filters(const Request& r) {
  return HistoryFilters{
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
      .limit = history_limit(r),
      .offset = history_offset(r),
  };
}

// ------------------------------------------------ what making them costs

// The rows a costly read asks for (Route::work_cost: its share of the
// request threads that make costly answers), told from its query as sent,
// before it is validated: the whole number `name` gives, held to `bounds`
// as the records hold it; their fallback when absent; their most when it
// is not a whole number (the request is then refused before anything is
// read).
std::size_t rows_asked(const Request& r, std::string_view name, PageBounds bounds) {
  const std::optional<std::string> text = r.query(name);
  if (!text) return static_cast<std::size_t>(std::max<int64_t>(1, bounds.fallback));
  const std::optional<int64_t> asked = parse_int(*text);
  return static_cast<std::size_t>(std::max<int64_t>(1, asked ? bounds.held(*asked) : bounds.most));
}

// A page of the history and a search: their limit's rows.
std::size_t history_rows_asked(const Request& r) { return rows_asked(r, "limit", RecordLimits::history); }

// An export: the rows of its first page, the one read before it answers
// (the pages after it are read by the records' export readers, and what
// they take there is charged to its client as they are read).
std::size_t export_rows_asked(const Request& r) {
  constexpr int64_t page = HistoryPages::kPageRows;
  const std::optional<std::string> text = r.query("limit");
  const std::optional<int64_t> asked = text ? parse_int(*text) : std::optional<int64_t>(RecordLimits::export_fallback);
  // 0 or less: every detection, a full page first.
  return static_cast<std::size_t>(asked && *asked > 0 ? std::min(*asked, page) : page);
}

// The chart: the hours it covers (its hourly rows, at most as many as a
// page of the history asks for) and its five plates read most often.
std::size_t chart_rows_asked(const Request& r) {
  constexpr PageBounds hours{RecordLimits::chart_hours, 1, RecordLimits::history.most};
  return rows_asked(r, "period", hours) + 5;
}

// Asked between the steps of a change of many rows (a batch delete,
// marking the alerts read): whether its client is still there to be
// answered. Once it has gone the change stops where it is.
std::function<bool()> client_there(const Request& r) {
  return [presence = r.presence()] { return !presence->gone(); };
}

int64_t alerts_limit(const Request& r) { return r.integer("limit").value_or(RecordLimits::alerts.fallback); }
int64_t chart_period(const Request& r) { return r.integer("period").value_or(RecordLimits::chart_hours); }

// ------------------------------------------------------------ statistics

Response stats(const Records& records, const RequestCounters& counters, const Request&) {
  Json answer;
  try {
    answer = records.statistics();
  } catch (const StoreNotOpen& e) {
    return Response::json({{"error", e.what()}});
  }
  answer["uptime"] = uptime_seconds(counters.start_time());
  answer["requests_served"] = counters.recognised();
  return Response::json(std::move(answer));
}

Response stats_chart(const Records& records, const Request& r) {
  ChartFigures figures;
  try {
    figures = records.chart(chart_period(r));
  } catch (const StoreNotOpen&) {
    return Response::json({{"hourly", Json::array()}, {"top_plates", Json::array()}, {"success_rate", 0}});
  }
  Json answer = Json::object();
  answer["hourly"] = list_of(std::move(figures.hourly));
  answer["top_plates"] = list_of(std::move(figures.top_plates));
  answer["success_rate"] = figures.success_rate ? Json(*figures.success_rate) : Json(0);
  return Response::json(std::move(answer));
}

// --------------------------------------------------------------- history

// How long a history page or search is shared: its image addresses follow
// the files in the results folder, which the records do not see change.
constexpr std::chrono::milliseconds kHistoryShared{2000};

// A list of records read by `read` as the answer's text, in the form asked
// for, made once and shared by every client that asks for the same (`key`,
// the read as asked for) in the same form while the records are unchanged
// (Records::shared_answer), for at most `longest` when given. The one
// request that makes it takes room for making it from the body budget
// first (503 with Retry-After when there is none): at what `size` tells
// before the read (as Route::answer_cost does for the others), or, without
// `size`, at what the read hands to its charge as it makes the text: the
// rows it gave, their marks and the text put together, each before it is
// made (Records::Charge, AnswerRoom: marks beyond the client's share are
// refused for good). A long list has the freed heap handed back to the
// system once it has gone (heap::return_freed_soon). Without a store: an
// empty list.
using ChargedRead = std::function<Records::ListText(AnswerForm, const Records::Charge&)>;
Response shared_list(const Records& records, const Request& r, std::string key, AnswerSize size,
                     const ChargedRead& read, std::optional<std::chrono::milliseconds> longest = {}) {
  const AnswerForm form = answer_form(r);
  key += form == AnswerForm::indented ? " indented" : " compact";
  const auto make = [&] {
    AnswerRoom room(r.answer_budget());
    if (size) room.take(answer_size(records, size)(r), Records::AnswerPart::rows);
    Records::ListText answer = read(form, room.charge());
    if (answer.rows >= RecordLimits::large_answer_rows) heap::return_freed_soon();
    return std::move(answer.text);
  };
  try {
    return Response::shared(records.shared_answer(key, make, longest), "application/json");
  } catch (const StoreNotOpen&) {
    return Response::json(Json::array());
  }
}

Response history(const Records& records, const Request& r) {
  const int64_t limit = history_limit(r), offset = history_offset(r);
  return shared_list(
      records, r, "history " + std::to_string(limit) + " " + std::to_string(offset),
      nullptr,
      [&](AnswerForm form, const Records::Charge& charge) { return records.history_page(limit, offset, form, charge); },
      kHistoryShared);
}

Response history_search(const Records& records, const Request& r) {
  const HistoryFilters filters = search_filters(r);
  const auto text_or_null = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  const Json key = Json::array({"search", filters.query, text_or_null(filters.date_from),
                                text_or_null(filters.date_to), filters.min_confidence, filters.mmc_make,
                                filters.mmc_model, filters.mmc_color, filters.mmc_type, filters.mmc_nation,
                                filters.mmc_side, filters.limit, filters.offset});
  return shared_list(
      records, r, dump_answer_compact(key),
      nullptr, [&](AnswerForm form, const Records::Charge& charge) { return records.search(filters, form, charge); },
      kHistoryShared);
}

Response history_export_route(const Records& records, const Request& r) {
  if (!records.store_open()) throw HttpError(404, StoreNotOpen().what());
  heap::return_freed_soon();
  return with_store(404, [&] {
    return history_export(records, r.text("fmt").value_or(""), r.integer("limit").value_or(RecordLimits::export_fallback),
                          web::PrettyJSONMiddleware::pretty_requested(r), r.answer_budget(), r.work_charge(),
                          r.client());
  });
}

Response history_detail(const Records& records, const Request& r) {
  AnswerRoom room(r.answer_budget());
  std::optional<std::string> text = with_store(
      404, [&] { return records.detection(*r.integer("detection_id"), answer_form(r), room.charge()); });
  if (!text) throw HttpError(404, "Detection not found");
  return Response::json_written(std::move(*text));
}

Response history_delete(Records& records, const Request& r) {
  if (!with_store(404, [&] { return records.delete_detection(*r.integer("detection_id")); }))
    throw HttpError(404, "Detection not found");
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
  // Without a store the body is not read.
  if (!records.store_open()) throw HttpError(404, StoreNotOpen().what());
  const Json body = r.json_object();
  auto it = body.find("ids");
  if (it == body.end() || !it->is_array() || it->empty()) throw HttpError(400, "ids must be a non-empty list");
  std::vector<int64_t> ids;
  ids.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) ids.push_back(batch_id((*it)[i], i));
  return Response::json({{"deleted", with_store(404, [&] { return records.delete_detections(ids, client_there(r)); })}});
}

// ------------------------------------------------------------- watchlist

Response watchlist_list(const Records& records, const Request& r) {
  return shared_list(
      records, r, "watchlist", [](const Records& rs, const Request&) { return rs.watchlist_size(); },
      [&](AnswerForm form, const Records::Charge&) { return list_text(records.watchlist(), form); });
}

Response watchlist_add(Records& records, const Request& r) {
  const Json& item = r.body_model();
  const std::string plate = item["plate"].get<std::string>();
  const std::string label = item["label"].is_string() ? item["label"].get<std::string>() : "";
  WatchlistAdded added;
  try {
    added = with_store(503, [&] { return records.add_to_watchlist(plate, label); });
  } catch (const WatchlistFull& e) {
    throw HttpError(409, "Watchlist is full: it holds the most entries allowed (" +
                             std::to_string(e.max_entries()) + "); remove an entry before adding another");
  } catch (const ValueError&) {
    // Blanks only, or nothing but blanks and hyphens: an entry that would
    // match every plate.
    throw HttpError(400, "Plate text is required");
  }
  Json answer = Json::object();
  answer["id"] = added.id;
  answer["plate"] = std::move(added.plate);
  answer["label"] = std::move(added.label);
  return Response::json(std::move(answer));
}

Response watchlist_remove(Records& records, const Request& r) {
  if (!with_store(503, [&] { return records.remove_from_watchlist(*r.integer("watchlist_id")); }))
    throw HttpError(404, "Watchlist entry not found");
  return Response::json({{"deleted", true}});
}

// ---------------------------------------------------------------- alerts

Response alerts_list(const Records& records, const Request& r) {
  const int64_t limit = alerts_limit(r);
  return shared_list(
      records, r, "alerts " + std::to_string(limit),
      [](const Records& rs, const Request& q) { return rs.alerts_size(alerts_limit(q)); },
      [&](AnswerForm form, const Records::Charge&) { return list_text(records.alerts(limit), form); });
}

Response alerts_count(const Records& records, const Request&) {
  int64_t count = 0;
  try {
    count = records.unread_alerts();
  } catch (const StoreNotOpen&) {
  }
  return Response::json({{"count", count}});
}

Response alerts_mark_read(Records& records, const Request& r) {
  int64_t marked = 0;
  try {
    marked = records.mark_alerts_read(client_there(r));
  } catch (const StoreNotOpen&) {
  }
  return Response::json({{"marked", marked}});
}

}  // namespace

void register_records_routes(web::RouteTable& routes, Records& records, const RequestCounters& counters) {
  using web::path_param;
  using web::query;
  const std::vector<std::string> stats_tag{"Stats"};
  const std::vector<std::string> watchlist_tag{"Watchlist"};
  // Handlers that only read are given the records as const.
  const Records& reading = records;

  // The statistics count every detection (a pass over the whole store):
  // costly, costing 1 before it runs and charged what it did once it has.
  routes.add({.method = "GET", .path = "/api/stats", .name = "stats", .tags = stats_tag,
              .other_answers = {answers::store_busy()}, .costly = true,
              .handler = refused_when_busy(bind_services(stats, reading, counters))});
  routes.add({.method = "GET", .path = "/api/stats/chart", .name = "stats_chart", .tags = stats_tag,
              .params = {query("period", ParamType::integer, RecordLimits::chart_hours)},
              .other_answers = {answers::store_busy()},
              .answer_cost = answer_size(reading, [](const Records& rs, const Request& r) { return rs.chart_size(chart_period(r)); }),
              .work_cost = chart_rows_asked,
              .handler = refused_when_busy(bind_services(stats_chart, reading))});
  routes.add({.method = "GET", .path = "/api/history", .name = "history", .tags = stats_tag,
              .params = {query("limit", ParamType::integer, RecordLimits::history.fallback), query("offset", ParamType::integer, 0)},
              .other_answers = {answers::answers_waiting(), answers::marks_beyond_share(), answers::store_busy()},
              .costly = true,
              .work_cost = history_rows_asked,
              .handler = refused_when_busy(bind_services(history, reading))});
  routes.add({.method = "GET", .path = "/api/history/search", .name = "history_search", .tags = stats_tag,
              .params = {query("q", ParamType::string, ""), query("date_from", ParamType::string),
                         query("date_to", ParamType::string), query("min_confidence", ParamType::number, 0),
                         query("mmc_make", ParamType::string, ""), query("mmc_model", ParamType::string, ""),
                         query("mmc_color", ParamType::string, ""), query("mmc_type", ParamType::string, ""),
                         query("mmc_nation", ParamType::string, ""), query("mmc_side", ParamType::string, ""),
                         query("limit", ParamType::integer, RecordLimits::history.fallback), query("offset", ParamType::integer, 0)},
              .other_answers = {answers::answers_waiting(), answers::marks_beyond_share(), answers::store_busy()},
              .costly = true,
              .work_cost = history_rows_asked,
              .handler = refused_when_busy(bind_services(history_search, reading))});
  routes.add({.method = "GET", .path = "/api/history/export/{fmt}", .name = "history_export", .tags = stats_tag,
              .description = "Export history. limit=0 (default) exports all records.",
              .params = {path_param("fmt"), query("limit", ParamType::integer, RecordLimits::export_fallback)},
              .other_answers = {answers::no_store(404), answers::answers_waiting(),
                                answers::marks_beyond_share(), answers::store_busy()},
              // Its first page is read before it answers (its pages charge
              // themselves, for room and for their client's share).
              .costly = true,
              .work_cost = export_rows_asked,
              .handler = refused_when_busy(bind_services(history_export_route, reading))});
  const web::OtherAnswer no_detection{404, "No detection with this id."};
  routes.add({.method = "GET", .path = "/api/history/{detection_id}", .name = "history_detail", .tags = stats_tag,
              .params = {path_param("detection_id", ParamType::integer)},
              .other_answers = {no_detection, answers::no_store(404), answers::answers_waiting(),
                                answers::marks_beyond_share(), answers::store_busy()},
              // Costly (one row: costing 1, without a work_cost); its room
              // is taken by its handler, for the row and then its marks.
              .costly = true,
              .handler = refused_when_busy(bind_services(history_detail, reading))});
  routes.add({.method = "DELETE", .path = "/api/history/{detection_id}", .name = "history_delete",
              .tags = stats_tag, .params = {path_param("detection_id", ParamType::integer)},
              .other_answers = {no_detection, answers::no_store(404), answers::store_busy()}, .handler = refused_when_busy(bind_services(history_delete, records))});
  routes.add({.method = "POST", .path = "/api/history/batch-delete", .name = "history_batch_delete",
              .tags = stats_tag,
              .request_schema = request_body_schema(
                  routes, "BatchDeleteRequest",
                  {{"ids", {{"type", "array"}, {"items", {{"type", "integer"}}}, {"minItems", 1}}}}, {"ids"}),
              .other_answers = answers::with_body(
                  {answers::not_a_json_object(),
                   {400, "ids is not a non-empty list of detection ids; nothing was deleted."},
                   answers::no_store(404), answers::store_busy(true)}),
              // A change of as many rows as it lists, made in steps: costly,
              // costing 1 before it runs and charged what it did once it has.
              .costly = true,
              .handler = refused_when_busy(bind_services(history_batch_delete, records), kStoreBusyChangeText)});

  routes.add({.method = "GET", .path = "/api/watchlist", .name = "watchlist_list", .tags = watchlist_tag,
              .other_answers = {answers::store_busy()},
              .handler = refused_when_busy(bind_services(watchlist_list, reading))});
  routes.add({.method = "POST", .path = "/api/watchlist", .name = "watchlist_add", .tags = watchlist_tag,
              .body = web::JsonBody{.schema_name = "WatchlistItem",
                                    .fields = {web::BodyField{.name = "plate", .max_length = RecordLimits::watchlist_plate_chars},
                                               web::BodyField{.name = "label", .required = false,
                                                              .default_value = "",
                                                              .max_length = RecordLimits::watchlist_label_chars}}},
              .other_answers = answers::with_body(
                  {{400, "The plate text is empty (or only blanks and hyphens, which would match every plate)."},
                   {409, "The watchlist is full (storage.max_watchlist entries); nothing was added. Remove an entry "
                         "first."},
                   answers::no_store(503), answers::store_busy()}),
              .handler = refused_when_busy(bind_services(watchlist_add, records))});
  routes.add({.method = "DELETE", .path = "/api/watchlist/{watchlist_id}", .name = "watchlist_remove",
              .tags = watchlist_tag, .params = {path_param("watchlist_id", ParamType::integer)},
              .other_answers = {{404, "No watchlist entry with this id."}, answers::no_store(503), answers::store_busy()},
              .handler = refused_when_busy(bind_services(watchlist_remove, records))});
  routes.add({.method = "GET", .path = "/api/alerts", .name = "alerts_list", .tags = watchlist_tag,
              .params = {query("limit", ParamType::integer, RecordLimits::alerts.fallback)},
              .other_answers = {answers::store_busy()},
              .handler = refused_when_busy(bind_services(alerts_list, reading))});
  routes.add({.method = "GET", .path = "/api/alerts/count", .name = "alerts_count", .tags = watchlist_tag,
              .other_answers = {answers::store_busy()},
              .handler = refused_when_busy(bind_services(alerts_count, reading))});
  // A change of every unread alert, made in steps: costly, as the batch
  // delete.
  routes.add({.method = "POST", .path = "/api/alerts/read", .name = "alerts_mark_read", .tags = watchlist_tag,
              .other_answers = {answers::store_busy(true)}, .costly = true,
              .handler = refused_when_busy(bind_services(alerts_mark_read, records), kStoreBusyChangeText)});
}

}  // namespace zantrel::server

