// The recogniser that `read` builds for a version text: "v16" and "v15" by
// name, generation 14 for every other text (the library's selector would
// read "V16", "16" or "" as generation 16 and refuse unknown texts).
#include <gtest/gtest.h>

#include "cli/model_factory.h"
#include "fixtures/model_service.h"
#include "fixtures/recogniser_models.h"
#include "fixtures/temp_home.h"

using namespace zantrel;

TEST(ModelFactory, RecogniserGenerationFollowsTheConsoleRule) {
  testkit::TempHome home;
  testkit::ModelService service;
  testkit::ScopedEnv quiet("ZANTREL_VERBOSE", std::nullopt);
  testkit::RecogniserConfig config;
  config.vocab = testkit::scripted_vocab();
  const std::string model = testkit::scripted_recogniser_model(testkit::kScriptedSteps, testkit::kScriptedWidth,
                                                               testkit::scripted_plate_scores());
  testkit::serve_recogniser(service, 14, "small_fp32", model, config.text());
  testkit::serve_recogniser(service, 15, "small_fp32", model, config.text());
  testkit::serve_recogniser(service, 16, "fp32", model, config.text());

  const std::pair<std::string, std::string> cases[] = {
      {"v16", "za_anpr_ocr_v16_base"}, {"v15", "za_anpr_ocr_v15_base"}, {"v14", "za_anpr_ocr_v14_base"},
      {"V16", "za_anpr_ocr_v14_base"}, {"16", "za_anpr_ocr_v14_base"},  {"", "za_anpr_ocr_v14_base"},
      {"15", "za_anpr_ocr_v14_base"},  {"v17", "za_anpr_ocr_v14_base"},
  };
  for (const auto& [version, type] : cases) {
    const std::string name = version == "v16" ? "fp32" : "small_fp32";
    EXPECT_EQ(cli::make_recogniser(version, name, "univ", "cpu")->type_name(), type) << '"' << version << '"';
  }
}
