// The recognition service built alone: its queues, workers, models, vehicle
// attributes and store, with no HTTP engine and no administration. A
// picture goes in through submit_recognition and comes out stored: the row,
// its files' names, its vehicle-attribute data and its watchlist alerts in
// one write.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "core_test_support.h"
#include "detection/v16/detector_v16.h"
#include "fixtures/anpr_models.h"
#include "recognition/generations/plate_ocr_v16.h"
#include "common/text_format.h"
#include "server/core/recognition_service.h"
#include "server/store/anpr_database.h"

using namespace zantrel;
using namespace zantrel::server;

namespace {

// Answers every plate with a make, and the request's id.
class FixedAttributes : public VehicleAttributeClient {
 public:
  Json enrich(const cv::Mat&, const Json& queries) override {
    Json results = Json::array();
    for (std::size_t i = 0; i < queries.size(); ++i) results.push_back(Json{{"mmc_make", "Make " + std::to_string(i)}});
    return Json{{"results", results}, {"mmc_request_id", "req-1"}};
  }
};

class RecognitionAlone : public ::testing::Test {
 protected:
  testkit::TempHome home_;
  testkit::ModelService models_service_;
  test::ServerVariablesUnset unset_;

  // Only what recognition is built on.
  ServerLog log;
  settings::LiveSettings config;
  RequestCounters counters;
  ModelSlots models{log};
  VehicleAttributes mmc{log};
  Records records{config, log};
  std::unique_ptr<Recognition> recognition;

  void SetUp() override {
    testkit::serve_v16_pipeline_models(models_service_);
    models.install(LoadedModels{za_anpr_detector_v16("640p_fp32", "cpu"),
                                std::shared_ptr<Recogniser>(za_anpr_ocr_v16("fp32", "univ", "cpu"))},
                   "univ");
    const std::filesystem::path dir = home_.zantrel_dir();
    std::filesystem::create_directories(dir / "results");
    records.open_store(dir / "history.db");
    records.set_results(test::folders_at(dir / "results"));
    recognition = std::make_unique<Recognition>(config, models, mmc, records, counters, log);
    recognition->start_workers(2, std::chrono::seconds(10));
  }

  ProcessImageResult run(const std::string& picture, bool use_mmc) {
    Caller caller;
    caller.client = "10.0.0.7";
    caller.name = "10.0.0.7";
    return store_recognition(*recognition, submit_recognition(*recognition, caller, picture, std::nullopt, use_mmc).take());
  }
};

TEST_F(RecognitionAlone, APictureIsStoredWithItsFilesAttributesAndAlertsInOneWrite) {
  // A client of fixed answers, built as an on-device one would be.
  mmc.set_local_factory([](const LocalMmcArgs&) { return std::make_shared<FixedAttributes>(); });
  settings::ServerConfig local = settings::get_default_config();
  local["mmc"]["enabled"] = true;
  local["mmc"]["backend"] = "local";
  mmc.set_up(local, MmcCredentials{});
  records.add_to_watchlist(testkit::kPlateText, "stolen");
  // What was stored, read as another program reads the file.
  const store::ANPRDatabase db(home_.zantrel_dir() / "history.db");
  const std::string picture = testkit::car_picture_png();

  const ProcessImageResult r = run(picture, true);

  ASSERT_TRUE(r.detection_id);
  ASSERT_EQ(r.plates(), (std::vector<std::string>{testkit::kPlateText, testkit::kPlateText}));
  const auto row = db.get_detection(*r.detection_id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["image_path"], r.image_paths.full.value());
  EXPECT_EQ((*row)["thumbnail_path"], r.image_paths.thumbnail.value());
  EXPECT_EQ((*row)["mmc_data"], (Json{{"meta", {{"mmc_request_id", "req-1"}}},
                                      {"per_plate", {{{"mmc_make", "Make 0"}}, {{"mmc_make", "Make 1"}}}}}));
  for (const auto& name : {*r.image_paths.full, *r.image_paths.thumbnail})
    EXPECT_TRUE(std::filesystem::is_regular_file(records.results_dir().value() / "images" / name)) << name;

  // Both plates match the watchlist: two alerts of this row, their ids in
  // the hits, newest first in the list.
  ASSERT_EQ(r.watchlist_hits.size(), 2u);
  const auto alerts = db.get_alerts(10);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0]["id"], r.watchlist_hits[1].alert_id);
  EXPECT_EQ(alerts[1]["id"], r.watchlist_hits[0].alert_id);
  for (const auto& alert : alerts) EXPECT_EQ(alert["detection_id"], *r.detection_id);

  EXPECT_EQ(counters.recognised(), 1);
  EXPECT_TRUE(test::has_line(log, "success: 10.0.0.7 - Detected: AB12, AB12 (" +
                                      format_fixed(r.processing_sec, 2) + "s)"));
}

TEST_F(RecognitionAlone, AFailedWriteStoresNothingOfThePicture) {
  records.add_to_watchlist(testkit::kPlateText, "stolen");
  const store::ANPRDatabase db(home_.zantrel_dir() / "history.db");
  // The store cannot take the picture's alerts: the row goes with them.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.db_path().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE alerts", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  EXPECT_ANY_THROW(run(testkit::car_picture_png(), false));

  EXPECT_TRUE(db.get_history(10).empty());
  EXPECT_EQ(counters.recognised(), 0);
  // Files it placed under the row's id stay until the id is taken again
  // (detection_images.h); no row names them.
}

}  // namespace
