// The legacy front za_anpr_detector with its model fetched from a local
// model-service stand-in.
#include "detection/legacy/legacy_detector.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/errors.h"
#include "fixtures/errors.h"
#include "fixtures/legacy_detector_models.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"

namespace zantrel {
namespace {

using testkit::failure_of;
using testkit::LegacyCandidate;

// Each test gets a fresh temporary home and its own local model service, so nothing fetched by one
// test is seen by another.
class LegacyFront : public ::testing::Test {
 protected:
  testkit::TempHome home;
  testkit::ModelService service;

  // Publishes the bytes under the remote file name the detector derives from this short name, so
  // constructing a detector with that name downloads exactly these bytes.
  void serve(const std::string& model, std::string bytes) {
    service.add(testkit::legacy_detector_remote_name(model), std::move(bytes));
  }
};

TEST_F(LegacyFront, EachFamilyDecodesWithItsOwnLayout) {
  // Corner rows are x1, y1, x2, y2, score, class on the network input; the centre row is cx, cy,
  // w, h, score with no class column, as v13 models emit.
  const auto corner_row = LegacyCandidate::constant({64, 64, 320, 128, 0.9f, 3});
  const auto centre_row = LegacyCandidate::constant({160, 80, 320, 40, 0.9f});
  serve("v10_nano", testkit::legacy_v10_v11_model_bytes({corner_row}));
  serve("v11_large", testkit::legacy_v10_v11_model_bytes({corner_row}));
  serve("v13_small", testkit::legacy_v13_model_bytes({centre_row}, 100, true));

  const cv::Mat image(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  for (const char* name : {"v10_nano", "v11_large"}) {
    SCOPED_TRACE(name);
    za_anpr_detector det(name);
    const auto records = det.detector(image);
    ASSERT_EQ(records.size(), 1u);
    // A 640 x 640 input on a 1280 x 720 image scales x by 2 and y by 1.125, so 64 maps to 128, 64
    // to 72, 320 to 640 and 128 to 144.
    EXPECT_EQ(records[0].box, (std::array<double, 4>{128, 72, 640, 144}));
    EXPECT_EQ(records[0].score, static_cast<double>(0.9f));
    EXPECT_EQ(records[0].class_id, 3);
  }
  // Centre (160, 80), 320 x 40 on 640 x 640: the centre and size scale first.
  std::unique_ptr<DetectorModel> v13 = std::make_unique<za_anpr_detector>("v13_small");
  // The front works through the DetectorModel base pointer and reports its own type name there.
  EXPECT_EQ(v13->type_name(), "za_anpr_detector");
  const auto records = v13->detector(image);
  ASSERT_EQ(records.size(), 1u);
  // Traced: cx 160 * 2 = 320, cy 80 * 1.125 = 90, w 320 * 2 = 640, h 40 * 1.125 = 45. The corners
  // 320 ± 320 and 90 ± 22.5 give 0, 67.5, 640, 112.5. The class is 0 because v13 rows carry none.
  EXPECT_EQ(records[0].box, (std::array<double, 4>{0, 67.5, 640, 112.5}));
  EXPECT_EQ(records[0].class_id, 0);
}

TEST_F(LegacyFront, BoxesAreNotClampedToTheImage) {
  serve("v11_small", testkit::legacy_v10_v11_model_bytes({LegacyCandidate::constant({-10, 0, 650, 640, 0.9f, 0})}));
  za_anpr_detector det("v11_small");
  const auto records = det.detector(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0)));
  ASSERT_EQ(records.size(), 1u);
  // x1 -10 * 2 = -20 and x2 650 * 2 = 1300 lie past the image edges but are kept, while 640 *
  // 1.125 = 720.
  EXPECT_EQ(records[0].box, (std::array<double, 4>{-20, 0, 1300, 720}));
}

TEST_F(LegacyFront, ThresholdsReachTheEngineAs32BitFloats) {
  serve("v11_small", testkit::legacy_v10_v11_model_bytes({LegacyCandidate::constant({64, 64, 320, 128, 0.5f, 0})}));
  za_anpr_detector defaults("v11_small");
  // The default 0.7 is held as a float and read back as a double, so it equals 0.699999988079071
  // rather than 0.7. The value 0.5 is exact in float.
  EXPECT_EQ(defaults.engine().conf_threshold(), 0.699999988079071);
  EXPECT_EQ(defaults.engine().iou_threshold(), 0.5);
  const cv::Mat image(640, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  // The candidate scores 0.5, below the default 0.7, so nothing comes back. With 0.3 below it
  // passes.
  EXPECT_TRUE(defaults.detector(image).empty());

  za_anpr_detector low("v11_small", 0.3, 0.45);
  EXPECT_EQ(low.engine().conf_threshold(), 0.30000001192092896);
  EXPECT_EQ(low.engine().iou_threshold(), static_cast<double>(0.45f));
  EXPECT_EQ(low.detector(image).size(), 1u);
}

TEST_F(LegacyFront, V14NamesAreRefusedBeforeAnyDownload) {
  // The name is rejected before any request is made, so the service's request log stays empty.
  const auto [kind, message] = failure_of([] { za_anpr_detector det("v14_small_640p_fp32"); });
  EXPECT_EQ(message, "V14 models require za_anpr_detector_v14 class");
  EXPECT_EQ(kind, "ValueError");
  EXPECT_TRUE(service.stub().requests().empty());
}

TEST_F(LegacyFront, NamesThatCannotBeFetchedAreAccessDenied) {
  // Outside the catalogue, empty, and a catalogue name the service lacks.
  for (const char* name : {"v11_eu", "middle", "", "v13_nano", "V11_small"}) {
    SCOPED_TRACE(name);
    try {
      za_anpr_detector det(name);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // A file the service lacks is named, with where it was asked for and why.
      const std::string file = "zantrel_anpr_d_v13_nano.dat";
      // Only the name that reached the service gets the detailed message, with the file and the
      // full URL. Every other name gets the bare text.
      EXPECT_EQ(std::string(e.what()),
                name == std::string("v13_nano") ? "Model access denied: Model file " + file +
                                                      " could not be fetched: 404 Client Error for url: " +
                                                      service.base_url() + file
                                                : "Model access denied");
      // The download's own error is attached.
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      // Every refused name carries a nested cause, including those that never reached the service.
      ASSERT_NE(nested, nullptr);
      try {
        nested->rethrow_nested();
      } catch (const ValueError& cause) {
        EXPECT_STREQ(cause.what(), "Operation failed (dadm)");
      }
    }
  }
}

TEST_F(LegacyFront, AModelTheRuntimeCannotLoadFailsInitialisation) {
  serve("v10_small", testkit::legacy_broken_model_bytes());
  serve("v10_middle", testkit::legacy_no_input_model_bytes());
  for (const char* name : {"v10_small", "v10_middle"}) {
    SCOPED_TRACE(name);
    try {
      za_anpr_detector det(name);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // A model the runtime cannot read and one without an input give the same bare message.
      // Unlike access failures, no cause is nested.
      EXPECT_STREQ(e.what(), "Model initialization failed");
      EXPECT_EQ(dynamic_cast<const std::nested_exception*>(&e), nullptr) << "the engine's error is not attached";
    }
  }
}

TEST_F(LegacyFront, DetectorErrors) {
  serve("v11_small", testkit::legacy_v10_v11_model_bytes({LegacyCandidate::constant({64, 64, 320, 128, 0.9f, 0})}));
  za_anpr_detector det("v11_small");
  // An empty image is refused as an argument error before the engine runs.
  EXPECT_EQ(failure_of([&] { det.detector(cv::Mat()); }).text(), "ValueError: Invalid input");

  const auto [grey_kind, grey] = failure_of([&] { det.detector(cv::Mat(8, 8, CV_8UC1, cv::Scalar(0))); });
  EXPECT_EQ(grey_kind, "ValueError");
  // Single-channel and float images are both refused as argument errors. The messages name the
  // array and its 8-bit requirement.
  EXPECT_NE(grey.find("img"), std::string::npos) << grey;
  const auto [floats_kind, floats] = failure_of([&] { det.detector(cv::Mat(8, 8, CV_32FC3, cv::Scalar(0))); });
  EXPECT_EQ(floats_kind, "ValueError");
  EXPECT_NE(floats.find("8-bit"), std::string::npos) << floats;

  try {
    det.detector(cv::Mat(8, 8, CV_8UC4, cv::Scalar(0)));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    // A four-channel byte image passes the argument checks and fails inside processing. The front
    // swaps the engine's error for a plain message with no nested cause.
    EXPECT_STREQ(e.what(), "Processing error");
    EXPECT_EQ(dynamic_cast<const std::nested_exception*>(&e), nullptr);
  }
}

}  // namespace
}  // namespace zantrel
