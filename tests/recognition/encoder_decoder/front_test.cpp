/*
 * Tests the encoder-decoder plate reader za_anpr_ocr end to end, against a model-service fixture
 * and a temporary home directory. Each test serves scripted models through the FrontTest fixture
 * and builds a reader. It then checks what predict returns, the ValueError text that failure_of
 * reports, or the coloured "[OCR] " console lines. ab_models scripts two decoding steps whose
 * outcome is known in advance, and ocr_lines strips the colour wrapper so that lines compare as
 * plain text.
 */
#include "recognition/encoder_decoder/plate_ocr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "fixtures/encoder_decoder_models.h"
#include "fixtures/errors.h"
#include "fixtures/model_service.h"
#include "fixtures/temp_home.h"

namespace zantrel::plate_ocr {
namespace {

using imaging::Mode;
using imaging::Picture;
using testkit::failure_of;
using testkit::ScriptedOcrModels;

// Every byte of the buffer, row padding included, is set to value, because stride times height
// covers the whole allocation.
Picture filled(uint8_t value, Mode mode = Mode::RGB) {
  Picture p(40, 20, mode);
  std::fill(p.data(), p.data() + p.stride() * p.height(), value);
  return p;
}

// "AB" with 0.8 x 0.5 for bright pictures.
ScriptedOcrModels ab_models() {
  ScriptedOcrModels m({"A", "B", "C"}, 6);
  // A's share at step 1 is 1 / (1 + 0.25) = 0.8, and the B-C tie at step 2 gives B 0.5, so the
  // reading is "AB" at 0.8 x 0.5 = 0.4.
  m.on(1, ScriptedOcrModels::kBos, {{m.id("A"), 1.0f}, {m.id("B"), 0.25f}})
      .on(2, m.id("A"), {{m.id("B"), 1.0f}, {m.id("C"), 1.0f}});  // a tie: B is the lower id
  return m;
}

// The "[OCR] " lines of a captured output, without their colour codes.
std::vector<std::string> ocr_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  // The head carries the colour prefix as well as the tag, so untagged lines, and tags in another
  // colour, are skipped.
  const std::string head = "\033[91m[OCR] ", tail = "\033[0m";
  while (std::getline(in, line)) {
    const auto at = line.find(head);
    if (at == std::string::npos) continue;
    // A tagged line that lacks the reset suffix fails the test but is still cut and kept, so the
    // later size checks still run.
    EXPECT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
    // Text before the head is dropped along with the head and the tail.
    lines.push_back(line.substr(at + head.size(), line.size() - at - head.size() - tail.size()));
  }
  return lines;
}

class FrontTest : public testing::Test {
 protected:
  // Model files are cached under this home, which the first test checks after reading.
  testkit::TempHome home_;
  testkit::ModelService service_;
  // ZANTREL_VERBOSE is unset for each test, so construction prints no "[OCR] " lines unless a test
  // sets it.
  testkit::ScopedEnv verbose_{"ZANTREL_VERBOSE", std::nullopt};
};

TEST_F(FrontTest, ConstructsThroughTheModelServiceAndReads) {
  // The 3 reappears below as the configuration's num_beams.
  ab_models().serve(service_, "eu", 8, 3);
  za_anpr_ocr ocr("eu");
  ASSERT_TRUE(ocr.inference);
  // Configuration from the first file, image preparation from the fourth;
  // encoder and decoder in their places, or reading would fail.
  EXPECT_EQ(ocr.inference->cfg->attr("num_beams"), 3);
  EXPECT_EQ(ocr.inference->feature_extractor2->cfg()["size"]["height"], 16);
  const PlateReading r = ocr.predict(filled(255));
  EXPECT_EQ(r.text, "AB");
  // The 0.4 product from ab_models is reported as the whole number 40.
  EXPECT_EQ(r.confidence, 40);
  EXPECT_EQ(ocr.type_name(), "za_anpr_ocr");
  // Exactly one GET of the decoder file shows that construction fetched it once.
  EXPECT_EQ(service_.stub().requests("GET", "/models/zantrel_anpr_r_eu_decoder_model.dat").size(), 1u);

  // The model files are now cached under the user's home.
  EXPECT_TRUE(std::filesystem::exists(home_.zantrel_dir() / "zantrel_anpr_data" / "zantrel_anpr_r_eu_configure.dat"));
}

TEST_F(FrontTest, DownloadFailuresAreAccessDenied) {
  EXPECT_EQ(failure_of([] { za_anpr_ocr ocr("not_a_model"); }).text(), "ValueError: Model access denied");
  // An unknown model name and a missing name both give the bare message, with no cause attached.
  EXPECT_EQ(failure_of([] { za_anpr_ocr ocr(std::nullopt); }).text(), "ValueError: Model access denied");
  // Not served: the first file not fetched, from where and why.
  EXPECT_EQ(failure_of([] { za_anpr_ocr ocr("kr"); }).text(),
            "ValueError: Model access denied: Model file zantrel_anpr_r_kr_configure.dat could not be fetched: 404 "
            "Client Error for url: " + service_.base_url() + "zantrel_anpr_r_kr_configure.dat");
}

TEST_F(FrontTest, EngineFailuresAreInitializationFailures) {
  const ScriptedOcrModels m = ab_models();
  m.serve(service_, "kr", 8, 1);
  // Replacing the decoder file with unusable bytes makes the download succeed and the engine load
  // fail, so the message changes from access denied to initialization failed.
  service_.add("zantrel_anpr_r_kr_decoder_model.dat", "damaged");
  EXPECT_EQ(failure_of([] { za_anpr_ocr ocr("kr"); }).text(), "ValueError: Model initialization failed");
  m.serve(service_, "univ", 8, 1);
  // A configuration holding only vocab and max_seq_length also fails at engine set-up, not at
  // download.
  service_.add("zantrel_anpr_r_univ_configure.dat", "vocab: [A]\nmax_seq_length: 8\n");
  EXPECT_EQ(failure_of([] { za_anpr_ocr ocr("univ"); }).text(), "ValueError: Model initialization failed");
}

TEST_F(FrontTest, PredictFailures) {
  ab_models().serve(service_, "eu", 8, 1);
  za_anpr_ocr ocr("eu");
  EXPECT_EQ(failure_of([&] { ocr.predict(Picture()); }).text(), "ValueError: Invalid input");
  // A greyscale (mode L) picture passes the input check but fails during processing.
  EXPECT_EQ(failure_of([&] { ocr.predict(filled(255, Mode::L)); }).text(), "ValueError: Processing error");
  ocr.inference.reset();
  EXPECT_EQ(failure_of([&] { ocr.predict(filled(255)); }).text(), "ValueError: Operation failed");
  // With the engine gone, an empty picture is still reported as invalid input, so input is checked
  // before the engine is looked at.
  EXPECT_EQ(failure_of([&] { ocr.predict(Picture()); }).text(), "ValueError: Invalid input");
}

TEST_F(FrontTest, VerbosityDecidesTheOcrLines) {
  ab_models().serve(service_, "eu", 8, 1);
  // Empty, zero, non-numeric and negative values all count as quiet.
  for (const char* quiet : {"", "0", "abc", "-3"}) {
    testkit::ScopedEnv env("ZANTREL_VERBOSE", std::string(quiet));
    testing::internal::CaptureStdout();
    za_anpr_ocr ocr("eu");
    EXPECT_TRUE(ocr_lines(testing::internal::GetCapturedStdout()).empty()) << quiet;
  }
  // Padding spaces around the number are accepted, and 2 turns the lines on.
  testkit::ScopedEnv env("ZANTREL_VERBOSE", std::string(" 2 "));
  testing::internal::CaptureStdout();
  za_anpr_ocr ocr("eu");
  const auto lines = ocr_lines(testing::internal::GetCapturedStdout());
  const std::vector<std::string> expected = {
      "Initializing Zantrel ANPR OCR",
      "Model: eu",
      "Downloading OCR models...",
      "Models downloaded in # seconds",
      "Initializing OCR inference engine...",
      "Loading encoder/decoder models...",
      "Models loaded in # seconds",
      "Engine initialized in # seconds",
      "Model ready for inference",
  };
  ASSERT_EQ(lines.size(), expected.size());
  // Timings printed with two decimals become "#", so the lines can be compared exactly.
  const std::regex seconds("[0-9]+\\.[0-9]{2}");
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(std::regex_replace(lines[i], seconds, "#"), expected[i]) << lines[i];

  testing::internal::CaptureStdout();
  EXPECT_EQ(failure_of([] { za_anpr_ocr none(std::nullopt); }).text(), "ValueError: Model access denied");
  const auto refused = ocr_lines(testing::internal::GetCapturedStdout());
  // The refusal happens after the model line is printed, and a missing model prints as "None".
  ASSERT_GE(refused.size(), 2u);
  EXPECT_EQ(refused[1], "Model: None");
}

}  // namespace
}  // namespace zantrel::plate_ocr
