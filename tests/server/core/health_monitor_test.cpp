// The health monitor: its report, its failure count, reloads and stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core_test_support.h"
#include "fixtures/detector_models.h"
#include "server/core/health_monitor.h"
#include "server/core/services.h"

using namespace zantrel;
using namespace zantrel::server;
using test::CoreTest;
using test::eventually;
using test::has_line;
using test::log_lines;
using test::put_detector;

namespace {

// Each test's services read this fixture's config(), so monitors built here reload models by it;
// count() tallies exact log lines of the form "level: message", once for each time a line was
// logged.
struct HealthMonitorTest : CoreTest {
  void SetUp() override {
    CoreTest::SetUp();
    services.config.replace(config());
  }
  std::size_t count(const std::string& line) const {
    const auto lines = log_lines(services);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

}  // namespace

TEST_F(HealthMonitorTest, ReportReadsTheState) {
  // A 30 s interval with three failures allowed, never started: only the direct check() calls
  // below run, so the counters read are exactly those set here.
  const auto monitor = Services::make_health_monitor(services_, 30, 3);
  for (int i = 0; i < 5; ++i) services.counters.count_recognised();
  for (int i = 0; i < 2; ++i) services.counters.count_failed();
  const Json report = monitor->check().to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model_loaded", "images_saved", "consecutive_failures", "uptime",
                                            "requests_served", "errors", "pid", "memory_mb", "healthy"}));
  // With no models installed, model_loaded is false and the report is unhealthy, though pictures
  // can be saved.
  EXPECT_EQ(report["model_loaded"], false);
  EXPECT_EQ(report["images_saved"], true);
  EXPECT_EQ(report["healthy"], false);
  EXPECT_EQ(report["requests_served"], 5);
  EXPECT_EQ(report["errors"], 2);
  EXPECT_EQ(report["pid"], static_cast<int64_t>(getpid()));
  EXPECT_TRUE(report["memory_mb"].is_number_float());
  EXPECT_GT(report["memory_mb"].get<double>(), 1.0);
  EXPECT_GE(report["uptime"].get<double>(), 0.0);
  EXPECT_TRUE(log_lines(services).empty());  // building and checking log nothing

  // The records' last check of the free-space floor, as it found it.
  services.records.set_results(test::folders_at(home_.path()));
  // A floor one TiB above the free space found makes room_for_pictures() false; images_saved
  // follows that last finding on each check, and turns true again once the floor is zero.
  services.records.set_min_free_disk_mb(test::free_disk_mb(home_.path()) + test::kOneTiBInMiB);
  ASSERT_FALSE(services.records.room_for_pictures());
  EXPECT_EQ(monitor->check().to_json()["images_saved"], false);
  services.records.set_min_free_disk_mb(0);
  ASSERT_TRUE(services.records.room_for_pictures());
  EXPECT_EQ(monitor->check().to_json()["images_saved"], true);
  monitor->stop();  // before start: only sets the flag
}

TEST_F(HealthMonitorTest, FailsThreeTimesReloadsAndRecoversOnceModelsAreServed) {
  // The model service is empty at start.
  testkit::ModelService empty;
  // Checks every 0.05 s against an empty model service: each failure logs its count out of three,
  // and the third asks for a reload, which fails.
  const auto monitor = Services::make_health_monitor(services_, 0.05, 3);
  monitor->start();
  EXPECT_EQ(log_lines(services).front(), "info: Health monitor started (interval=0.05s, max_failures=3)");
  ASSERT_TRUE(eventually([&] { return has_line(services, "error: Model reload failed -- will retry next interval"); }))
      << testing::PrintToString(log_lines(services));
  const auto lines = log_lines(services);
  // The first five lines show the order: start, three failures counted 1/3 to 3/3, then the reload
  // attempt.
  const std::vector<std::string> opening(lines.begin(), lines.begin() + 5);
  EXPECT_EQ(opening, (std::vector<std::string>{
                         "info: Health monitor started (interval=0.05s, max_failures=3)",
                         "warning: Health check failed (1/3): model=MISSING",
                         "warning: Health check failed (2/3): model=MISSING",
                         "warning: Health check failed (3/3): model=MISSING",
                         "error: Max failures reached -- attempting model reload...",
                     }));
  // The next failed check reloads again.
  ASSERT_TRUE(eventually([&] { return has_line(services, "warning: Health check failed (4/3): model=MISSING"); }));

  // Once the files are served a reload succeeds and the checks stay healthy.
  testkit::serve_v16_pipeline_models(empty);
  ASSERT_TRUE(eventually([&] { return has_line(services, "success: Model reload successful"); }));
  EXPECT_TRUE(services.models.take().loaded());
  EXPECT_TRUE(eventually([&] { return monitor->consecutive_failures() == 0; }));
  // At a 0.05 s interval, 150 ms gives about three more checks, so a relapse after the successful
  // reload would show before stop().
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  monitor->stop();
  // The successful reload itself sets the failure count to zero, so the next healthy check finds
  // nothing to recover from and logs no recovery line.
  EXPECT_EQ(count("success: Health recovered"), 0u);  // the reload itself cleared the count
  EXPECT_EQ(monitor->check().consecutive_failures, 0);
}

TEST_F(HealthMonitorTest, ModelsRestoredElsewhereGiveHealthRecovered) {
  testkit::serve_v16_pipeline_models(service_);
  ASSERT_TRUE(services.admin.load_models(config()));
  const LoadedModels loaded = services.models.take();
  // Removing the detector makes each check fail; with five failures allowed, restoring it after
  // the second leaves the reload path untouched.
  put_detector(services, nullptr);
  const auto monitor = Services::make_health_monitor(services_, 0.05, 5);
  monitor->start();
  ASSERT_TRUE(eventually([&] { return has_line(services, "warning: Health check failed (2/5): model=MISSING"); }));
  // The next check finds the detector again and, having counted failures, logs the recovery line
  // exactly once.
  put_detector(services, loaded.detector);  // as PUT /api/models would
  ASSERT_TRUE(eventually([&] { return has_line(services, "success: Health recovered"); }));
  monitor->stop();
  EXPECT_EQ(count("success: Health recovered"), 1u);
  EXPECT_EQ(count("error: Max failures reached -- attempting model reload..."), 0u);
}

TEST_F(HealthMonitorTest, ReloadErrorsAreLoggedAndTheLoopGoesOn) {
  settings::ServerConfig broken = config();
  // Without the "models" entry the reload throws, and the exception text names the missing key in
  // quotes.
  broken.tree().erase("models");
  services.config.replace(broken);
  // One failure allowed: every failed check reloads, and a "2/1" line proves the loop ran on after
  // the first reload threw.
  const auto monitor = Services::make_health_monitor(services_, 0.02, 1);
  monitor->start();
  ASSERT_TRUE(eventually([&] { return has_line(services, "warning: Health check failed (2/1): model=MISSING"); }));
  monitor->stop();
  EXPECT_GE(count("error: Model reload exception: 'models'"), 2u);
}

TEST_F(HealthMonitorTest, StopDuringASlowReloadReturnsInAboutFiveSeconds) {
  // The detector file arrives only after 7 s (and is no model).
  const std::string path = "/models/" + testkit::detector_v16_remote_name("640p_fp32");
  // HEAD answers at once while GET waits seven seconds, so the reload stays inside its download
  // long after stop() is called.
  testkit::ScriptedResponse head;
  head.body = "not a model";
  service_.stub().on("HEAD", path, head);
  testkit::ScriptedResponse slow = head;
  slow.delay = std::chrono::seconds(7);
  service_.stub().on("GET", path, slow);

  const auto monitor = Services::make_health_monitor(services_, 0.02, 1);
  monitor->start();
  ASSERT_TRUE(eventually([&] { return has_line(services, "error: Max failures reached -- attempting model reload..."); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the slow download
  const auto started = std::chrono::steady_clock::now();
  // stop() gives up waiting on the busy reload after about five seconds, hence the bounds 4.5 s
  // and 7 s, well short of the download's end.
  monitor->stop();
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(waited, 4.5);
  EXPECT_LT(waited, 7.0);
  // The reload goes on alone and ends (before the stand-ins go away).
  EXPECT_TRUE(eventually([&] { return has_line(services, "error: Model reload failed -- will retry next interval"); }));
}
