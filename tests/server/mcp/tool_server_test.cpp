// The tool server "zantrel-anpr" called in this process: the tool list, the
// detection answers on the fixture models, the status and history answers,
// and every failure answered as {"error": text} without touching counters
// or the server's log ring.
#include <gmock/gmock.h>

#include <filesystem>
#include <limits>

#include "../store/store_test_util.h"
#include "common/base64.h"
#include "common/line_rate_limit.h"
#include "fixtures/picture_files.h"
#include "imaging/picture.h"
#include "common/version.h"
#include "fixtures/errors.h"
#include "fixtures/recogniser_models.h"
#include "mcp_test_support.h"
#include "net/url_guard.h"
#include "server/core/administration.h"
#include "server/core/recognition_pool.h"
#include "server/mcp/tool_server.h"
#include "server/store/anpr_database.h"

namespace zantrel::server::test {
namespace {
namespace fs = std::filesystem;

// The tool list, word for word and key for key.
constexpr const char* kToolList = R"json([
 {"name": "detect_plate",
  "description": "Detect license plates in an image. Provide the image as a base64-encoded string. Returns plate text, confidence, and bounding box for each detection.",
  "inputSchema": {"type": "object", "properties": {
    "image_base64": {"type": "string", "description": "Base64-encoded image data (JPEG or PNG)"},
    "region": {"type": "string", "description": "Region hint: euplus, na, korea, china, japan, univ", "default": "univ"}},
   "required": ["image_base64"]}},
 {"name": "detect_plate_url",
  "description": "Detect license plates from an image URL. The server will download the image and run detection.",
  "inputSchema": {"type": "object", "properties": {
    "image_url": {"type": "string", "description": "URL of the image to process"},
    "region": {"type": "string", "description": "Region hint: euplus, na, korea, china, japan, univ", "default": "univ"}},
   "required": ["image_url"]}},
 {"name": "list_regions",
  "description": "List all supported regions and country aliases for ANPR recognition.",
  "inputSchema": {"type": "object", "properties": {}}},
 {"name": "server_status",
  "description": "Get the current ANPR server status including model info, uptime, and health.",
  "inputSchema": {"type": "object", "properties": {}}},
 {"name": "get_history",
  "description": "Get recent ANPR detection history.",
  "inputSchema": {"type": "object", "properties": {
    "limit": {"type": "integer", "description": "Maximum number of results (default 20)", "default": 20}}}}
])json";

// Lists keys in the object's iteration order. Tests compare the result with a fixed sequence, so
// this checks key order as well as the key names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

class McpTools : public AppTest {
 protected:
  // The fixture models (two plates "AB12" on car_picture_png), with a
  // recogniser that also knows the region "korea"; the recognition pool,
  // the store and the results folder as start-up leaves them.
  void start_like_the_server(bool models = true) { start_like_the_server(services, models); }
  // The store the server writes, read (and written) as another program would.
  store::ANPRDatabase stored() const { return store::ANPRDatabase(home_.zantrel_dir() / "server_history.db"); }
  // The steps follow a fixed order: workers, configuration, store, results folders, then models.
  // When models is false the function returns before any model is served, so detection stays
  // unloaded.
  void start_like_the_server(Services& services, bool models = true) {
    services.recognition.start_workers(2, std::chrono::seconds(settings::defaults::server::idle_release()));
    services.config.replace(config());
    services.records.open_store(home_.zantrel_dir() / "server_history.db");
    services.records.set_results(services.records.choose_results_folders(home_.zantrel_dir() / "server_history.db"));
    if (!models) return;
    testkit::serve_v16_pipeline_models(service_);
    const std::vector<std::string> vocab = testkit::scripted_vocab();
    // Each of the 5 steps scores 0 for one vocabulary id and minus infinity for every other id.
    // With width w, step 2 sets only scores[2*w + 8] to 0, so the decoded read is fixed by these
    // ids alone.
    const int ids[] = {4, 5, 8, 9, 3};
    const int64_t steps = 5, width = static_cast<int64_t>(vocab.size());
    std::vector<float> scores(steps * width, -std::numeric_limits<float>::infinity());
    for (int64_t s = 0; s < steps; ++s) scores[s * width + ids[s]] = 0.0f;
    testkit::RecogniserConfig c;
    c.vocab = Json(vocab);
    c.national_mappings = {{"korea", {4, 5, 6, 7, 8, 9, 10, 11}}};
    testkit::serve_recogniser(service_, 16, "fp32", testkit::scripted_recogniser_model(steps, width, scores), c.text());
    // The ASSERT returns only from this helper, not from the calling test.
    ASSERT_TRUE(services.admin.load_models(services.config.copy()));
  }

  Json call(const std::string& name, const Json& arguments = Json::object()) { return call(services, name, arguments); }
  // The call goes through call_tool_handler, and its content is then checked by tool_answer (one
  // compact ASCII text item) before being parsed.
  static Json call(Services& services, const std::string& name, const Json& arguments) {
    return tool_answer(call_tool_handler(tools(services), name, arguments));
  }
  ToolServices tools() { return tools(services); }
  // ToolServices is assembled anew on each call from the given services, including their status at
  // that moment.
  static ToolServices tools(Services& services) {
    return {services.recognition, services.records, services.log, services.status()};
  }
  static Json car_arguments() { return Json{{"image_base64", base64_encode(testkit::car_picture_png())}}; }
};

TEST_F(McpTools, ToolListHasTheFiveToolsWithTheirSchemasExactly) {
  EXPECT_EQ(dump_compact(TOOLS()), dump_compact(parse_json(kToolList)));
  // The handler's list must equal TOOLS() as values, and TOOLS() must match kToolList word for
  // word.
  EXPECT_EQ(list_tools_handler(), TOOLS());
  auto server = create_mcp_server(tools());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->name(), "zantrel-anpr");
  EXPECT_EQ(server->version(), package_version());
}

TEST_F(McpTools, DetectPlateReadsBothPlatesAndIsCountedStoredAndLoggedAsMcpAgent) {
  start_like_the_server();
  const Json answer = call("detect_plate", car_arguments());
  // keys_of checks key order as well as presence, here and for each plate below.
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"plates", "count", "processing_time_ms", "detector_time_ms", "ocr_time_ms"}));
  EXPECT_EQ(answer["count"], 2);
  ASSERT_EQ(answer["plates"].size(), 2u);
  const Json& first = answer["plates"][0];
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"plate_text", "confidence", "detection_confidence", "bbox"}));
  // The pipeline's integers (whole pixels, whole percent) stay integers.
  EXPECT_EQ(dump_compact(answer["plates"]),
            "[{\"plate_text\": \"AB12\", \"confidence\": 100, \"detection_confidence\": 87, "
            "\"bbox\": [480, 315, 800, 405]}, "
            "{\"plate_text\": \"AB12\", \"confidence\": 100, \"detection_confidence\": 75, "
            "\"bbox\": [240, 517, 400, 562]}]");
  // The timings are floats even when they are whole, and never negative.
  for (const char* key : {"processing_time_ms", "detector_time_ms", "ocr_time_ms"}) {
    EXPECT_TRUE(answer[key].is_number_float()) << key;
    EXPECT_GE(answer[key].get<double>(), 0.0) << key;
  }
  // One successful call counts once, stores one history row and writes a line tagged mcp-agent to
  // the log ring.
  EXPECT_EQ(services.counters.recognised(), 1);
  EXPECT_EQ(stored().get_history(-1).size(), 1u);
  bool logged = false;
  for (const auto& line : log_lines(services)) logged = logged || line.find("mcp-agent - Detected: ") != std::string::npos;
  EXPECT_TRUE(logged) << ::testing::PrintToString(log_lines(services));

  // A region is passed on: the shared recogniser switches to it and keeps it.
  EXPECT_EQ(services.models.recogniser()->current_region(), "univ");
  Json korean = car_arguments();
  // The alias "kr" reaches the recogniser as "korea".
  korean["region"] = "kr";
  EXPECT_EQ(call("detect_plate", korean)["count"], 2);
  EXPECT_EQ(services.models.recogniser()->current_region(), "korea");
  EXPECT_EQ(call("detect_plate", car_arguments())["count"], 2);
  // A later call without a region does not reset the shared recogniser, which keeps the last
  // region it was given.
  EXPECT_EQ(services.models.recogniser()->current_region(), "korea");
}

TEST_F(McpTools, DetectPlateReadsWebPGifAndPnm) {
  start_like_the_server();
  // The picture is reduced to 256 colours before the three files are made from it.
  const imaging::Picture car = testkit::in_256_colours(imaging::decode(testkit::car_picture_png()));
  for (const std::string& file : {testkit::webp_file(car, false), testkit::gif_file(car), testkit::pnm_file(car, 6)}) {
    const Json answer = call("detect_plate", Json{{"image_base64", base64_encode(file)}});
    // The first six bytes of the file label which format failed.
    EXPECT_EQ(answer["count"], 2) << file.substr(0, 6);
  }
  // Each of the three formats counts as one recognised request.
  EXPECT_EQ(services.counters.recognised(), 3);
}

TEST_F(McpTools, FailuresAnswerErrorAndChangeNoCounterOrLogRing) {
  start_like_the_server();
  const std::string png = base64_encode(testkit::car_picture_png());
  struct Case {
    const char* name;
    Json arguments;
    std::string error;  // "" when only the presence of an error is fixed
  };
  // The data-URL prefix that the SDK test sends is an error here as well. "QUJ" is three
  // characters, so decoding fails on its padding.
  const std::vector<Case> cases = {
      {"detect_plate", Json::object(), "'image_base64'"},
      {"detect_plate", Json{{"image_base64", "data:image/png;base64," + png}}, ""},
      {"detect_plate", Json{{"image_base64", "QUJD"}}, ""},  // "ABC": not a picture
      {"detect_plate", Json{{"image_base64", "QUJ"}}, "Incorrect padding"},
      {"detect_plate", Json{{"image_base64", 42}}, "'image_base64' must be a string"},
      {"detect_plate", Json{{"image_base64", png}, {"region", 7}}, "'region' must be a string"},
      {"detect_plate_url", Json::object(), "'image_url'"},
      {"detect_plate_url", Json{{"image_url", "http://127.0.0.1:9/car.png"}}, net::kUrlRefusedText},
      {"detect_plate_url", Json{{"image_url", "http://[::1]:9/car.png"}}, net::kUrlRefusedText},
      {"detect_plate_url", Json{{"image_url", "http://localhost:9/car.png"}}, net::kUrlRefusedText},
      {"detect_plate_url", Json{{"image_url", "http://169.254.169.254/latest/meta-data/"}}, net::kUrlRefusedText},
      {"detect_plate_url", Json{{"image_url", "file:///etc/passwd"}}, ""},
      {"get_history", Json{{"limit", "5"}}, "'limit' must be an integer"},
      {"Detect_Plate", Json::object(), "Unknown tool: Detect_Plate"},
      {"DETECT_PLATE", car_arguments(), "Unknown tool: DETECT_PLATE"},
      {"", Json::object(), "Unknown tool: "},
  };
  // Snapshots are taken before the loop, so a change made by any one case shows up at the end.
  const auto ring = log_lines(services);
  const int64_t requests = services.counters.recognised(), errors = services.counters.failed();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + dump_compact(c.arguments).substr(0, 80));
    const Json answer = call(c.name, c.arguments);
    // The answer must be exactly one key, error, holding a string.
    ASSERT_EQ(keys_of(answer), std::vector<std::string>{"error"});
    ASSERT_TRUE(answer["error"].is_string());
    if (!c.error.empty()) EXPECT_EQ(answer["error"], c.error);
    else EXPECT_FALSE(answer["error"].get<std::string>().empty());
  }
  EXPECT_EQ(services.counters.recognised(), requests);
  EXPECT_EQ(services.counters.failed(), errors);
  EXPECT_EQ(log_lines(services), ring);
  // None of the failing cases wrote a history row.
  EXPECT_TRUE(stored().get_history(-1).empty());
}

TEST_F(McpTools, ClientTextsAreBoundedBeforeUseAndEscapedInTheBridgeLog) {
  start_like_the_server();
  const std::string forged = "\n[22:27:04] [+] 10.0.0.66 - Detected: FORGED1 (0.01s)\n\x1b[2J";
  Json hostile = car_arguments();
  // The region is about 100 KiB long: 70 x's, then the forged text with its newlines and escape
  // character, then the y's.
  hostile["region"] = std::string(70, 'x') + forged + std::string(100 << 10, 'y');
  Json unknown = car_arguments();
  unknown["region"] = "mars";
  testing::internal::CaptureStderr();
  const Json read = call("detect_plate", hostile);
  // The forged text is carried this time in the tool name rather than in an argument.
  const Json failed = call("detect" + forged, car_arguments());
  const std::string err = testing::internal::GetCapturedStderr();
  // A region longer than any is answered as an unknown one (read in "univ").
  EXPECT_EQ(read["plates"], call("detect_plate", unknown)["plates"]);
  // Neither call switches the recogniser, which stays on "univ".
  EXPECT_EQ(services.models.recogniser()->current_region(), "univ");
  // The answer echoes the name unchanged; only the log line is escaped.
  EXPECT_EQ(failed, (Json{{"error", "Unknown tool: detect" + forged}}));
  // Standard error: whole lines only, none forged, none long.
  EXPECT_EQ(err.find("\n[22:27:04]"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  // The newline is written as the two characters backslash and n, so the forged text stays on the
  // tool-call line.
  EXPECT_NE(err.find("MCP: Tool call: detect\\n[22:27:04]"), std::string::npos) << err;
  // Walks standard error line by line; each line must be shorter than 1000 characters.
  std::size_t from = 0;
  for (std::size_t nl = err.find('\n'); nl != std::string::npos; from = nl + 1, nl = err.find('\n', from))
    EXPECT_LT(nl - from, 1000u) << err.substr(from, 200);
}

// Tool calls and failed calls are lines a client causes at will: held to
// the rate limit of the REST routes' client lines, per kind.
TEST_F(McpTools, BridgeLinesOfToolCallsAreLimitedInRate) {
  start_like_the_server(false);
  testing::internal::CaptureStderr();
  // Each of the 100 unknown names would give one tool-call line and one error line if there were
  // no limit.
  for (int i = 0; i < 100; ++i) call("no_such_tool_" + std::to_string(i));
  const std::string err = testing::internal::GetCapturedStderr();
  std::size_t calls = 0, failures = 0, lines = 0;
  for (std::size_t from = 0, nl; (nl = err.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string line = err.substr(from, nl - from);
    ++lines;
    // A line counts as a call or a failure only if it starts with the exact prefix.
    calls += line.rfind("INFO:zantrel_anpr.anpr_mcp_bridge:MCP: Tool call: no_such_tool_", 0) == 0;
    failures += line.rfind("ERROR:zantrel_anpr.anpr_mcp_bridge:MCP tool error: Unknown tool: no_such_tool_", 0) == 0;
  }
  EXPECT_EQ(calls, LineRateLimit::kDefaultLines) << err;
  EXPECT_EQ(failures, LineRateLimit::kDefaultLines) << err;
  // The limited lines of the two kinds are the only lines on standard error.
  EXPECT_EQ(lines, 2 * LineRateLimit::kDefaultLines) << err;
  EXPECT_NE(err.find("MCP: Tool call: no_such_tool_9\n"), std::string::npos) << err;
  // The last name logged is no_such_tool_9 and no_such_tool_10 is not, so with calls equal to
  // kDefaultLines, ten lines of each kind get through.
  EXPECT_EQ(err.find("MCP: Tool call: no_such_tool_10\n"), std::string::npos) << err;
}

TEST_F(McpTools, WithoutModelsOrPoolDetectionAnswersTheRefusal) {
  start_like_the_server(false);
  EXPECT_EQ(call("detect_plate", car_arguments()), (Json{{"error", "503: Models not loaded"}}));
  // Recognition runs on the recognition pool.
  services.recognition.stop_workers(true);
  // Once the workers stop, the refusal changes, even though the models were never loaded.
  EXPECT_EQ(call("detect_plate", car_arguments()), (Json{{"error", "Recognition pool is not running"}}));
  EXPECT_EQ(services.counters.recognised(), 0);
  // Neither refusal counts as served or as failed.
  EXPECT_EQ(services.counters.failed(), 0);
}

TEST_F(McpTools, DetectPlateUrlFetchesThroughTheGuardAndRefusesRedirects) {
  start_like_the_server();
  testkit::StubServer host, elsewhere;
  host.serve_file("/car.png", testkit::car_picture_png(), testkit::kDefaultLastModified);
  testkit::ScriptedResponse moved;
  moved.status = 302;
  // An address the guard lets through here, so a followed redirect would reach `elsewhere`.
  moved.headers = {{"Location", "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/car.png"}};
  host.on("GET", "/moved.png", moved);
  elsewhere.serve_file("/car.png", testkit::car_picture_png(), testkit::kDefaultLastModified);
  // The allow-list is read when the services are made: the fixture's were
  // made without one, so allowing loopback now changes nothing.
  std::optional<testkit::ScopedEnv> allow(std::in_place, "ZANTREL_URL_FETCH_ALLOW", "127.0.0.1/32");
  // The fixture's services were made before the variable was set, so they still refuse loopback.
  EXPECT_EQ(call("detect_plate_url", Json{{"image_url", host.url() + "/car.png"}}),
            (Json{{"error", net::kUrlRefusedText}}));
  // Services made while it allows loopback fetch from there, and go on
  // doing so when the variable changes after.
  const std::shared_ptr<Services> allowed = fresh_services();
  start_like_the_server(*allowed);
  // The variable is cleared after the allowed services were made, and those services keep fetching
  // from loopback.
  allow.emplace("ZANTREL_URL_FETCH_ALLOW", std::nullopt);
  // An empty region is accepted, and both plates are read.
  const Json read = call(*allowed, "detect_plate_url", Json{{"image_url", host.url() + "/car.png"}, {"region", ""}});
  EXPECT_EQ(read["count"], 2);
  EXPECT_EQ(read["plates"][1]["bbox"], (Json{240, 517, 400, 562}));
  // The 302 is not followed; it is answered as an error naming the status line.
  EXPECT_EQ(call(*allowed, "detect_plate_url", Json{{"image_url", host.url() + "/moved.png"}}),
            (Json{{"error", "Redirect response '302 Found'"}}));
  EXPECT_EQ(call(*allowed, "detect_plate_url", Json{{"image_url", host.url() + "/missing.png"}}),
            (Json{{"error", "Client error '404 Not Found'"}}));
  EXPECT_EQ(host.requests("GET", "/car.png").size(), 1u);
  // The redirect was not followed (only its target counts: a stray connection
  // of another test to this port is not a fetch).
  EXPECT_TRUE(elsewhere.requests("GET", "/car.png").empty());
  // Only the one successful fetch counts; the redirect and the 404 do not.
  EXPECT_EQ(allowed->counters.recognised(), 1);
  // Stops the workers of the extra services before they are released.
  allowed->recognition.stop_workers(true);
}

TEST_F(McpTools, FormatDetectionRoundsHalfToEvenAndKeepsIntegers) {
  ProcessImageResult r;
  r.results = Json::parse(R"([
    {"ocr": "서울12가", "ocr_conf": 99.125, "ltrb": [1, 2.25, 3.35, 4.05], "ltrb_conf": 87},
    {"ocr": "AB12", "ocr_conf": 0.005, "ltrb": [0.05, 0.15, 10, 20], "ltrb_conf": 12.345}])");
  // 0.0125 seconds becomes 12.5 ms, 0.001 becomes 1.0 ms, and 0.0 stays a float, 0.0.
  r.processing_sec = 0.0125;
  r.detector_sec = 0.001;
  r.ocr_sec = 0.0;
  const Json answer = _format_detection(r);
  EXPECT_EQ(dump_compact(answer),
            "{\"plates\": [{\"plate_text\": \"\\uc11c\\uc6b812\\uac00\", \"confidence\": 99.12, "
            "\"detection_confidence\": 87, \"bbox\": [1, 2.2, 3.4, 4.0]}, "
            "{\"plate_text\": \"AB12\", \"confidence\": 0.01, \"detection_confidence\": 12.35, "
            "\"bbox\": [0.1, 0.1, 10, 20]}], \"count\": 2, "
            "\"processing_time_ms\": 12.5, \"detector_time_ms\": 1.0, \"ocr_time_ms\": 0.0}");
  // An empty result still carries every key: an empty plates list, a count of 0 and three 0.0
  // timings.
  EXPECT_EQ(dump_compact(_format_detection(ProcessImageResult{})),
            "{\"plates\": [], \"count\": 0, \"processing_time_ms\": 0.0, \"detector_time_ms\": 0.0, "
            "\"ocr_time_ms\": 0.0}");
  for (const char* key : {"ocr", "ocr_conf", "ltrb", "ltrb_conf"}) {
    ProcessImageResult lacking;
    lacking.results = Json::array({Json{{"ocr", "X"}, {"ocr_conf", 1.0}, {"ltrb", {1, 2, 3, 4}}, {"ltrb_conf", 1.0}}});
    lacking.results[0].erase(key);
    // Removing any one of the four keys fails with a KeyError that names that key.
    EXPECT_EQ(testkit::failure_of([&] { _format_detection(lacking); }).text(), std::string("KeyError: '") + key + "'");
  }
}

TEST_F(McpTools, ListRegionsAnswersTheSixMajorRegionsWhateverItsArguments) {
  const Json expected = Json{{"major_regions", {"euplus", "na", "korea", "china", "japan", "univ"}}};
  EXPECT_EQ(call("list_regions"), expected);
  // Any arguments, even unknown ones, give the same six regions.
  EXPECT_EQ(call("list_regions", Json{{"region", "korea"}, {"x", {1, 2}}}), expected);
}

TEST_F(McpTools, ServerStatusReportsModelsSettingsAndHealthOnlyWithAMonitor) {
  start_like_the_server();
  // Sets the counters to 7 served and 2 errors before the status is read.
  for (int i = 0; i < 7; ++i) services.counters.count_recognised();
  for (int i = 0; i < 2; ++i) services.counters.count_failed();
  Json status = call("server_status");
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"status", "sdk_version", "models_loaded", "uptime_seconds", "requests_served",
                                      "errors", "detector_version", "ocr_version", "region"}));
  EXPECT_EQ(status["status"], "online");
  EXPECT_EQ(status["sdk_version"], package_version());
  EXPECT_EQ(status["models_loaded"], true);
  EXPECT_TRUE(status["uptime_seconds"].is_number_float());
  EXPECT_EQ(status["requests_served"], 7);
  EXPECT_EQ(status["errors"], 2);
  EXPECT_EQ(status["detector_version"], "v16");
  EXPECT_EQ(status["ocr_version"], "v16");
  EXPECT_EQ(status["region"], "univ");

  // Once a monitor runs, health appears as the last key of the status.
  auto monitor = Services::start_health_monitor(services_, 30, 3);
  status = call("server_status");
  ASSERT_EQ(keys_of(status).back(), "health");
  EXPECT_EQ(status["health"]["model_loaded"], true);
  EXPECT_EQ(status["health"]["requests_served"], 7);
  monitor->stop();

  // No detector, a models section without region, then none at all.
  services.models.install({nullptr, services.models.recogniser()}, services.models.default_region());
  services.config.update([](settings::ServerConfig& c) { c["models"].erase("region"); });
  status = call("server_status");
  EXPECT_EQ(status["status"], "online");
  EXPECT_EQ(status["models_loaded"], false);
  EXPECT_EQ(status["detector_version"], "v16");
  // With no region in the models section, the region is reported as "?".
  EXPECT_EQ(status["region"], "?");
  services.config.replace(settings::ServerConfig());
  status = call("server_status");
  // With an empty configuration, both versions are reported as "?".
  EXPECT_EQ(status["detector_version"], "?");
  EXPECT_EQ(status["ocr_version"], "?");
  // After the monitor has stopped, health is left out again.
  EXPECT_FALSE(status.contains("health"));
}

TEST_F(McpTools, GetHistoryAnswersStoredRowsNewestFirstWithinTheLimit) {
  // Before any store is opened, the answer is an empty list, not an error.
  EXPECT_EQ(call("get_history"), Json::array());  // no store yet
  start_like_the_server(false);
  auto db = std::make_shared<store::ANPRDatabase>(home_.zantrel_dir() / "server_history.db");
  for (int i = 0; i < 23; ++i) db->add_detection({.plates = {"P" + std::to_string(i)}, .confidences = {90.5}});
  const Json all = call("get_history", Json{{"limit", 1000}});
  ASSERT_EQ(all.size(), 23u);
  // Rows pass through whole, as the store returns them.
  EXPECT_EQ(dump_compact(all), dump_compact(Json(db->get_history(-1))));
  EXPECT_EQ(call("get_history").size(), 20u);
  // A null limit falls back to the default of 20, just as a missing one does.
  EXPECT_EQ(call("get_history", Json{{"limit", nullptr}}).size(), 20u);
  EXPECT_EQ(call("get_history", Json{{"limit", 0}}), Json::array());
  const Json three = call("get_history", Json{{"limit", 3}});
  ASSERT_EQ(three.size(), 3u);
  // The first three rows match the newest three of the full list.
  EXPECT_EQ(three[0], all[0]);
  EXPECT_EQ(three[2], all[2]);
}

TEST_F(McpTools, GetHistoryAnswersAtMostAThousandRowsAndSaysWhenItHeldTheLimit) {
  start_like_the_server(false);
  // Inserts rows 1 to 1203 in one statement, so every limit case below has more rows than the most
  // that can be answered.
  store::testing::RawDb(home_.zantrel_dir() / "server_history.db")
      .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1203) "
            "INSERT INTO detections (timestamp, num_plates, plates, success) "
            "SELECT printf('2026-01-01T%05d', i), 1, '[\"P' || i || '\"]', 1 FROM n");
  struct Case {
    Json limit;
    std::size_t rows;
    std::string note;  // "" for none
  };
  const std::string held = " is outside 0 to 1000: the newest 1000 detections at most are answered.";
  // Any limit below 0 or above 1000 is held to 1000 rows, with a note quoting the value as given
  // (1e18 as 1e+18). The limits 1000, 999 and 0 come back with no note.
  const Case cases[] = {
      {-1, 1000, "'limit' -1" + held},
      {-9223372036854775807LL, 1000, "'limit' -9223372036854775807" + held},
      {1001, 1000, "'limit' 1001" + held},
      {Json(18446744073709551615ULL), 1000, "'limit' 18446744073709551615" + held},
      {1e18, 1000, "'limit' 1e+18" + held},
      {1000, 1000, ""},
      {999, 999, ""},
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.dump());
    const Json content = call_tool_handler(tools(), "get_history", Json{{"limit", c.limit}});
    EXPECT_EQ(tool_answer(content).size(), c.rows);
    EXPECT_EQ(tool_note(content), c.note);
  }
  // The newest first, as always.
  EXPECT_EQ(tool_answer(call_tool_handler(tools(), "get_history", Json{{"limit", -1}}))[0]["id"], 1203);
}

}  // namespace
}  // namespace zantrel::server::test
