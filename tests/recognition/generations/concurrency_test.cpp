// Many threads reading with one shared recogniser while another thread
// switches its region: every call decodes wholly under one region.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/errors.h"
#include "recognition/generations/plate_ocr_v14.h"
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

// A pinned reader reads every crop of its calls under the region it was made
// with, however the shared recogniser is switched in between.
TEST_F(RecogniserTest, PinnedReaderKeepsItsRegionAcrossSwitches) {
  serve_scripted(16, "fp32", scripted_config());
  std::shared_ptr<ocr::za_anpr_ocr_v1x_base> ocr = za_anpr_ocr_v16("fp32", "univ");
  const cv::Mat crop(64, 200, CV_8UC3, cv::Scalar(10, 20, 30));
  const std::string universal = ocr->predict(crop).text;

  auto korean = ocr->set_region_pinned("kr");
  EXPECT_EQ(korean->current_region(), "korea");
  EXPECT_EQ(ocr->current_region(), "korea");
  EXPECT_EQ(korean->type_name(), "za_anpr_ocr_v16_base");
  const std::string korean_text = korean->predict(crop).text;
  ASSERT_NE(korean_text, universal);

  auto pinned_univ = ocr->set_region_pinned("univ");
  auto letters = ocr->set_region_pinned("eu+");
  EXPECT_EQ(ocr->current_region(), "euplus");
  // Each reader keeps the region of its own switch.
  EXPECT_EQ(korean->predict(crop).text, korean_text);
  EXPECT_EQ(pinned_univ->predict(crop).text, universal);
  for (const auto& r : korean->predict(std::vector<cv::Mat>(3, crop))) EXPECT_EQ(r.text, korean_text);
  EXPECT_NE(letters->predict(crop).text, korean_text);

  // pin_region takes the region in force now; the reader keeps the recogniser alive.
  auto now = ocr->pin_region();
  EXPECT_EQ(now->current_region(), "euplus");
  ocr.reset();
  EXPECT_EQ(now->predict(crop).text, letters->predict(crop).text);
}

TEST_F(RecogniserTest, PinnedSwitchRefusalLeavesTheRegion) {
  serve_scripted(14, "small_fp32", scripted_config());
  std::shared_ptr<ocr::za_anpr_ocr_v1x_base> ocr = za_anpr_ocr_v14("small_fp32", "kr");
  EXPECT_THROW(ocr->set_region_pinned("mars"), ValueError);
  EXPECT_EQ(ocr->current_region(), "kor");  // the generation-14 key of "kr"
  // Without shared ownership there is nothing a reader could keep alive.
  auto owned_alone = za_anpr_ocr_v14("small_fp32", "kr");
  EXPECT_THROW(owned_alone->pin_region(), std::bad_weak_ptr);
}
