// Everything at once: model reloads, region switches with readings, back-end
// switches, log writers and a draining stream, pool resizes and health
// checks. Run under ThreadSanitizer (-DZANTREL_TSAN=ON) as well.
#include <gtest/gtest.h>

#include <atomic>

#include "common/errors.h"
#include "core_test_support.h"
#include "recognition/generations/plate_ocr_v16.h"
#include "server/core/health_monitor.h"
#include "server/core/administration.h"
#include "server/core/recognition_pool.h"
#include "server/core/recognition_service.h"
#include "server/core/server_log.h"

using namespace zantrel;
using namespace zantrel::server;
using test::CoreTest;

namespace {

struct Quiet : VehicleAttributeClient {
  Json enrich(const cv::Mat&, const Json&) override { return Json::object(); }
};

}  // namespace

TEST_F(CoreTest, ReloadsSwitchesAndLoggingRunTogether) {
  testkit::RecogniserConfig c;
  c.vocab = testkit::scripted_vocab();
  c.national_mappings = {{"kr", {8, 9, 10, 11}}, {"EU+", {4, 5, 6, 7}}};
  testkit::serve_v16_pipeline_models(service_);  // the detector
  testkit::serve_recogniser(service_, 16, "fp32",
                            testkit::scripted_recogniser_model(testkit::kScriptedSteps, testkit::kScriptedWidth,
                                                               testkit::scripted_plate_scores()),
                            c.text());
  testkit::ScopedEnv url("ZANTREL_MMC_URL", "http://127.0.0.1:9/v1/mmc/anpr");
  testkit::ScopedEnv user("ZANTREL_MMC_USER_ID", "u");
  testkit::ScopedEnv sig("ZANTREL_MMC_SIGNATURE", "s");
  services.mmc.set_local_factory([](const LocalMmcArgs&) { return std::make_shared<Quiet>(); });
  services.config.replace(config(true));
  ASSERT_TRUE(services.admin.load_models(services.config.copy()));
  services.recognition.start_workers(2, std::chrono::seconds(10));

  // What each region reads, from recognisers of their own.
  const cv::Mat crop(64, 200, CV_8UC3, cv::Scalar(10, 20, 30));
  const std::string korean = za_anpr_ocr_v16("fp32", "korea")->predict(crop).text;
  const std::string letters = za_anpr_ocr_v16("fp32", "euplus")->predict(crop).text;
  // Any picture: the test detector finds its two plates in it, which the
  // scripted recogniser reads by its region alone.
  const std::string picture = testkit::car_picture_png();

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, readings{0}, unexpected{0};
  std::vector<std::thread> threads;
  auto guarded = [&](auto body) {
    return [&, body] {
      try {
        body();
      } catch (const std::exception& e) {
        ++unexpected;
        ADD_FAILURE() << e.what();
      }
    };
  };
  // Recognitions on the pool, in two regions.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back(guarded([&, t] {
      const std::string region = t ? "korea" : "euplus";
      const std::string expected = t ? korean : letters;
      Caller caller;
      caller.client = caller.name = region;
      while (!stop) {
        std::unique_ptr<PictureRecognised> read;
        try {
          read = submit_recognition(services.recognition, caller, picture, region, false).take();
        } catch (const ModelsNotLoaded&) {
          continue;  // a reload is under way: 503
        }
        const std::vector<std::string> plates = read->out.plates();
        if (plates.size() != 2) ++mixed;
        for (const std::string& plate : plates)
          if (plate != expected) ++mixed;
        ++readings;
        add_log(services.log, "read in " + region);
      }
    }));
  // Model reloads, as PUT /api/models and the monitor do them.
  threads.emplace_back(guarded([&] {
    for (int i = 0; i < 3; ++i) {
      if (!services.admin.reload_models()) ++unexpected;
    }
  }));
  // Back-end switches.
  threads.emplace_back(guarded([&] {
    for (int i = 0; i < 6; ++i) services.admin.switch_vehicle_backend(i % 2 ? "local" : "cloud");
  }));
  // Log writers and one stream.
  threads.emplace_back(guarded([&] {
    auto queue = subscribe(services.log);
    while (!stop) {
      queue->wait_for(std::chrono::milliseconds(5));
      queue->drain();
    }
    unsubscribe(services.log, queue);
  }));
  for (int t = 0; t < 2; ++t)
    threads.emplace_back(guarded([&] {
      for (int i = 0; i < 300 && !stop; ++i) {
        add_log(services.log, "writer line " + std::to_string(i), "warning");
        _fire_watchlist_alert(services.log, WatchlistHit{i, "AB12", "AB12", "", 99}, i);
      }
    }));
  // Pool resizes and health checks.
  threads.emplace_back(guarded([&] {
    const auto monitor = Services::make_health_monitor(services_, 30, 3);
    for (int size : {3, 1, 2}) {
      services.recognition.resize_workers(size);
      monitor->check();
      services.log.recent(100);
    }
  }));

  // Let the readers run until the admin threads are done and enough was read.
  for (std::size_t i = 2; i < threads.size(); ++i) {
    if (i == 4) continue;  // the stream ends with the readers
    threads[i].join();
  }
  ASSERT_TRUE(test::eventually([&] { return readings.load() >= 20; }));
  stop = true;
  threads[0].join();
  threads[1].join();
  threads[4].join();
  services.recognition.stop_workers(true);

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_TRUE(services.models.take().loaded());
  EXPECT_EQ(services.log.subscribers(), 0u);
}
