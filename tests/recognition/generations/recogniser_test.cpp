// Generation recognisers end to end: model and configuration from the
// model-service stand-in, real ONNX Runtime sessions.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "fixtures/errors.h"
#include "imaging/picture.h"
#include "recognition/generations/ocr_warnings.h"
#include "recognition/generations/plate_ocr_v14.h"
#include "recognition/generations/plate_ocr_v15.h"
#include "recognition/generations/plate_ocr_v16.h"
#include "recogniser_support.h"

using namespace zantrel;
using ocrgen_test::RecogniserTest;

namespace {

// Collects warnings for the life of the object.
struct WarningLog {
  // Pairs of warning category and text, in the order they arrive.
  std::vector<std::pair<std::string, std::string>> seen;
  // The replaced handler is kept so the destructor can put it back, and later tests see the
  // handler they expect.
  ocr::WarningHandler previous;
  WarningLog() {
    // set_warning_handler returns the handler it replaces.
    previous = ocr::set_warning_handler([this](const std::string& c, const std::string& t) { seen.emplace_back(c, t); });
  }
  ~WarningLog() { ocr::set_warning_handler(previous); }
};

cv::Mat plate() { return cv::Mat(64, 200, CV_8UC3, cv::Scalar(40, 90, 160)); }

// Yields the "Type: message" text of what fn throws.
std::string error_text(const auto& fn) { return testkit::failure_of(fn).text(); }

}  // namespace

namespace zantrel {
// Readings compare on text and confidence only, and PrintTo makes gtest failures show them as
// pairs.
bool operator==(const PlateReading& a, const PlateReading& b) { return a.text == b.text && a.confidence == b.confidence; }
void PrintTo(const PlateReading& r, std::ostream* os) { *os << "(\"" << r.text << "\", " << r.confidence << ")"; }
}  // namespace zantrel

TEST_F(RecogniserTest, Generation16ReadsTheScriptedPlate) {
  serve_scripted(16, "fp32", scripted_config());
  auto ocr = za_anpr_ocr_v16("fp32", "univ");
  EXPECT_TRUE(ocr->initialized());
  EXPECT_EQ(ocr->current_region(), "univ");
  EXPECT_EQ(ocr->type_name(), "za_anpr_ocr_v16_base");
  // 1 x 1/2 x 1/4 x 1 x 1/2: ties go to the lowest id, unk adds no text, the end id stops.
  EXPECT_EQ(ocr->predict(plate()), (PlateReading{"ABD", 6}));
  // The Picture overload gives the same reading as the cv::Mat one.
  EXPECT_EQ(ocr->predict(imaging::Picture(plate(), imaging::Mode::RGB)), (PlateReading{"ABD", 6}));
  // The configuration keys "kr" and "EU+" come back as "korea" and "euplus", listed in sorted
  // order with "univ".
  EXPECT_EQ(ocr->available_regions(), (std::vector<std::string>{"euplus", "korea", "univ"}));
  // Neither size is set in scripted_config, so 16 x 48 and 25 are the values this generation ends
  // up with.
  EXPECT_EQ(ocr->input_size(), (std::vector<int64_t>{16, 48}));
  EXPECT_EQ(ocr->max_seq_length(), 25);
  EXPECT_EQ(ocr->provider(), "CPUExecutionProvider");
}

TEST_F(RecogniserTest, RegionMasksChangeTheReading) {
  serve_scripted(16, "fp32", scripted_config());
  // A "v16_" prefix on the model name is accepted, and "South Korea" resolves to the korea key.
  auto ocr = za_anpr_ocr_v16("v16_fp32", "South Korea");
  EXPECT_EQ(ocr->current_region(), "korea");
  // Digits only: steps 0 and 3 have no allowed id with any probability and
  // choose among all ids; step 4 renormalises "4" to 1.
  EXPECT_EQ(ocr->predict(plate()), (PlateReading{"A12D4", 50}));
  // "EU+" resolves to euplus and "World" to univ, and each switch changes the reading at once.
  ocr->set_region("EU+");
  EXPECT_EQ(ocr->current_region(), "euplus");
  EXPECT_EQ(ocr->predict(plate()), (PlateReading{"ABCD", 50}));
  ocr->set_region("World");
  EXPECT_EQ(ocr->current_region(), "univ");
  EXPECT_EQ(ocr->predict(plate()), (PlateReading{"ABD", 6}));
}

TEST_F(RecogniserTest, Generation16WarnsAndFallsBackForAnUnknownRegion) {
  serve_scripted(16, "fp32", scripted_config());
  WarningLog log;
  // An unknown region does not fail construction; it warns once and uses univ.
  auto ocr = za_anpr_ocr_v16("fp32", "xx");
  EXPECT_EQ(ocr->current_region(), "univ");
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0].first, "UserWarning");
  EXPECT_EQ(log.seen[0].second,
            "[OCR-V16] Region 'xx' (resolved: 'xx') not available in this model. Falling back to 'univ' (all 12 "
            "chars). Available: ['euplus', 'korea', 'univ']");

  ocr->set_region("korea");
  // "Japan" resolves to lowercase "japan", and korea is replaced by univ.
  ocr->set_region("Japan");
  EXPECT_EQ(ocr->current_region(), "univ");
  EXPECT_EQ(log.seen.back().second,
            "[OCR-V16] Region 'Japan' (resolved: 'japan') not available in this model. Falling back to 'univ' (all "
            "12 chars). Available: ['euplus', 'korea', 'univ']");

  // A handler that turns the warning into an error leaves the region as it was.
  ocr->set_region("kr");
  // The handler now throws the warning text as RuntimeError.
  ocr::set_warning_handler([](const std::string&, const std::string& t) { throw RuntimeError(t); });
  EXPECT_THROW(ocr->set_region("atlantis"), RuntimeError);
  // The region is still korea after the throw, so the warning is raised before the region is
  // changed.
  EXPECT_EQ(ocr->current_region(), "korea");
  EXPECT_EQ(ocr->predict(plate()), (PlateReading{"A12D4", 50}));
}

TEST_F(RecogniserTest, Generations14And15RefuseUnknownRegions) {
  auto config = scripted_config();
  // Earlier generations read the keys "korea" and "eu", and report them as "kor" and "euplus".
  config.national_mappings = {{"korea", {8, 9, 10, 11}}, {"eu", {4, 5, 6, 7}}};
  serve_scripted(14, "small_fp32", config);
  serve_scripted(15, "small_int8", config);

  auto v14 = za_anpr_ocr_v14("v14_small_fp32", "KR");
  EXPECT_EQ(v14->current_region(), "kor");
  EXPECT_EQ(v14->available_regions(), (std::vector<std::string>{"euplus", "kor", "univ"}));
  EXPECT_EQ(v14->predict(plate()), (PlateReading{"A12D4", 50}));
  // Generation 14 refuses "EU+" with a ValueError, and its list of valid keys is in a different
  // order from available_regions.
  EXPECT_EQ(error_text([&] { v14->set_region("EU+"); }),
            "ValueError: Invalid region: EU+. Valid: ['kor', 'euplus', 'univ']");
  EXPECT_EQ(v14->current_region(), "kor");
  EXPECT_EQ(v14->predict(plate()), (PlateReading{"A12D4", 50}));
  // "Europe" is accepted where "EU+" was not.
  v14->set_region("Europe");
  EXPECT_EQ(v14->current_region(), "euplus");

  // "global" resolves to univ in generation 15.
  auto v15 = za_anpr_ocr_v15("small_int8", "global");
  EXPECT_EQ(v15->current_region(), "univ");
  EXPECT_EQ(error_text([&] { v15->set_region("japan"); }),
            "ValueError: Invalid region: japan. Valid: ['kor', 'euplus', 'univ']");

  // An invalid region at construction is reported as a generation-tagged load failure, not as the
  // ValueError that set_region gives.
  EXPECT_EQ(error_text([&] { za_anpr_ocr_v14("small_fp32", "japan"); }), "RuntimeError: Load failed (rv14)");
  EXPECT_EQ(error_text([&] { za_anpr_ocr_v15("small_int8", "EU+"); }), "RuntimeError: Load failed (rv15)");
}

TEST_F(RecogniserTest, ModelNamesAreCheckedBeforeAnyDownload) {
  // Names are matched exactly: a doubled prefix, uppercase, a size from another generation, an
  // unknown precision and an empty name are all refused.
  const std::vector<std::pair<int, std::string>> refused = {
      {16, "v16_v16_fp32"}, {16, "FP32"}, {16, "V16_fp32"}, {16, "pico_fp32"}, {16, "v16_fp16"}, {16, ""},
      {14, "pico_int8"},    {14, "v15_small_fp32"},         {15, "small"},     {15, "v15_huge_int8"}};
  for (const auto& [gen, name] : refused) {
    const std::string text = error_text([&, gen = gen, name = name] {
      if (gen == 16) za_anpr_ocr_v16(name, "univ");
      if (gen == 15) za_anpr_ocr_v15(name, "univ");
      if (gen == 14) za_anpr_ocr_v14(name, "univ");
    });
    EXPECT_EQ(text, "ValueError: Invalid model: " + name);
  }
  // A missing model name prints as "None".
  EXPECT_EQ(error_text([] { za_anpr_ocr_v16(std::nullopt, "univ"); }), "ValueError: Invalid model: None");
  // A missing region is a TypeError, not a ValueError.
  EXPECT_EQ(error_text([] { za_anpr_ocr_v16("fp32", std::nullopt); }).rfind("TypeError: ", 0), 0u);
  // No request reached the service, so every name check happens before any download.
  EXPECT_TRUE(service_.stub().requests().empty());
}

TEST_F(RecogniserTest, LoadFailuresHideTheirCauseButAFileNotFetchedIsNamed) {
  // Nothing served: the download fails, and says which file, from where and why.
  const std::string file = "v16/zantrel_anpr_r_v16_int8.dat";
  // Only a failed fetch names its cause: the file path under v16/, the base URL, and the HTTP
  // status.
  EXPECT_EQ(error_text([] { za_anpr_ocr_v16("int8", "univ"); }),
            "RuntimeError: Load failed (rv16): Model file " + file + " could not be fetched: 404 Client Error for url: " +
                service_.base_url() + file);

  auto config = scripted_config();
  config.max_seq_length = nullptr;
  auto json = config.json();
  // Removing the key altogether, not just nulling it, leaves the configuration without
  // max_seq_length.
  json.erase("max_seq_length");
  testkit::serve_recogniser(service_, 16, "fp32",
                            testkit::scripted_recogniser_model(testkit::kScriptedSteps, testkit::kScriptedWidth,
                                                               testkit::scripted_plate_scores()),
                            json.dump());
  // A configuration without max_seq_length fails with the bare message, hiding the cause.
  EXPECT_EQ(error_text([] { za_anpr_ocr_v16("fp32", "univ"); }), "RuntimeError: Load failed (rv16)");

  const std::string model = testkit::scripted_recogniser_model(testkit::kScriptedSteps, testkit::kScriptedWidth,
                                                               testkit::scripted_plate_scores());
  // The cases are: empty text, a JSON array, truncated JSON, text starting with bytes that are not
  // valid UTF-8, a non-list vocab, a non-object national_mappings, and a max_seq_length of 3e9.
  // Every one must end in the bare load failure.
  const std::vector<std::string> bad_configs = {
      "", "[1, 2]", "{\"vocab\": [", "\xff\xfe{}",
      R"({"vocab": 5, "national_mappings": {}, "mean": [0], "std": [1], "input_size": [4, 4], "max_seq_length": 5})",
      R"({"vocab": [], "national_mappings": [], "mean": [0], "std": [1], "input_size": [4, 4], "max_seq_length": 5})",
      R"({"vocab": [], "national_mappings": {}, "mean": [0], "std": [1], "input_size": [4, 4], "max_seq_length": 3e9})"};
  for (const auto& text : bad_configs) {
    // The same served path is overwritten on each round, so only a fresh home makes the next
    // construction fetch the new text.
    testkit::serve_recogniser(service_, 15, "pico_fp32", model, text);
    testkit::TempHome fresh;  // no cached copy from the round before
    EXPECT_EQ(error_text([] { za_anpr_ocr_v15("pico_fp32", "univ"); }), "RuntimeError: Load failed (rv15)") << text;
  }
  // An empty model file.
  testkit::serve_recogniser(service_, 14, "pico_fp32", "", scripted_config().text());
  EXPECT_EQ(error_text([] { za_anpr_ocr_v14("pico_fp32", "univ"); }), "RuntimeError: Load failed (rv14)");
}

TEST_F(RecogniserTest, ConfigurationValuesAreConverted) {
  auto config = scripted_config();
  // A fractional max_seq_length of 25.9 is cut to 25, not rounded up to 26.
  config.max_seq_length = 25.9;
  config.input_size = {32, 96};
  serve_scripted(16, "int8", config);
  // The third argument selects the backend, here "cpu".
  auto ocr = za_anpr_ocr_v16("int8", "univ", "cpu");
  EXPECT_EQ(ocr->max_seq_length(), 25);
  EXPECT_EQ(ocr->input_size(), (std::vector<int64_t>{32, 96}));
  EXPECT_EQ(ocr->mean(), (std::vector<float>{0.485f, 0.456f, 0.406f}));
  // The four special ids are packed as decimal digits: pad 0, bos 1, unk 2 and eos 3 give 0 + 10 +
  // 200 + 3000 = 3210.
  EXPECT_EQ(ocr->pad_id + ocr->bos_id * 10 + ocr->unk_id * 100 + ocr->eos_id * 1000, 3210);
  // model_name keeps the name as it was passed.
  EXPECT_EQ(ocr->model_name(), "int8");
  // "dml" and any other text run on the CPU when nothing else is offered.
  EXPECT_EQ(za_anpr_ocr_v16("int8", "univ", "dml")->provider(), "CPUExecutionProvider");
  // A missing backend also runs on the CPU provider.
  EXPECT_EQ(za_anpr_ocr_v16("int8", "univ", std::nullopt)->provider(), "CPUExecutionProvider");
}

TEST_F(RecogniserTest, BatchesRunTheSessionOnce) {
  auto config = scripted_config();
  config.vocab = testkit::digit_vocab();
  // This model's output reflects the batch size it is run with, so the reading shows how many
  // crops shared one run.
  testkit::serve_recogniser(service_, 14, "pico_fp32", testkit::batch_size_recogniser_model(), config.text());
  auto ocr = za_anpr_ocr_v14("pico_fp32", "univ");
  EXPECT_NE(ocr->type_name().find("v14"), std::string::npos);

  // The model reads the batch size: three crops in one run read "3" each.
  const std::vector<cv::Mat> crops = {plate(), solid(31, 9, {0, 0, 0}), solid(300, 120, {255, 255, 255})};
  const auto readings = ocr->predict(crops);
  ASSERT_EQ(readings.size(), 3u);
  for (const auto& r : readings) EXPECT_EQ(r.text, "3");
  // Calling through the RegionalOcrModel base reference gives the same batch results.
  RegionalOcrModel& any = *ocr;
  EXPECT_EQ(any.predict_batch(crops).size(), 3u);
  EXPECT_EQ(any.predict_batch(crops)[2].text, "3");

  EXPECT_EQ(ocr->predict(std::vector<cv::Mat>{plate()}).size(), 1u);
  // A one-crop vector and a single crop both run with a batch of 1.
  EXPECT_EQ(ocr->predict(std::vector<cv::Mat>{plate()})[0].text, "1");
  EXPECT_EQ(ocr->predict(plate()).text, "1");
  // An empty batch returns an empty vector of readings.
  EXPECT_TRUE(ocr->predict(std::vector<cv::Mat>{}).empty());
}

TEST_F(RecogniserTest, ChannelOrderAndNormalisationReachTheModel) {
  // Scaled by 1/255, the planes are R 255 -> 1.0, G 128 -> 0.502 and B 200 -> 0.784.
  const cv::Mat crop = solid(40, 12, {200, 128, 255});  // B, G, R: planes R=1.0, G=0.502, B=0.784
  auto config = scripted_config();
  config.vocab = testkit::plane_vocab();
  config.national_mappings = nlohmann::ordered_json::object();
  config.mean = {0.8, 0.0, 0.0};
  config.std = {1.0, 1.0, 1.0};
  const std::string model = testkit::plane_mean_recogniser_model();
  testkit::serve_recogniser(service_, 16, "fp32", model, config.text());
  testkit::serve_recogniser(service_, 14, "pico_fp32", model, config.text());
  config.mean = {0.0, 0.0, 0.0};
  config.std = {1.0, 0.25, 1.0};
  testkit::serve_recogniser(service_, 15, "pico_fp32", model, config.text());

  // Generation 16 ignores mean and std: the red plane is brightest.
  EXPECT_EQ(za_anpr_ocr_v16("fp32", "univ")->predict(crop).text, "R");
  // The picture form takes its bytes in their own order: these bytes read as B, G, R too.
  EXPECT_EQ(za_anpr_ocr_v16("fp32", "univ")->predict(imaging::Picture(crop, imaging::Mode::RGB)).text, "R");
  // Generation 14: the mean pulls the red plane down to 0.2.
  EXPECT_EQ(za_anpr_ocr_v14("pico_fp32", "univ")->predict(crop).text, "B");
  // Generation 15: the std lifts the green plane to 2.0.
  EXPECT_EQ(za_anpr_ocr_v15("pico_fp32", "univ")->predict(crop).text, "G");
}

TEST_F(RecogniserTest, DecodingEdgeCases) {
  auto config = scripted_config();
  // No steps at all: empty text, full confidence.
  testkit::serve_recogniser(service_, 16, "fp32", testkit::scripted_recogniser_model(0, 12, {}), config.text());
  // A model with zero steps gives empty text at confidence 100, the empty product.
  EXPECT_EQ(za_anpr_ocr_v16("fp32", "univ")->predict(plate()), (PlateReading{"", 100}));

  // A vocabulary shorter than the score width: "univ" allows ids 0-5 only;
  // step 3's "D" (id 7) comes from the unrestricted fallback and has no text.
  config.vocab = {"<pad>", "<s>", "<unk>", "</s>", "A", "B"};
  serve_scripted(15, "micro_fp32", config);
  EXPECT_EQ(za_anpr_ocr_v15("micro_fp32", "univ")->predict(plate()), (PlateReading{"AB", 100}));

  // Allowed ids at or beyond the score width are ignored.
  config = scripted_config();
  // Ids 12 and 40 are at or beyond the width of 12, which leaves only id 11, "4".
  config.national_mappings = {{"na", {11, 12, 40}}};
  serve_scripted(15, "micro_int8", config);
  // Only "4" is allowed: steps 0-3 fall back, step 4 renormalises "4".
  EXPECT_EQ(za_anpr_ocr_v15("micro_int8", "na")->predict(plate()), (PlateReading{"ABD4", 12}));

  // The first step choosing the end id keeps that step's probability.
  std::vector<float> scores(12, -std::numeric_limits<float>::infinity());
  scores[3] = 0.0f;
  scores[4] = 0.0f;
  // One step where the end id 3 and id 4 each have probability 0.5.
  testkit::serve_recogniser(service_, 15, "large_fp32", testkit::scripted_recogniser_model(1, 12, scores),
                            scripted_config().text());
  // The tie goes to the lower id, the end id, so the text is empty and the confidence 50.
  EXPECT_EQ(za_anpr_ocr_v15("large_fp32", "univ")->predict(plate()), (PlateReading{"", 50}));
}

TEST_F(RecogniserTest, BadCropsFailTheWholeCall) {
  serve_scripted(16, "fp32", scripted_config());
  auto ocr = za_anpr_ocr_v16("fp32", "univ");
  const cv::Mat grey(10, 30, CV_8UC1, cv::Scalar(7));
  const cv::Mat rgba(10, 30, CV_8UC4, cv::Scalar(7, 7, 7, 7));
  const cv::Mat floats(10, 30, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
  // Single-channel, four-channel, float and empty crops are all refused.
  for (const cv::Mat& bad : {grey, rgba, floats, cv::Mat()}) {
    EXPECT_THROW(ocr->predict(bad), ValueError);
    // A single bad crop refuses the whole batch, good crops included.
    EXPECT_THROW(ocr->predict(std::vector<cv::Mat>{plate(), bad}), ValueError);
  }
  // A Picture in mode L is refused as well.
  EXPECT_THROW(ocr->predict(imaging::Picture(grey, imaging::Mode::L)), ValueError);
}

TEST_F(RecogniserTest, VerboseLinesInOrder) {
  serve_scripted(16, "fp32", scripted_config());
  serve_scripted(14, "small_fp32", scripted_config());
  auto tagged = [](const std::string& out, const std::string& tag) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.find(tag) != std::string::npos) lines.push_back(line);
    return lines;
  };
  {
    testkit::ScopedEnv on("ZANTREL_VERBOSE", " 2 ");
    testing::internal::CaptureStdout();
    za_anpr_ocr_v16("fp32", "Korea");
    const auto lines = tagged(testing::internal::GetCapturedStdout(), "[OCR-V16] ");
    const std::vector<std::string> starts = {"Initializing Zantrel ANPR OCR V16 (2026)",
                                             "Model: fp32, Region: Korea, Backend: auto",
                                             "Initializing V16: fp32, region: Korea",
                                             "Downloading: fp32",
                                             "Downloaded in ",
                                             "Region set to: korea (4 chars)",
                                             "Initializing runtime...",
                                             "Backend: auto, Provider: CPUExecutionProvider",
                                             "Ready in "};
    ASSERT_EQ(lines.size(), starts.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Each line starts with colour 96 and the tag, then the expected start; timing lines are
      // matched by their start only.
      EXPECT_EQ(lines[i].rfind("\033[96m[OCR-V16] " + starts[i], 0), 0u) << lines[i];
      EXPECT_EQ(lines[i].substr(lines[i].size() - 4), "\033[0m");
    }
    // The download timing line ends in seconds, just before the reset code.
    EXPECT_NE(lines[4].find("s\033[0m"), std::string::npos);
  }
  {
    testkit::ScopedEnv on("ZANTREL_VERBOSE", "1");
    testing::internal::CaptureStdout();
    za_anpr_ocr_v14("small_fp32", "kr", "cpu");
    const auto lines = tagged(testing::internal::GetCapturedStdout(), "[OCR-V14] ");
    ASSERT_EQ(lines.size(), 9u);
    // At level 1, generation 14 prints its lines in colour 91 with its own tag.
    EXPECT_EQ(lines[0], "\033[91m[OCR-V14] Initializing Zantrel ANPR OCR V14\033[0m");
    // The generation-14 key for "kr" is "kor", with 4 characters allowed.
    EXPECT_EQ(lines[5], "\033[91m[OCR-V14] Region set to: kor (4 chars)\033[0m");
    EXPECT_EQ(lines[7], "\033[91m[OCR-V14] Backend: cpu, Provider: CPUExecutionProvider\033[0m");
  }
  // Empty, non-numeric, zero and negative values give no tagged lines.
  for (const char* off : {"", "abc", "0", "-1"}) {
    testkit::ScopedEnv quiet("ZANTREL_VERBOSE", off);
    testing::internal::CaptureStdout();
    za_anpr_ocr_v16("fp32", "univ");
    EXPECT_TRUE(tagged(testing::internal::GetCapturedStdout(), "[OCR-").empty()) << off;
  }
  for (const char* huge : {"99999999999", "-2147483649", " 123456789012345678901234567890 "}) {
    testkit::ScopedEnv env("ZANTREL_VERBOSE", huge);
    // Values outside the int range raise OverflowError, even when padded with spaces, instead of
    // counting as off.
    EXPECT_THROW(za_anpr_ocr_v16("fp32", "univ"), OverflowError) << huge;
  }
}

TEST_F(RecogniserTest, EarlierGenerationsKeepOddMappingValuesUntilSelected) {
  auto config = scripted_config();
  // The "na" entry maps to a string rather than a list of ids.
  config.national_mappings = {{"na", "abc"}, {"kr", {8, 9, 10, 11}}};
  serve_scripted(15, "medium_fp32", config);
  // Generation 15 loads this configuration, but selecting "na" at construction is a load failure.
  EXPECT_EQ(error_text([] { za_anpr_ocr_v15("medium_fp32", "na"); }), "RuntimeError: Load failed (rv15)");
  auto ocr = za_anpr_ocr_v15("medium_fp32", "kr");
  // Switching to "northamerica" reaches the odd "na" entry and throws TypeError, leaving the
  // region unchanged.
  EXPECT_THROW(ocr->set_region("northamerica"), TypeError);
  EXPECT_EQ(ocr->current_region(), "kor");
  // Generation 16 refuses such a configuration when it loads.
  serve_scripted(16, "fp32", config);
  // Generation 16 checks every mapping when it loads, whichever region is asked for.
  EXPECT_EQ(error_text([] { za_anpr_ocr_v16("fp32", "univ"); }), "RuntimeError: Load failed (rv16)");
}
