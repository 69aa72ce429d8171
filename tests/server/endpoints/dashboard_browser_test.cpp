// The dashboard in headless Chromium against a real server with the fixture
// models: a watchlist entry added through the page, an image posted to
// /api/anpr that shows up live with its thumbnail and raises the alert, a
// region switch; the screenshot lands in the build folder (dashboard.png).
#include <gtest/gtest.h>

#include "common/process.h"
#include "endpoint_app.h"
#include "fixtures/anpr_models.h"
#include "server/endpoints/registry.h"

namespace zantrel::server::test {
namespace {

TEST(DashboardBrowser, LiveDetectionAlertAndWatchlist) {
  EndpointApp app(register_all_routes, EndpointApp::Options{.load_models = true});
  ASSERT_TRUE(app.context().state.snapshot().models_loaded());
  testkit::TempDir work("zantrel-dashboard");
  testkit::write_file(work / "car.png", testkit::car_picture_png());
  const std::string screenshot = std::string(ZANTREL_BUILD_DIR) + "/dashboard.png";

  const auto run = process::run({"node", ZANTREL_DASHBOARD_CHECK_SCRIPT, app.url(""), (work / "car.png").string(), screenshot},
                                {.new_session = true, .timeout = process::Seconds(180)});
  ASSERT_TRUE(run.status.success()) << run.out << run.err;
  const Json result = parse_json(run.out);
  EXPECT_EQ(result["banner"], "WATCHLIST ALERT: AB12 [Test car]");
  EXPECT_EQ(result["watchMessage"], "Added AB12");
  EXPECT_EQ(result["refused"], Json::array());
  EXPECT_EQ(result["errors"], Json::array());
  EXPECT_EQ(result["detection"]["results"][0]["plate_text"], "AB12");
  EXPECT_EQ(result["seen"]["liveCards"], 1);
  EXPECT_GE(result["seen"]["historyRows"], 1);
  EXPECT_TRUE(std::filesystem::exists(screenshot));
  std::cout << "dashboard check: " << run.out;
}

}  // namespace
}  // namespace zantrel::server::test
