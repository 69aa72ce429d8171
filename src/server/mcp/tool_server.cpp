#include "server/mcp/tool_server.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>

#include "common/base64.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/line_rate_limit.h"
#include "common/process_heap.h"
#include "common/text_format.h"
#include "common/version.h"
#include "net/url_guard.h"
#include "server/core/health_monitor.h"
#include "server/core/recognition_admission.h"
#include "server/core/recognition_service.h"
#include "server/core/recognition_pool.h"
#include "server/core/server_log.h"
#include "server/http/request.h"
#include "server/http/server.h"
#include "server/mcp/bridge_log.h"
#include "settings/settings.h"

namespace zantrel::server {
namespace {

constexpr const char* kRegionHint = "Region hint: euplus, na, korea, china, japan, univ";
// The requester the log lines of a tool's recognition name.
constexpr const char* kMcpClient = "mcp-agent";
// Whole download of detect_plate_url, connection included.
constexpr std::chrono::seconds kUrlTimeout{30};

Json property(const char* type, const std::string& description, Json default_value = nullptr) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  if (!default_value.is_null()) p["default"] = std::move(default_value);
  return p;
}

Json tool(const char* name, const char* description, Json properties, Json required = nullptr) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.is_null()) schema["required"] = std::move(required);
  Json t = Json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  return t;
}

// An argument the tool needs: KeyError "'name'" when absent.
const Json& required_argument(const Json& arguments, const char* name) {
  auto it = arguments.find(name);
  if (it == arguments.end()) throw missing_key(name);
  return *it;
}

const std::string& text_argument(const Json& arguments, const char* name) {
  const Json& value = required_argument(arguments, name);
  if (!value.is_string()) throw TypeError(std::string("'") + name + "' must be a string");
  return value.get_ref<const std::string&>();
}

// The optional region: none when absent, null or empty.
std::optional<std::string> region_argument(const Json& arguments) {
  auto it = arguments.find("region");
  if (it == arguments.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError("'region' must be a string");
  if (it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// round(value, ndigits) as the answers write it: integers stay integers.
Json rounded(const Json& value, int ndigits) {
  if (value.is_number_integer()) return value;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) return round_half_even(value.get<double>(), ndigits);
  throw TypeError("type " + std::string(value.type_name()) + " doesn't define __round__ method");
}

const Json& record_key(const Json& record, const char* key) {
  if (!record.is_object()) throw TypeError("a plate record must be an object");
  auto it = record.find(key);
  if (it == record.end()) throw missing_key(key);
  return *it;
}

// Recognition goes through submit_recognition, as the REST routes' does:
// a place in the queue of the caller's client (each client has its own,
// whether it calls the REST routes or the tools), a turn on the recognition
// pool, withdrawal when the caller goes; the calling thread waits, lending
// its place, and stores the result. The server's worker count (and the
// runtime threads it sizes per worker) then bounds MCP and REST
// recognitions alike. (Run on the connection threads themselves, up to 64
// at once, recognitions cost several ms more each and halved the throughput
// of 8 clients: bench_mcp.)
Json detect(Recognition& recognition, const mcp::Caller& from, std::string_view image_bytes,
            const std::optional<std::string>& region) {
  Caller caller = from;
  if (caller.client.empty()) caller.client = "unknown";
  caller.name = kMcpClient;
  return _format_detection(
      store_recognition(recognition, submit_recognition(recognition, caller, image_bytes, region, false).take()));
}

Json detect_plate(Recognition& recognition, const mcp::Caller& caller, const Json& arguments) {
  const std::string& text = text_argument(arguments, "image_base64");
  // The picture decoded beside its text is charged with the request's body
  // before it is made.
  if (caller.request) caller.request->hold_also(text.size() / 4 * 3 + 3);
  const std::string bytes = base64_decode(text);
  return detect(recognition, caller, bytes, region_argument(arguments));
}

Json detect_plate_url(Recognition& recognition, const net::FetchPolicy& url_fetch, const mcp::Caller& caller,
                      const Json& arguments) {
  const std::string& url = text_argument(arguments, "image_url");
  const std::optional<std::string> region = region_argument(arguments);
  // The URL guard: http(s) only, public addresses only (pinned), no proxy,
  // no redirects; bounded like an upload. Through the transport, fetched
  // apart from this thread (the call runs again once the bytes are in) and
  // charged like an upload.
  const net::FetchOptions options{.connect_timeout = kUrlTimeout,
                                  .read_timeout = kUrlTimeout,
                                  .total_timeout = kUrlTimeout,
                                  .max_bytes = web::kDefaultMaxBodyBytes};
  if (caller.request) return detect(recognition, caller, caller.request->fetched(url, url_fetch, options), region);
  return detect(recognition, caller, net::fetch_checked(net::check_fetch_url(url, url_fetch), options), region);
}

Json list_regions() {
  Json answer = Json::object();
  answer["major_regions"] = Json::array({"euplus", "na", "korea", "china", "japan", "univ"});
  return answer;
}

Json server_status(const ServerStatus& status) {
  Json answer = Json::object();
  answer["status"] = "online";
  answer["sdk_version"] = package_version();
  answer["models_loaded"] = status.detector_loaded();
  answer["uptime_seconds"] = uptime_seconds(status.start_time());
  answer["requests_served"] = status.recognised();
  answer["errors"] = status.failed();
  const std::shared_ptr<const settings::Settings> configured = status.settings();
  const settings::ModelsSettings& models = configured->models;
  for (const auto& [key, value] : {std::pair{"detector_version", &models.detector_version},
                                   std::pair{"ocr_version", &models.ocr_version}, std::pair{"region", &models.region}})
    answer[key] = value->ok() ? Json(value->get()) : Json("?");
  if (const auto report = status.health_check()) answer["health"] = report->to_json();
  return answer;
}

// What get_history says of a limit outside its bounds.
std::string held_note(const std::string& asked, const PageBounds& bounds) {
  return "'limit' " + asked + " is outside " + std::to_string(bounds.least) + " to " + std::to_string(bounds.most) +
         ": the newest " + std::to_string(bounds.most) + " detections at most are answered.";
}

// The answer of get_history: the rows, and a note when the limit asked for
// was outside the records' bounds for it and was held to their most.
struct HistoryAnswer {
  Json rows = Json::array();
  std::string note;
};

// The limit a get_history call asks for, and how it was asked (for the
// note when the records hold it to their bounds).
struct AskedLimit {
  int64_t limit = RecordLimits::agent_history.fallback;
  std::string asked = std::to_string(RecordLimits::agent_history.fallback);
};

AskedLimit history_limit(const Json& arguments) {
  AskedLimit parsed;
  int64_t& limit = parsed.limit;
  std::string& asked = parsed.asked;
  if (auto it = arguments.find("limit"); it != arguments.end() && !it->is_null()) {
    asked = display(*it);
    if (it->is_number_unsigned()) {
      limit = it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                  ? std::numeric_limits<int64_t>::max()
                  : static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      limit = it->get<int64_t>();
    } else if (it->is_boolean()) {
      limit = it->get<bool>() ? 1 : 0;
    } else if (it->is_number_float() && std::isfinite(it->get<double>()) &&
               it->get<double>() == std::floor(it->get<double>()) && std::fabs(it->get<double>()) < 9.2e18) {
      limit = static_cast<int64_t>(it->get<double>());
    } else {
      throw TypeError("'limit' must be an integer");
    }
  }
  return parsed;
}

HistoryAnswer get_history(const Records& records, const Json& arguments) {
  constexpr PageBounds bounds = RecordLimits::agent_history;
  const AskedLimit parsed = history_limit(arguments);
  HistoryAnswer answer;
  // The rows as stored (no image addresses); none without a store.
  try {
    AgentHistory history = records.agent_history(parsed.limit);
    for (Json& row : history.rows) answer.rows.push_back(std::move(row));
    if (history.held) answer.note = held_note(parsed.asked, bounds);
  } catch (const StoreNotOpen&) {
    if (!bounds.within(parsed.limit)) answer.note = held_note(parsed.asked, bounds);
  }
  // Its freed heap goes back to the system once the answer has gone.
  if (answer.rows.size() >= RecordLimits::large_answer_rows) heap::return_freed_soon();
  return answer;
}

// The text of a failed call; the recognition service's refusal, a
// refusal at the recognition bounds and a store busy with another program
// (a picture's or get_history's) read as the HTTP fault the REST routes
// answer with ("503: Models not loaded").
// A library's failure (out of memory, OpenCV) answers in general terms and
// logs its own text (describe_failure).
FailureText failure_text(const std::exception& e) {
  RecognitionFailure failure = recognition_failure(e);
  using Kind = RecognitionFailure::Kind;
  if (failure.kind == Kind::models_missing || failure.kind == Kind::busy || failure.kind == Kind::too_large ||
      failure.kind == Kind::store_busy) {
    std::string text = "503: " + failure.text.answer;
    return {text, text};
  }
  return std::move(failure.text);
}

Json text_item(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return item;
}

Json text_content(const Json& answer) { return Json::array({text_item(dump_compact(answer))}); }

}  // namespace

Json TOOLS() {
  Json tools = Json::array();
  tools.push_back(tool("detect_plate",
                       "Detect license plates in an image. Provide the image as a base64-encoded string. "
                       "Returns plate text, confidence, and bounding box for each detection.",
                       Json{{"image_base64", property("string", "Base64-encoded image data (JPEG or PNG)")},
                            {"region", property("string", kRegionHint, settings::defaults::models::region())}},
                       Json::array({"image_base64"})));
  tools.push_back(tool("detect_plate_url",
                       "Detect license plates from an image URL. The server will download the image and run detection.",
                       Json{{"image_url", property("string", "URL of the image to process")},
                            {"region", property("string", kRegionHint, settings::defaults::models::region())}},
                       Json::array({"image_url"})));
  tools.push_back(tool("list_regions", "List all supported regions and country aliases for ANPR recognition.",
                       Json::object()));
  tools.push_back(tool("server_status",
                       "Get the current ANPR server status including model info, uptime, and health.", Json::object()));
  tools.push_back(tool("get_history", "Get recent ANPR detection history.",
                       Json{{"limit", property("integer",
                                               "Maximum number of results (default " +
                                                   std::to_string(RecordLimits::agent_history.fallback) + ")",
                                               RecordLimits::agent_history.fallback)}}));
  return tools;
}

std::shared_ptr<mcp::Server> create_mcp_server(const ToolServices& services) {
  if (!MCP_AVAILABLE) return nullptr;
  auto server = std::make_shared<mcp::Server>(kMcpServerName, package_version());
  server->on_list_tools([] { return list_tools_handler(); });
  server->on_call_tool([services](const std::string& name, const Json& arguments, const mcp::Caller& caller) {
    return call_tool_handler(services, name, arguments, caller);
  });
  server->on_tool_answer_cost(
      [services](const std::string& name, const Json& arguments) { return tool_answer_cost(services, name, arguments); },
      {"get_history"});
  server->on_tool_work(tool_work, static_cast<std::size_t>(RecordLimits::agent_history.most));
  return server;
}

Json list_tools_handler() {
  mcp_log::debug("MCP: Tool list requested");
  return TOOLS();
}

namespace {

// A bridge line that a client causes at will (a call, a failed call), held
// to the rate limit of the REST routes' client lines (add_client_log): per
// `kind`, the first lines of each 10 s are written, the rest counted and
// reported as `kind` + "<N> more like this" before the next one written.
void client_bridge_line(ServerLog& log, void (*write)(std::string_view), std::string_view kind,
                        std::string_view message) {
  const LineRateLimit::Turn turn = log.admit_client_line(kind);
  if (turn.suppressed_before) write(std::string(kind) + LineRateLimit::more_like_this(turn.suppressed_before));
  if (turn.write) write(message);
}

}  // namespace

Json call_tool_handler(const ToolServices& services, const std::string& name, const Json& arguments,
                       const mcp::Caller& caller) {
  // Once per call: not again in its run after a fetch.
  if (!caller.request || !caller.request->resumed())
    client_bridge_line(services.log, mcp_log::info, "MCP: Tool call: ", "MCP: Tool call: " + client_text(name));
  FailureText failure;
  try {
    if (name == "get_history") {
      // A held limit is said in a second text item; the first stays the
      // JSON answer.
      HistoryAnswer history = get_history(services.records, arguments);
      Json content = text_content(history.rows);
      if (!history.note.empty()) content.push_back(text_item(std::move(history.note)));
      return content;
    }
    return text_content(_dispatch_tool(services, name, arguments, caller));
  } catch (const std::exception& e) {
    failure = failure_text(e);
  } catch (const web::FetchFirst&) {
    throw;  // the call runs again once its address is fetched
  } catch (...) {
    failure = {"unknown error", "unknown error"};
  }
  // The logged text is escaped and cut: it may quote the client (a tool
  // name, a region, an address).
  client_bridge_line(services.log, mcp_log::error, "MCP tool error: ", "MCP tool error: " + failure.log);
  return text_content(Json{{"error", failure.answer}});
}

std::size_t tool_answer_cost(const ToolServices& services, const std::string& name, const Json& arguments) {
  if (name != "get_history") return 0;
  try {
    return services.records.agent_history_size(history_limit(arguments).limit);
  } catch (const std::exception&) {
    return 0;  // no store, or a limit the call refuses: a small answer
  }
}

std::size_t tool_work(const std::string& name, const Json& arguments) {
  if (name != "get_history") return 1;
  constexpr PageBounds bounds = RecordLimits::agent_history;
  try {
    const int64_t limit = history_limit(arguments).limit;
    return static_cast<std::size_t>(std::max<int64_t>(1, bounds.within(limit) ? limit : bounds.most));
  } catch (const std::exception&) {
    return 1;  // a limit the call refuses
  }
}

Json _dispatch_tool(const ToolServices& services, const std::string& name, const Json& arguments,
                    const mcp::Caller& caller) {
  if (name == "detect_plate") return detect_plate(services.recognition, caller, arguments);
  if (name == "detect_plate_url")
    return detect_plate_url(services.recognition, services.status.environment().url_fetch, caller, arguments);
  if (name == "list_regions") return list_regions();
  if (name == "server_status") return server_status(services.status);
  throw ValueError("Unknown tool: " + name);
}

Json _format_detection(const ProcessImageResult& result) {
  Json plates = Json::array();
  const Json& records = result.results;
  if (records.is_array()) {
    for (const Json& record : records) {
      Json entry = Json::object();
      entry["plate_text"] = record_key(record, "ocr");
      entry["confidence"] = rounded(record_key(record, "ocr_conf"), 2);
      entry["detection_confidence"] = rounded(record_key(record, "ltrb_conf"), 2);
      Json bbox = Json::array();
      const Json& ltrb = record_key(record, "ltrb");
      if (!ltrb.is_array()) throw TypeError("'ltrb' must be a list");
      for (const Json& v : ltrb) bbox.push_back(rounded(v, 1));
      entry["bbox"] = std::move(bbox);
      plates.push_back(std::move(entry));
    }
  }
  const auto count = static_cast<int64_t>(plates.size());
  Json answer = Json::object();
  answer["plates"] = std::move(plates);
  answer["count"] = count;
  answer["processing_time_ms"] = round_half_even(result.processing_sec * 1000, 1);
  answer["detector_time_ms"] = round_half_even(result.detector_sec * 1000, 1);
  answer["ocr_time_ms"] = round_half_even(result.ocr_sec * 1000, 1);
  return answer;
}

}  // namespace zantrel::server
