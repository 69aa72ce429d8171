// The dashboard in headless Chromium against a real server with the fixture
// models: a watchlist entry added through the page, an image posted to
// /api/anpr that shows up live with its thumbnail and raises the alert (one
// line in the log panel per alert), a region switch, and no console error
// all along (none for a missing /favicon.ico); the screenshot lands in the build
// folder (dashboard.png).
#include <gtest/gtest.h>

#include "common/process.h"
#include "endpoint_app.h"
#include "fixtures/anpr_models.h"
#include "server/endpoints/registry.h"

namespace zantrel::server::test {
namespace {

TEST(DashboardBrowser, LiveDetectionAlertAndWatchlist) {
  EndpointApp app(families::all, EndpointApp::Options{.load_models = true});
  ASSERT_TRUE(app.services().models.take().loaded());
  testkit::TempDir work("zantrel-dashboard");
  testkit::write_file(work / "car.png", testkit::car_picture_png());
  const std::string screenshot = std::string(ZANTREL_BUILD_DIR) + "/dashboard.png";

  const auto run = process::run({"node", ZANTREL_DASHBOARD_CHECK_SCRIPT, app.url(""), (work / "car.png").string(), screenshot},
                                {.new_session = true, .timeout = process::Seconds(180)});
  // The findings are printed also when a check failed.
  EXPECT_TRUE(run.status.success()) << run.out << run.err;
  const Json result = parse_json(run.out);
  EXPECT_EQ(result["banner"], "WATCHLIST ALERT: AB12 [Test car]");
  // Both plates read AB12: two alerts, one log line each.
  EXPECT_EQ(result["alertLogLines"].size(), 2u) << result["alertLogLines"].dump();
  for (const Json& line : result["alertLogLines"])
    EXPECT_NE(line.get<std::string>().find("WATCHLIST ALERT: 'AB12' matches 'AB12' [Test car]"), std::string::npos) << line;
  // The page holds its icon, so the browser asks the server for none.
  EXPECT_EQ(result["icon"], (Json{{"declared", true}, {"scheme", "data:"}, {"size", {32, 32}}}));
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
