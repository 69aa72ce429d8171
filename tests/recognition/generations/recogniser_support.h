#pragma once
// Shared set-up of the generation recogniser tests: a temporary HOME, the
// model-service stand-in and quiet console output.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "fixtures/model_service.h"
#include "fixtures/recogniser_models.h"
#include "fixtures/temp_home.h"

namespace zantrel::ocrgen_test {

class RecogniserTest : public ::testing::Test {
 protected:
  testkit::TempHome home_;
  testkit::ModelService service_;
  testkit::ScopedEnv verbose_{"ZANTREL_VERBOSE", std::nullopt};

  // Serves the scripted plate model with the given configuration.
  void serve_scripted(int generation, const std::string& model, const testkit::RecogniserConfig& config) {
    testkit::serve_recogniser(service_, generation, model,
                              testkit::scripted_recogniser_model(testkit::kScriptedSteps, testkit::kScriptedWidth,
                                                                 testkit::scripted_plate_scores()),
                              config.text());
  }
  static testkit::RecogniserConfig scripted_config() {
    testkit::RecogniserConfig c;
    c.vocab = testkit::scripted_vocab();
    c.national_mappings = {{"kr", {8, 9, 10, 11}}, {"EU+", {4, 5, 6, 7}}};
    return c;
  }
  static cv::Mat solid(int width, int height, cv::Scalar bgr) { return cv::Mat(height, width, CV_8UC3, bgr); }
};

}  // namespace zantrel::ocrgen_test
