// The dashboard in headless Chromium against a real server with the fixture
// models: a watchlist entry added through the page, a detection that shows
// up live with its thumbnail and raises the alert, a region switch; the
// screenshot lands in the build folder (dashboard.png).
#include <gtest/gtest.h>

#include "common/process.h"
#include "endpoint_app.h"
#include "fixtures/anpr_models.h"
#include "server/endpoints/registry.h"

namespace zantrel::server::test {
namespace {

// Stands in for the recognition route where it is not part of the build:
// the detection's log line and its watchlist alerts, through the core.
web::Response fire_detection(const web::Request&) {
  add_log("127.0.0.1 - Detected: AB12 (0.05s)", "success");
  if (const auto db = state.db.load())
    for (const auto& match : db->check_watchlist({"AB12"}))
      _fire_watchlist_alert({.plate = match.detected_plate, .watchlist_plate = match.watchlist_plate,
                             .label = match.label, .confidence = 100},
                            std::nullopt);
  return web::Response::json(Json{{"fired", true}});
}

TEST(DashboardBrowser, LiveDetectionAlertAndWatchlist) {
  EndpointApp app(
      [](web::RouteTable& routes, AppScope& scope) {
        register_all_routes(routes, scope);
        routes.add({.method = "POST", .path = "/test/detection", .in_schema = false, .handler = fire_detection});
      },
      EndpointApp::Options{.load_models = true});
  ASSERT_TRUE(state.snapshot().models_loaded());
  // The recognition route answers anything but 404 once it is built in.
  const std::string mode = app.request("POST", "/api/anpr").status == 404 ? "fire" : "post";
  testkit::TempDir work("zantrel-dashboard");
  testkit::write_file(work / "car.png", testkit::car_picture_png());
  const std::string screenshot = std::string(ZANTREL_BUILD_DIR) + "/dashboard.png";

  const auto run = process::run({"node", ZANTREL_DASHBOARD_CHECK_SCRIPT, app.url(""), mode, (work / "car.png").string(),
                                 screenshot},
                                {.new_session = true, .timeout = process::Seconds(180)});
  ASSERT_TRUE(run.status.success()) << run.out << run.err;
  const Json result = parse_json(run.out);
  EXPECT_EQ(result["banner"], "WATCHLIST ALERT: AB12 [Test car]");
  EXPECT_EQ(result["watchMessage"], "Added AB12");
  EXPECT_EQ(result["refused"], Json::array());
  EXPECT_EQ(result["errors"], Json::array());
  EXPECT_GE(result["seen"]["liveCards"], 1);
  if (mode == "post") EXPECT_GE(result["seen"]["historyRows"], 1);
  EXPECT_TRUE(std::filesystem::exists(screenshot));
  std::cout << "dashboard check (" << mode << "): " << run.out;
}

}  // namespace
}  // namespace zantrel::server::test
