// ModelSlots::reader_for: when it switches, when it locks, and that a request's
// reading stays wholly in its own region.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/errors.h"
#include "detection/v16/detector_v16.h"
#include "pipeline/pipeline.h"
#include "core_test_support.h"
#include "fixtures/build_speed.h"
#include "fixtures/errors.h"
#include "recognition/generations/plate_ocr_v14.h"
#include "recognition/generations/plate_ocr_v16.h"
#include "server/core/administration.h"

using namespace zantrel;
using namespace zantrel::server;
using test::CoreTest;

namespace {

// The slots' recogniser, whose switch to kHeld waits at a gate: a switch to
// it on a thread of the test's holds the slots' region lock, as a slow
// switch would, until the test opens the gate (the switch is then refused).
constexpr const char* kHeld = "held";
class GatedRecogniser : public za_anpr_ocr_v16_base {
 public:
  using za_anpr_ocr_v16_base::za_anpr_ocr_v16_base;
  void set_region(const std::string& region) override {
    if (region != kHeld) return za_anpr_ocr_v16_base::set_region(region);
    entered_.set_value();
    gate_.get_future().wait();
    throw ValueError("held at the gate");
  }
  // Arms the gate for the next switch to kHeld; `entered` turns ready
  // once that switch waits at it.
  std::future<void> arm() {
    entered_ = {};
    gate_ = {};
    return entered_.get_future();
  }
  void open() { gate_.set_value(); }

 private:
  std::promise<void> entered_, gate_;
};

}  // namespace

namespace {

// The scripted plate reads differently per region: "kr" allows digits only,
// "EU+" letters only, "univ" everything.
struct RegionTest : CoreTest {
  std::shared_ptr<GatedRecogniser> ocr;
  const cv::Mat crop{64, 200, CV_8UC3, cv::Scalar(10, 20, 30)};

  void SetUp() override {
    CoreTest::SetUp();
    testkit::RecogniserConfig c;
    c.vocab = testkit::scripted_vocab();
    c.national_mappings = {{"kr", {8, 9, 10, 11}}, {"EU+", {4, 5, 6, 7}}};
    const std::string model = testkit::scripted_recogniser_model(testkit::kScriptedSteps, testkit::kScriptedWidth,
                                                                 testkit::scripted_plate_scores());
    testkit::serve_recogniser(service_, 16, "fp32", model, c.text());
    testkit::serve_recogniser(service_, 14, "small_fp32", model, c.text());
    ocr = std::make_shared<GatedRecogniser>(std::string("fp32"), std::string("univ"));
    services.models.install({nullptr, ocr}, services.models.default_region());
  }

  std::string read_in(const std::string& region) {
    auto other = za_anpr_ocr_v16("fp32", region);
    return other->predict(crop).text;
  }

  // Whether a call finishes while the test holds the region lock: waited
  // for generously, since a call that takes no lock finishes whatever the
  // load, and one that takes it never does until the lock is let go.
  template <class F>
  bool finishes_while_locked(F&& call) {
    return runs_while_locked(std::forward<F>(call), std::chrono::seconds(30 * testkit::kBuildSlowdown));
  }
  // Whether a call is still waiting a short while after it was started
  // while the test held the region lock (the lock is then let go and the
  // call ends). A call that takes the lock is always still waiting; only a
  // call that takes none and is slow to start could be, so this never
  // fails a call that waits as it should.
  template <class F>
  bool waits_for_the_lock(F&& call) {
    return !runs_while_locked(std::forward<F>(call), std::chrono::milliseconds(300));
  }
  template <class F>
  bool runs_while_locked(F&& call, std::chrono::milliseconds wait) {
    std::future<void> entered = ocr->arm();
    auto holder = std::async(std::launch::async, [&] {
      EXPECT_THROW(services.models.switch_region(kHeld), RegionRefused);
    });
    entered.wait();  // the switch holds the region lock, waiting at the gate
    auto done = std::async(std::launch::async, std::forward<F>(call));
    const bool finished = done.wait_for(wait) == std::future_status::ready;
    ocr->open();
    holder.get();
    done.get();
    return finished;
  }
};

}  // namespace

TEST_F(RegionTest, WithoutARegionTheCurrentOneIsPinned) {
  const std::string korean = read_in("korea");
  ocr->set_region("korea");  // an earlier request switched it
  for (const std::optional<std::string>& region : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto reader = services.models.reader_for(region);
    EXPECT_EQ(reader->current_region(), "korea");
    ocr->set_region("univ");  // a later switch does not reach this reader
    EXPECT_EQ(reader->predict(crop).text, korean);
    ocr->set_region("korea");
  }
  EXPECT_EQ(ocr->current_region(), "korea");  // never returned to the default
}

TEST_F(RegionTest, MatchingRegionTakesNoLockAndAnAliasSwitchesEachTime) {
  // " UNIV " equals "univ" once lower-cased and stripped: no switch, no lock.
  EXPECT_TRUE(finishes_while_locked([&] { return services.models.reader_for(" UNIV "); }));
  EXPECT_TRUE(finishes_while_locked([&] { return services.models.reader_for("univ"); }));

  // "eup" maps to "euplus": it never compares equal, so every call switches.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(waits_for_the_lock([&] { return services.models.reader_for("eup"); }));
    EXPECT_EQ(ocr->current_region(), "euplus");
  }
  // The switch stays for later requests; the key itself now matches.
  EXPECT_TRUE(finishes_while_locked([&] { return services.models.reader_for("EUPLUS"); }));
  EXPECT_EQ(services.models.reader_for()->current_region(), "euplus");
}

TEST_F(RegionTest, SwitchErrorsReachTheCallerWithTheLockReleased) {
  std::shared_ptr<Recogniser> v14 = za_anpr_ocr_v14("small_fp32", "kr");
  EXPECT_EQ(testkit::failure_of([&] { services.models.reader_for(v14, "mars"); }).kind, "ValueError");
  // The region lock is free again.
  auto free = std::async(std::launch::async, [&] { services.models.switch_region("univ"); });
  EXPECT_EQ(free.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(v14->current_region(), "kor");
  services.models.unload();
  EXPECT_EQ(testkit::failure_of([&] { services.models.reader_for("kr"); }).text(), "RuntimeError: Not initialized");
}

TEST_F(RegionTest, TwoRegionsReadConcurrentlyNeverMix) {
  const std::string korean = read_in("korea"), letters = read_in("euplus");
  ASSERT_NE(korean, letters);
  std::atomic<int> mixed{0}, requests{0};
  auto client = [&](const std::string& region, const std::string& expected) {
    for (int i = 0; i < 150; ++i) {
      auto reader = services.models.reader_for(region);
      // The plates of one image are read one by one, as the pipeline does.
      for (int plate = 0; plate < 3; ++plate) {
        if (reader->predict(crop).text != expected) ++mixed;
        std::this_thread::yield();
      }
      for (const auto& r : reader->predict(std::vector<cv::Mat>(2, crop)))
        if (r.text != expected) ++mixed;
      ++requests;
    }
  };
  std::thread a(client, "korea", korean), b(client, "euplus", letters);
  a.join();
  b.join();
  EXPECT_EQ(requests.load(), 300);
  EXPECT_EQ(mixed.load(), 0);
}

TEST_F(RegionTest, ThePipelineReadsEveryPlateWithThePinnedReader) {
  testkit::serve_v16_pipeline_models(service_);  // for its detector (two plates)
  auto detector = za_anpr_detector_v16("640p_fp32");
  const cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar(40, 90, 160));
  auto reader = services.models.reader_for("korea");
  ocr->set_region("univ");  // another request's switch, before this one reads
  const Json result = zantrel_anpr_from_cv2(detector.get(), reader.get(), picture);
  ASSERT_EQ(result["results"].size(), 2u);
  const std::string korean = reader->predict(crop).text;
  for (const auto& plate : result["results"]) EXPECT_EQ(plate["ocr"], korean);
}
