// Region endpoints and the model switch on a real server, with fixture
// recognisers of generations 14 and 16.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "endpoint_app.h"
#include "event_client.h"
#include "fixtures/anpr_models.h"
#include "fixtures/recogniser_models.h"
#include "recognition/generations/ocr_warnings.h"
#include "recognition/generations/plate_ocr_v16.h"
#include "server/endpoints/registry.h"

namespace fs = std::filesystem;

namespace zantrel::server::test {
namespace {

using namespace std::chrono_literals;

void routes(web::RouteTable& r, Services& services) {
  families::region(r, services);
  families::recognition(r, services);
  families::system(r, services);
}

// The status of POST /api/anpr with the fixture picture.
int recognise(const EndpointApp& app) {
  // Multipart body with one file part named image; the boundary b0undary must match the one
  // declared in the Content-Type header on the next call, or the server cannot split the parts.
  const std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"car.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" + testkit::car_picture_png() + "\r\n--b0undary--\r\n";
  // Only the status is returned, so callers can count 200 answers without parsing the body.
  return app.request("POST", "/api/anpr", body, {{"Content-Type", "multipart/form-data; boundary=b0undary"}}).status;
}

// Builds a JSON object that maps each token of the generation-16 REGION_MAPPING table to its key;
// a repeated token would keep the last key. The tests compare the country_codes of /api/regions
// against it.
Json region_mapping_v16() {
  Json out = Json::object();
  for (const auto& e : ocr_v16::REGION_MAPPING) out[std::string(e.token)] = std::string(e.key);
  return out;
}

// A server whose models come from recognisers with national mappings: the
// generation-16 "fp32" and "int8" (regions kr and EU+) and the generation-14
// "small_fp32" (kr only).
class RegionRoutes : public ::testing::Test {
 protected:
  // Builds a fresh server, serves the fixture detector and recogniser files, then loads them
  // unless load is false. Serving must come before load_models, because the loader reads those
  // files.
  void start(const std::string& ocr_version, const std::string& ocr_model, bool load = true) {
    // The configure hook writes the requested generation and recogniser name into the models
    // section, which decides which of the three served recognisers the loader picks.
    app_ = std::make_unique<EndpointApp>(routes, EndpointApp::Options{.configure = [&](settings::ServerConfig& c) {
                                           c["models"]["ocr_version"] = ocr_version;
                                           c["models"]["ocr_model"] = ocr_model;
                                         }});
    testkit::serve_v16_pipeline_models(app_->models());
    testkit::RecogniserConfig config;
    config.vocab = testkit::scripted_vocab();
    // The same config object is reused. Both generation-16 recognisers receive config.text() while
    // it still lists kr and EU+. The change further down narrows it to kr before the generation-14
    // one is served.
    config.national_mappings = {{"kr", {8, 9, 10, 11}}, {"EU+", {4, 5, 6, 7}}};
    // All three recognisers share one scripted model file and differ only in generation, name and
    // region mapping.
    const std::string model = testkit::scripted_recogniser_model(testkit::kScriptedSteps, testkit::kScriptedWidth,
                                                                 testkit::scripted_plate_scores());
    testkit::serve_recogniser(app_->models(), 16, "fp32", model, config.text());
    testkit::serve_recogniser(app_->models(), 16, "int8", model, config.text());
    config.national_mappings = {{"kr", {8, 9, 10, 11}}};
    testkit::serve_recogniser(app_->models(), 14, "small_fp32", model, config.text());
    // With load false no recogniser is loaded, which is the case WithoutARecogniser relies on for
    // its 503.
    if (load) {
      ASSERT_TRUE(app_->services().admin.load_models(app_->services().config.copy()))
          << ::testing::PrintToString(log_lines(app_->services()));
    }
    // The log is marked after loading, so the exact log lists the tests expect start with lines
    // the test itself causes, not with loading output.
    test::mark_log(app_->services().log);
  }

  http::Response put(const std::string& path, const Json& body) { return app_->put_json(path, body); }
  // The body is parsed whatever the status, so callers see error details too.
  Json get(const std::string& path) { return parse_json(app_->get(path).body); }
  Json region() { return get("/api/region"); }

  // Owned here; resetting it destroys one server before start builds the next.
  std::unique_ptr<EndpointApp> app_;
};

// Even with nothing loaded, the catalogue lists the fixed internal groups and the generation-16
// alias table, and the region reads univ. Only a change of region is refused.
TEST_F(RegionRoutes, WithoutARecogniser) {
  start("v16", "fp32", /*load=*/false);
  const Json catalogue = get("/api/regions");
  EXPECT_EQ(catalogue["internal_groups"], Json::array({"univ", "euplus", "eu", "exussr", "asia", "africa", "oceania",
                                                       "na", "korea", "china", "japan"}));
  EXPECT_EQ(catalogue["model_regions"], Json::array());
  EXPECT_EQ(catalogue["country_codes"], region_mapping_v16());
  // Equality alone would also pass if both tables were empty, so a non-trivial size is required as
  // well.
  EXPECT_GT(catalogue["country_codes"].size(), 5u);
  EXPECT_EQ(region(), (Json{{"default_region", "univ"}, {"active_region", "univ"}}));
  const http::Response refused = put("/api/region", {{"region", "korea"}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(parse_json(refused.body), (Json{{"detail", "OCR model not loaded"}}));
}

TEST_F(RegionRoutes, Generation16SwitchesResolvesAndFallsBack) {
  start("v16", "fp32");
  const auto ocr = app_->services().models.recogniser();
  Json model_regions = Json::array();
  // model_regions must follow the recogniser's available_regions in the same order, with univ as
  // the last entry.
  for (const auto& r : ocr->available_regions()) model_regions.push_back(r);
  EXPECT_EQ(get("/api/regions")["model_regions"], model_regions);
  EXPECT_EQ(model_regions.back(), "univ");

  // The event stream is opened, and its connected line awaited, before any switch, so the change
  // message further down can still be seen on it.
  EventClient events(app_->port());
  ASSERT_TRUE(events.wait_for_text("event: connected"));

  // The rows run in order and share state: each previous_region is the current_region of the last
  // 200 row. Here kr resolves to korea and an unknown Mars falls back to univ with success. The
  // 400 rows change nothing, so EU+ still reports previous univ. An empty string, null, false, 0,
  // an empty array and a missing key are all refused alike.
  struct Case {
    Json body;
    int status;
    Json answer;
  } cases[] = {
      {{{"region", "universal"}}, 200, {{"success", true}, {"previous_region", "univ"}, {"current_region", "univ"}}},
      {{{"region", "kr"}}, 200, {{"success", true}, {"previous_region", "univ"}, {"current_region", "korea"}}},
      {{{"region", "kr"}}, 200, {{"success", true}, {"previous_region", "korea"}, {"current_region", "korea"}}},
      {{{"region", "Mars"}}, 200, {{"success", true}, {"previous_region", "korea"}, {"current_region", "univ"}}},
      {{{"region", ""}}, 400, {{"detail", "Missing 'region' field"}}},
      {{{"region", nullptr}}, 400, {{"detail", "Missing 'region' field"}}},
      {{{"region", false}}, 400, {{"detail", "Missing 'region' field"}}},
      {{{"region", 0}}, 400, {{"detail", "Missing 'region' field"}}},
      {{{"region", Json::array()}}, 400, {{"detail", "Missing 'region' field"}}},
      {Json::object(), 400, {{"detail", "Missing 'region' field"}}},
      {{{"region", "EU+"}}, 200, {{"success", true}, {"previous_region", "univ"}, {"current_region", "euplus"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const http::Response answer = put("/api/region", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(parse_json(answer.body), c.answer);
    // After every accepted change, the default and the active region must both equal the answered
    // current_region.
    if (c.status == 200) {
      EXPECT_EQ(region(), (Json{{"default_region", c.answer["current_region"]},
                                {"active_region", c.answer["current_region"]}}));
    }
  }
  // One line for each 200 row and none for the 400 rows. Setting korea again while it is current
  // still logs.
  EXPECT_EQ(log_lines(app_->services()), (std::vector<std::string>{
                             "success: Default region changed: univ -> univ",
                             "success: Default region changed: univ -> korea",
                             "success: Default region changed: korea -> korea",
                             "success: Default region changed: korea -> univ",
                             "success: Default region changed: univ -> euplus",
                         }));
  // The change reaches the live stream.
  EXPECT_TRUE(events.wait_for_text("\"message\": \"Default region changed: univ -> korea\""));

  // A body that is not a JSON object.
  for (const char* body : {"[1]", "\"kr\"", "{oops"}) {
    // Sent raw rather than through put_json, so the body can be a JSON array, a bare string or
    // text that is not JSON at all; each must get 400.
    const http::Response refused = app_->request("PUT", "/api/region", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(refused.status, 400) << body;
  }
}

// A region named by a request changes only the active region. The next PUT reports the default
// (univ), not the active korea, as previous_region and sets both. A model switch then resets both
// to univ, even though the default had been euplus.
TEST_F(RegionRoutes, ActiveRegionOfARequestAndModelReloadRestoreTheDefault) {
  start("v16", "fp32");
  // A recognition request that names another region switches the recogniser.
  app_->services().models.reader_for(std::string("kr"));
  EXPECT_EQ(region(), (Json{{"default_region", "univ"}, {"active_region", "korea"}}));
  EXPECT_EQ(parse_json(put("/api/region", {{"region", "EU+"}}).body)["previous_region"], "univ");
  EXPECT_EQ(region(), (Json{{"default_region", "euplus"}, {"active_region", "euplus"}}));

  ASSERT_EQ(put("/api/models", {{"ocr_model", "int8"}}).status, 200);
  EXPECT_EQ(region(), (Json{{"default_region", "univ"}, {"active_region", "univ"}}));
}

// On generation 14 an unknown region is refused with 400 rather than falling back to univ as on
// generation 16. The refusal leaves the region unchanged and writes no log line.
TEST_F(RegionRoutes, Generation14RefusesARegionItsModelLacks) {
  start("v14", "small_fp32");
  const auto ocr = app_->services().models.recogniser();
  ASSERT_EQ(ocr->type_name(), "za_anpr_ocr_v14_base");
  // Whatever generation is loaded, the alias table is generation 16's.
  EXPECT_EQ(get("/api/regions")["country_codes"], region_mapping_v16());
  Json model_regions = Json::array();
  for (const auto& r : ocr->available_regions()) model_regions.push_back(r);
  EXPECT_EQ(get("/api/regions")["model_regions"], model_regions);

  const http::Response refused = put("/api/region", {{"region", "mars"}});
  EXPECT_EQ(refused.status, 400);
  const std::string detail = parse_json(refused.body)["detail"];
  // rfind with position 0 is a prefix test: only the start of the detail is fixed, and the text
  // after it is left free.
  EXPECT_EQ(detail.rfind("Failed to set region 'mars': Invalid region: ", 0), 0u) << detail;
  EXPECT_EQ(region(), (Json{{"default_region", "univ"}, {"active_region", "univ"}}));
  EXPECT_TRUE(log_lines(app_->services()).empty()) << ::testing::PrintToString(log_lines(app_->services()));

  const Json switched = parse_json(put("/api/region", {{"region", "kr"}}).body);
  EXPECT_EQ(switched["success"], true);
  // The resolved name is not written out; the answer and the default must simply agree with what
  // the recogniser reports.
  EXPECT_EQ(switched["current_region"], ocr->current_region());
  EXPECT_EQ(region()["default_region"], ocr->current_region());
}

TEST_F(RegionRoutes, ModelSwitchReloadsAndRevertsOnFailure) {
  start("v16", "fp32");
  const auto detector = app_->services().models.detector();

  // Three bodies with no usable name: an empty object, an empty detector name, and a null
  // recogniser beside an unrelated key. All get the same 400.
  for (const Json& body : {Json::object(), Json{{"detector_model", ""}}, Json{{"ocr_model", nullptr}, {"x", 1}}}) {
    SCOPED_TRACE(body.dump());
    const http::Response refused = put("/api/models", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(parse_json(refused.body), (Json{{"detail", "Provide 'detector_model' and/or 'ocr_model'"}}));
  }
  EXPECT_EQ(app_->request("PUT", "/api/models", "[]", {{"Content-Type", "application/json"}}).status, 400);
  // Pointer equality: the refused requests left the very same detector object in place.
  EXPECT_EQ(app_->services().models.detector(), detector);

  // Only the recogniser's name changes; both models are built anew.
  const http::Response changed = put("/api/models", {{"ocr_model", "int8"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(parse_json(changed.body),
            (Json{{"success", true}, {"detector_model", "640p_fp32"}, {"ocr_model", "int8"}}));
  EXPECT_NE(app_->services().models.detector(), detector);
  EXPECT_EQ(app_->services().models.recogniser()->model_name(), "int8");
  EXPECT_EQ(log_lines(app_->services()).front(), "info: Reloading models: det=640p_fp32, ocr=int8...");
  EXPECT_FALSE(fs::exists(app_->home().zantrel_dir() / "server_config.yaml"));  // memory only

  // A name of another generation: the previous models come back and serve.
  const http::Response wrong = put("/api/models", {{"ocr_model", "small_fp32"}});
  EXPECT_EQ(wrong.status, 500);
  EXPECT_EQ(parse_json(wrong.body), (Json{{"detail", "Model reload failed -- reverted to previous models"}}));
  // take() returns a snapshot of the serving models; its detector and ocr members are compared
  // later.
  ASSERT_TRUE(app_->services().models.take().loaded());
  EXPECT_EQ(app_->services().models.recogniser()->model_name(), "int8");
  EXPECT_EQ(app_->services().config.copy()["models"]["ocr_model"], "int8");
  EXPECT_EQ(recognise(*app_), 200);
  EXPECT_EQ(app_->services().counters.recognised(), 1);

  // A tree the loader cannot read at all.
  app_->services().config.update([](settings::ServerConfig& c) { c["models"].erase("region"); });
  const http::Response broken = put("/api/models", {{"ocr_model", "fp32"}});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(parse_json(broken.body), (Json{{"detail", "Model reload error: 'region'"}}));
  EXPECT_EQ(app_->services().config.copy()["models"]["ocr_model"], "int8");
  app_->services().config.update([](settings::ServerConfig& c) { c["models"]["region"] = "univ"; });
  ASSERT_EQ(put("/api/models", {{"ocr_model", "fp32"}}).status, 200);

  // Models that cannot be fetched at all: the ones serving stay, and serve.
  const auto serving = app_->services().models.take();
  testkit::ScopedEnv dead("ZANTREL_MODEL_BASE_URL", std::string("http://127.0.0.1:9/"));
  fs::remove_all(app_->home().zantrel_dir() / "zantrel_anpr_data");
  const http::Response lost = put("/api/models", {{"detector_model", "320p_fp32"}});
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(parse_json(lost.body), (Json{{"detail", "Model reload failed -- reverted to previous models"}}));
  // The same objects still serve, the stored detector name is unchanged, and both a region change
  // and a recognition still succeed.
  EXPECT_EQ(app_->services().models.detector(), serving.detector);
  EXPECT_EQ(app_->services().models.recogniser(), serving.ocr);
  EXPECT_EQ(app_->services().config.copy()["models"]["detector_model"], "640p_fp32");
  EXPECT_EQ(put("/api/region", {{"region", "kr"}}).status, 200);
  EXPECT_EQ(recognise(*app_), 200);
}

// Collects the recognisers' warnings (printed on standard error otherwise).
struct WarningLog {
  std::vector<std::string> seen;
  ocr::WarningHandler previous;
  // The installed handler keeps only the warning text and holds this, so the object must stay
  // where it is while installed. The destructor puts back the handler that was there before.
  WarningLog() {
    previous = ocr::set_warning_handler([this](const std::string&, const std::string& t) { seen.push_back(t); });
  }
  ~WarningLog() { ocr::set_warning_handler(previous); }
};

// Each pair becomes one part. Only parts named image or images get a filename and a PNG type, so
// the server reads them as files; the others are plain fields. For example, {{"region","kr"}}
// yields a part named region whose content is kr.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--b0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (name == "image" || name == "images") body += "; filename=\"car.png\"\r\nContent-Type: image/png";
    body += "\r\n\r\n" + value + "\r\n";
  }
  return body + "--b0undary--\r\n";
}

// What a client can tell of an answer about a region: the status, success,
// the plates read, and whether it refused the region.
std::string outcome(const http::Response& r) {
  // Batch answers carry a results array whose first element has an index; that element is
  // examined, and otherwise the whole body is. A successful switch to kr reads "200 success now
  // korea". A detail containing the invalid-region text adds " invalid region", and a plate
  // without text shows as "?".
  std::string out = std::to_string(r.status);
  const Json body = parse_json(r.body);
  const Json& item = body.contains("results") && body["results"].is_array() && !body["results"].empty() &&
                             body["results"][0].contains("index")
                         ? body["results"][0]
                         : body;
  if (item.contains("success")) out += item["success"].get<bool>() ? " success" : " failure";
  if (item.contains("results"))
    for (const auto& plate : item["results"]) out += " " + plate.value("plate_text", std::string("?"));
  if (item.contains("current_region")) out += " now " + item["current_region"].get<std::string>();
  for (const char* key : {"error", "detail"})
    if (item.contains(key) && item[key].is_string() &&
        item[key].get<std::string>().find("Invalid region: ") != std::string::npos)
      out += " invalid region";
  return out;
}

TEST_F(RegionRoutes, ClientRegionsAreBoundedAndReachNoLogRaw) {
  // The text contains line breaks and an escape character shaped like a log line, and none of it
  // may reach a log line or warning as sent.
  const std::string forged = "'\n[22:27:04] [+] 10.0.0.66 - Detected: FORGED1 (0.01s)\n\x1b[2J";
  // Far longer than any region (the query form within a request head's limit).
  const std::string huge = std::string(70, 'x') + forged + std::string(1 << 20, 'y');
  const std::string long_query = std::string(70, 'x') + forged + std::string(20000, 'y');
  const std::string short_forged = "eu" + forged;  // within the bound, with the same lines
  const std::string png = testkit::car_picture_png();
  const std::vector<std::pair<std::string, std::string>> form_type = {
      {"Content-Type", "multipart/form-data; boundary=b0undary"}};
  // Every sender takes the region and a flag. Only the binary route uses the flag, putting
  // long_query in the query string instead of a region longer than 64 characters.
  const std::vector<std::pair<std::string, std::function<http::Response(const std::string&, bool)>>> routes = {
      {"POST /api/anpr",
       [&](const std::string& region, bool) {
         return app_->request("POST", "/api/anpr", form({{"image", png}, {"region", region}}), form_type);
       }},
      {"POST /api/anpr/batch",
       [&](const std::string& region, bool) {
         return app_->request("POST", "/api/anpr/batch", form({{"images", png}, {"region", region}}), form_type);
       }},
      {"POST /api/anpr/base64",
       [&](const std::string& region, bool) {
         return app_->post_json("/api/anpr/base64", {{"image", base64_encode(png)}, {"region", region}});
       }},
      {"POST /api/anpr/binary",
       [&](const std::string& region, bool in_query) {
         const std::string text = in_query && region.size() > 64 ? long_query : region;
         return app_->request("POST", "/api/anpr/binary?" + http::form_encode({{"region", text}}), png,
                              {{"Content-Type", "application/octet-stream"}});
       }},
      {"PUT /api/region", [&](const std::string& region, bool) { return put("/api/region", {{"region", region}}); }},
  };
  for (const auto& [version, model] : {std::pair{"v16", "fp32"}, std::pair{"v14", "small_fp32"}}) {
    SCOPED_TRACE(version);
    // The previous server is destroyed first, so region state and log lines from the other
    // generation cannot carry over.
    app_.reset();  // one server (and state) at a time
    start(version, model);
    WarningLog warnings;
    for (const auto& [name, send] : routes) {
      SCOPED_TRACE(name);
      // The answer to an unknown short region is the baseline. The huge region must read the same
      // and get a body under 8 KB, so its text is not echoed back. Answers to short_forged are not
      // checked here; only its trace in the logs is.
      const std::string unknown = outcome(send("mars", true));
      for (const std::string* region : {&huge, &short_forged}) {
        const http::Response r = send(*region, true);
        // The long region is answered as an unknown one, without its text.
        if (region == &huge) {
          EXPECT_EQ(outcome(r), unknown);
          EXPECT_LT(r.body.size(), 8192u);
        }
      }
      // The default region is reset after each route, so every route starts from univ.
      ASSERT_EQ(put("/api/region", {{"region", "univ"}}).status, 200);
    }
    // Nothing the client sent reaches a log entry or a warning raw or long.
    std::vector<std::string> lines = log_lines(app_->services());
    lines.insert(lines.end(), warnings.seen.begin(), warnings.seen.end());
    // Requiring some lines keeps the checks below from passing on an empty list. No line may hold
    // a line break or escape character, or reach 1000 characters.
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
      EXPECT_LT(line.size(), 1000u) << line.substr(0, 1000);
    }
  }
}

TEST_F(RegionRoutes, ClientModelNamesReachTheLogEscapedAndCut) {
  start("v16", "fp32");
  const std::string forged = "\n[22:27:04] [+] 10.0.0.66 - Detected: FORGED1 (0.01s)\n\x1b[2J";
  const std::string name = "fp64" + forged + std::string(1 << 20, 'y');
  const std::string shown = "fp64\\n[22:27:04] [+] 10.0.0.66 - Detected: FORGED1 (0.01s)\\n\\x1b[2J";
  for (const char* key : {"detector_model", "ocr_model"}) {
    SCOPED_TRACE(key);
    // Only the lines logged by this one PUT are examined, counted from the size before it.
    const std::size_t before = log_lines(app_->services()).size();
    EXPECT_EQ(put("/api/models", {{key, name}}).status, 500);
    const std::vector<std::string> all = log_lines(app_->services());
    // The count is cast because iterator offsets are signed.
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // The name is in the lines (escaped, cut with an ellipsis), and no line
    // is forged or long.
    bool failure_shown = false;
    std::string seen;  // the start of each line, for the failure message
    for (const std::string& line : lines) {
      seen += line.substr(0, 200) + "\n";
      EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line.substr(0, 1000);
      EXPECT_LT(line.size(), 1000u) << line.substr(0, 1000);
      // The failure line must start with the prefix followed by the escaped name, and must contain
      // y followed by an ellipsis, showing that the million-character tail was cut.
      if (line.rfind("error: Failed to load models: Invalid model: " + shown, 0) == 0) {
        failure_shown = true;
        EXPECT_NE(line.find("y\u2026"), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(failure_shown) << seen;
  }
  // The failed loads left recognition working.
  EXPECT_EQ(recognise(*app_), 200);
}

TEST_F(RegionRoutes, RecognitionsGoOnWhileTheModelsAreSwitched) {
  start("v16", "fp32");
  // Clients recognise without pause while the models are switched to and
  // fro, and to names that fail to load.
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> clients;
  // Four clients recognise in a loop until done is set, counting 200 answers and any other status
  // separately.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        const int status = recognise(*app_);
        if (status == 200) ++answered;
        else ++refused;
      }
    });
  }
  // Three rounds over two known names and two unknown ones. Known names must answer 200; the
  // others answer 500 and must leave the very objects taken just before the PUT.
  const char* const names[] = {"int8", "fp32", "fp23", "int8", "no_such_model", "fp32"};
  for (int round = 0; round < 3; ++round) {
    for (const char* name : names) {
      const auto before = app_->services().models.take();
      const http::Response switched = put("/api/models", {{"ocr_model", name}});
      const bool known = std::string_view(name) == "int8" || std::string_view(name) == "fp32";
      EXPECT_EQ(switched.status, known ? 200 : 500) << name << ": " << switched.body;
      if (!known) {
        // A failed load changed nothing.
        EXPECT_EQ(app_->services().models.detector(), before.detector);
        EXPECT_EQ(app_->services().models.recogniser(), before.ocr);
      }
    }
  }
  // The clients are joined before the counters are read. No recognition may have failed during the
  // switches, and fp32 ends as the last name in the list.
  done = true;
  for (auto& c : clients) c.join();
  // Adds the number of answered recognitions to the test report.
  RecordProperty("recognitions", answered.load());
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(app_->services().models.recogniser()->model_name(), "fp32");
}

// The typed settings reading follows a successful switch. A failed detector switch restores the
// detector name in both the typed reading and the tree, and keeps int8 as the recogniser.
TEST_F(RegionRoutes, TheTypedSettingsFollowTheModelSwitch) {
  start("v16", "fp32");
  ASSERT_EQ(put("/api/models", {{"ocr_model", "int8"}}).status, 200);
  EXPECT_EQ(app_->services().config.settings()->models.ocr_model.get(), "int8");

  // A failed switch puts the names back, in the tree and in its reading.
  ASSERT_EQ(put("/api/models", {{"detector_model", "999p_fp32"}}).status, 500);
  EXPECT_EQ(app_->services().config.settings()->models.detector_model.get(), "640p_fp32");
  EXPECT_EQ(app_->services().config.settings()->models.ocr_model.get(), "int8");
  EXPECT_EQ(app_->services().config.copy()["models"]["detector_model"], "640p_fp32");
}

}  // namespace
}  // namespace zantrel::server::test
