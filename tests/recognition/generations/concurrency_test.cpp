// Many threads reading with one shared recogniser while another thread
// switches its region: every call decodes wholly under one region.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "recognition/generations/plate_ocr_v16.h"
#include "recogniser_support.h"

using namespace zantrel;
using ocrgen_test::RecogniserTest;

TEST_F(RecogniserTest, RegionSwitchesNeverTearAReading) {
  serve_scripted(16, "fp32", scripted_config());
  auto ocr = za_anpr_ocr_v16("fp32", "univ");
  const cv::Mat crop(64, 200, CV_8UC3, cv::Scalar(10, 20, 30));

  // The serial answers under each region.
  const PlateReading universal = ocr->predict(crop);
  ocr->set_region("korea");
  const PlateReading korean = ocr->predict(crop);
  ASSERT_NE(universal.text, korean.text);
  auto is = [](const PlateReading& r, const PlateReading& want) { return r.text == want.text && r.confidence == want.confidence; };

  // The switcher keeps switching for as long as the readers read.
  constexpr int kCalls = 240;
  constexpr int kMinSwitches = 10;
  std::atomic<int> torn{0}, mixed_batches{0}, calls{0}, switches{0};
  std::atomic<bool> switcher_done{false};
  std::thread switcher([&] {
    for (int i = 0; (calls < kCalls || i < kMinSwitches) && i < 2'000'000; ++i, ++switches)
      ocr->set_region(i % 2 ? "korea" : "univ");
    switcher_done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      std::vector<cv::Mat> batch(3, crop);
      // Read until enough calls were made while the switcher was at work.
      while ((calls < kCalls || switches < kMinSwitches) && !switcher_done) {
        if (t % 2) {
          const auto r = ocr->predict(crop);
          if (!is(r, universal) && !is(r, korean)) ++torn;
        } else {
          const auto rs = ocr->predict(batch);
          for (const auto& r : rs)
            if (!is(r, universal) && !is(r, korean)) ++torn;
          if (!is(rs[0], rs[1]) || !is(rs[1], rs[2])) ++mixed_batches;
        }
        ++calls;
      }
    });
  }
  for (auto& r : readers) r.join();
  switcher.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(mixed_batches.load(), 0);
  EXPECT_GE(switches.load(), kMinSwitches);
}
