/*
 * Tests how za_anpr_ocr picks a recogniser generation from its version text. The fixture serves
 * one scripted model from a model service under a temporary home: generations 14 and 15 as
 * small_fp32 only, 16 as fp32 only. "v16", "V16", "16", empty or absent all choose 16. Unknown
 * text is refused before any request reaches the service, and errors raised by the chosen
 * generation pass through unchanged.
 */
#include "recognition/select/plate_ocr_select.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "fixtures/model_service.h"
#include "fixtures/recogniser_models.h"
#include "fixtures/temp_home.h"

using namespace zantrel;

namespace {

class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::RecogniserConfig config;
    config.vocab = testkit::scripted_vocab();
    const std::string model = testkit::scripted_recogniser_model(testkit::kScriptedSteps, testkit::kScriptedWidth,
                                                                 testkit::scripted_plate_scores());
    // Each generation is served under a single model name, so a test must pair 16 with fp32 and 14
    // or 15 with small_fp32.
    testkit::serve_recogniser(service_, 14, "small_fp32", model, config.text());
    testkit::serve_recogniser(service_, 15, "small_fp32", model, config.text());
    testkit::serve_recogniser(service_, 16, "fp32", model, config.text());
  }
  testkit::TempHome home_;
  testkit::ModelService service_;
  testkit::ScopedEnv verbose_{"ZANTREL_VERBOSE", std::nullopt};
};

}  // namespace

TEST_F(SelectorTest, VersionTextPicksTheGeneration) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"v16", "za_anpr_ocr_v16_base"}, {"V16", "za_anpr_ocr_v16_base"}, {"16", "za_anpr_ocr_v16_base"},
      {"", "za_anpr_ocr_v16_base"},    {std::nullopt, "za_anpr_ocr_v16_base"},
      {"v14", "za_anpr_ocr_v14_base"}, {"V14", "za_anpr_ocr_v14_base"}, {"14", "za_anpr_ocr_v14_base"},
      {"v15", "za_anpr_ocr_v15_base"}, {"15", "za_anpr_ocr_v15_base"},
  };
  for (const auto& [version, type] : cases) {
    // Picks the one model name served for that generation.
    const std::string model = type.find("v16") != std::string::npos ? "fp32" : "small_fp32";
    auto ocr = za_anpr_ocr(model, "univ", version);
    EXPECT_EQ(ocr->type_name(), type) << version.value_or("None");
    // Every generation shares the scripted model, so each must read "ABD" from the same picture.
    EXPECT_EQ(ocr->predict_batch({cv::Mat(20, 60, CV_8UC3, cv::Scalar(1, 2, 3))}).at(0).text, "ABD");
  }
  // Only model and region: generation 16 on the automatic back end.
  EXPECT_EQ(za_anpr_ocr("fp32", "univ")->type_name(), "za_anpr_ocr_v16_base");
}

TEST_F(SelectorTest, UnknownVersionsAreRefusedAsWritten) {
  // Unlike region names, a leading blank or a case change of the word is not tolerated.
  for (const std::string version : {"17.0", " v16", "Latest", "v1"}) {
    try {
      za_anpr_ocr("fp32", "univ", version);
      ADD_FAILURE() << version;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid version: " + version + ". Use 'v14', 'v15', or 'v16'");
    }
  }
  // The refusals above happen before anything is asked of the model service.
  EXPECT_TRUE(service_.stub().requests().empty());
  // Failures of the chosen generation pass through unchanged.
  EXPECT_THROW(za_anpr_ocr("fp32", "univ", "v14"), ValueError);
  try {
    za_anpr_ocr("small_fp32", "japan", "14");
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Load failed (rv14)");
  }
}
