// Administration::load_models: generation choice, log lines, failures and what they leave.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "fixtures/detector_models.h"
#include "fixtures/errors.h"
#include "core_test_support.h"
#include "server/core/administration.h"

using namespace zantrel;
using namespace zantrel::server;
using test::CoreTest;
using test::has_line;
using test::log_lines;

namespace {

// Fixture that adds to CoreTest's model service. It serves the v16 pipeline models, a v14
// "small_640p_fp32" detector with one constant box row, a v16 "320p_fp32" detector with no rows,
// and v14 and v15 "small_fp32" recognisers. Both recognisers share one scripted model whose "kr"
// region maps to vocab entries 8 to 11.
struct ModelLoadingTest : CoreTest {
  void SetUp() override {
    CoreTest::SetUp();
    testkit::serve_v16_pipeline_models(service_);
    const std::string boxes = testkit::detector_fixture_bytes(
        640, {testkit::DetectorRow::constant(0.5f, 0.5f, 0.25f, 0.125f, 0.875f)});
    service_.add(testkit::detector_v14_remote_name("small_640p_fp32"), boxes);
    service_.add(testkit::detector_v16_remote_name("320p_fp32"), testkit::detector_fixture_bytes(320, {}));
    testkit::RecogniserConfig ocr_config;
    ocr_config.vocab = testkit::scripted_vocab();
    ocr_config.national_mappings = {{"kr", {8, 9, 10, 11}}};
    const std::string reader = testkit::scripted_recogniser_model(
        testkit::kScriptedSteps, testkit::kScriptedWidth, testkit::scripted_plate_scores());
    for (int generation : {14, 15}) testkit::serve_recogniser(service_, generation, "small_fp32", reader, ocr_config.text());
  }

  // Starts from the default config and replaces only the four model fields, so backend and region
  // keep their defaults.
  static settings::ServerConfig models(const std::string& detector_version, const std::string& detector_model,
                                       const std::string& ocr_version, const std::string& ocr_model) {
    settings::ServerConfig c = config();
    c["models"]["detector_version"] = detector_version;
    c["models"]["detector_model"] = detector_model;
    c["models"]["ocr_version"] = ocr_version;
    c["models"]["ocr_model"] = ocr_model;
    return c;
  }
};

}  // namespace

// The rows show that only the exact texts "v14" and "v16" choose their detector, and "v14", "v15"
// and "v16" their recogniser. Upper case, a trailing space, an empty text or "v17" all load the
// v14 types, so those rows must name models that are served for v14.
TEST_F(ModelLoadingTest, VersionTextsChooseTheGeneration) {
  struct Case {
    std::string detector_version, detector_model, detector_type;
    std::string ocr_version, ocr_model, ocr_type;
  } cases[] = {
      {"v14", "small_640p_fp32", "za_anpr_detector_v14_cpu", "v15", "small_fp32", "za_anpr_ocr_v15_base"},
      {"V16", "small_640p_fp32", "za_anpr_detector_v14_cpu", "v17", "small_fp32", "za_anpr_ocr_v14_base"},
      {"", "small_640p_fp32", "za_anpr_detector_v14_cpu", "V16", "small_fp32", "za_anpr_ocr_v14_base"},
      {"v16 ", "small_640p_fp32", "za_anpr_detector_v14_cpu", "", "small_fp32", "za_anpr_ocr_v14_base"},
      {"v16", "640p_fp32", "za_anpr_detector_v16_cpu", "v16", "fp32", "za_anpr_ocr_v16_base"},
  };
  // Every case loads into the same services, so each load replaces the pair left by the one
  // before. A failed load prints the log lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detector_version + " / " + c.ocr_version);
    ASSERT_TRUE(services.admin.load_models(models(c.detector_version, c.detector_model, c.ocr_version, c.ocr_model)))
        << testing::PrintToString(log_lines(services));
    EXPECT_EQ(services.models.detector()->type_name(), c.detector_type);
    EXPECT_EQ(services.models.recogniser()->type_name(), c.ocr_type);
  }
}

TEST_F(ModelLoadingTest, DefaultStartUpLinesAndState) {
  ASSERT_TRUE(services.admin.load_models(config()));
  // The exact sequence is detector, then OCR, then success; the MMC line comes last because the
  // default config has MMC off.
  EXPECT_EQ(log_lines(services), (std::vector<std::string>{
                             "info: Loading detector v16 (640p_fp32, backend=cpu)...",
                             "info: Loading OCR v16 (fp32, region=univ, backend=cpu)...",
                             "success: Models loaded successfully!",
                             "info: MMC disabled by config",
                         }));
  EXPECT_EQ(services.models.default_region(), "univ");

  // A second load under another region replaces the recogniser.
  const auto first = services.models.recogniser();
  // The region is kept as written ("KR"), not lower-cased, and the reload builds a new recogniser
  // object.
  settings::ServerConfig korean = config();
  korean["models"]["region"] = "KR";
  ASSERT_TRUE(services.admin.load_models(korean));
  EXPECT_EQ(services.models.default_region(), "KR");  // as configured
  EXPECT_NE(services.models.recogniser(), first);
}

TEST_F(ModelLoadingTest, AFailedLoadLeavesTheStateAsItWas) {
  // With the vehicle-attribute step on: a client to watch.
  testkit::ScopedEnv url("ZANTREL_MMC_URL", "http://127.0.0.1:9/v1/mmc/anpr");
  testkit::ScopedEnv user("ZANTREL_MMC_USER_ID", "u1");
  testkit::ScopedEnv signature("ZANTREL_MMC_SIGNATURE", "s1");
  // Services as a server started with them has (the environment is read when they are made).
  const std::shared_ptr<Services> started = test::fresh_services();
  Services& services = *started;
  // The load must give a client, so the failed loads below can be shown to leave that same client
  // in place.
  ASSERT_TRUE(services.admin.load_models(config(true)));
  const auto detector = services.models.detector();
  const auto recogniser = services.models.recogniser();
  const auto client = services.mmc.client();
  ASSERT_TRUE(client);

  // An unknown detector: nothing else changes.
  test::mark_log(services.log);
  settings::ServerConfig bad_detector = config(true);
  bad_detector["models"]["detector_model"] = "999p_fp32";
  // A region is set so that a partly applied load would show up as a changed default_region.
  bad_detector["models"]["region"] = "kr";
  EXPECT_FALSE(services.admin.load_models(bad_detector));
  EXPECT_EQ(log_lines(services).back(), "error: Failed to load models: Invalid model: 999p_fp32");
  EXPECT_EQ(services.models.detector(), detector);
  EXPECT_EQ(services.models.recogniser(), recogniser);
  EXPECT_EQ(services.models.default_region(), "univ");
  EXPECT_EQ(services.mmc.client(), client);

  // An unknown recogniser after a good detector: the new detector is not
  // put in place alone; the old pair keeps serving.
  settings::ServerConfig bad_ocr = config(true);
  // "320p_fp32" is a served v16 detector, so the detector loads before "fp64" fails; the pointers
  // compared below show it was dropped.
  bad_ocr["models"]["detector_model"] = "320p_fp32";
  bad_ocr["models"]["ocr_model"] = "fp64";
  bad_ocr["models"]["region"] = "kr";
  EXPECT_FALSE(services.admin.load_models(bad_ocr));
  EXPECT_EQ(log_lines(services).back(), "error: Failed to load models: Invalid model: fp64");
  EXPECT_EQ(services.models.detector(), detector);
  EXPECT_EQ(services.models.recogniser(), recogniser);
  EXPECT_EQ(services.models.default_region(), "univ");
  EXPECT_EQ(services.mmc.client(), client);

  // A missing backend is caught like any other failure; a missing model name is not.
  settings::ServerConfig no_backend = config();
  // Without a backend, load_models logs the error with the key's text and returns false. Without a
  // region, the KeyError leaves load_models uncaught, so callers must always supply a region.
  no_backend["models"].erase("backend");
  EXPECT_FALSE(services.admin.load_models(no_backend));
  EXPECT_EQ(log_lines(services).back(), "error: Failed to load models: 'backend'");
  settings::ServerConfig no_region = config();
  no_region["models"].erase("region");
  EXPECT_EQ(testkit::failure_of([&] { services.admin.load_models(no_region); }).text(), "KeyError: 'region'");
}

TEST_F(ModelLoadingTest, MissingModelFileIsLoggedAndGivesFalse) {
  testkit::ModelService empty;  // serves nothing
  // Nothing loaded before this call, so both slots stay empty. Only the message's prefix is
  // checked.
  EXPECT_FALSE(services.admin.load_models(config()));
  const std::string last = log_lines(services).back();
  EXPECT_EQ(last.rfind("error: Failed to load models: ", 0), 0u) << last;
  EXPECT_FALSE(services.models.detector());
  EXPECT_FALSE(services.models.recogniser());
}

TEST_F(ModelLoadingTest, AReloadFreesNoModelInUse) {
  ASSERT_TRUE(services.admin.load_models(config()));
  // take() hands out the models' pointers. The unload and the reload drop the slots' references,
  // but `taken` keeps the old models alive, as the weak pointer and the read from the old
  // recogniser show.
  const LoadedModels taken = services.models.take();
  ASSERT_TRUE(taken.loaded());
  std::weak_ptr<DetectorModel> old_detector = taken.detector;
  services.models.unload();
  ASSERT_TRUE(services.admin.load_models(config()));
  // The request still reads with what it took.
  const cv::Mat crop(32, 96, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(taken.ocr->predict(crop).text, testkit::kPlateText);
  EXPECT_FALSE(old_detector.expired());
}
