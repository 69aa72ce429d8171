/*
 * Tests za_anpr_r, the encoder-decoder plate reader, built from a config YAML, a preprocessor YAML
 * and encoder and decoder model bytes. ScriptedOcrModels supplies these. Its decoder returns
 * scripted weights chosen by decoder-input length, the last id and the picture's brightness. That
 * makes greedy decoding, beam search, the beam_step and best_row helpers, construction failures
 * and verbose output checkable with exact numbers.
 */
#include "recognition/encoder_decoder/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "fixtures/encoder_decoder_models.h"
#include "fixtures/errors.h"
#include "fixtures/temp_home.h"

namespace zantrel::plate_ocr {
namespace {

using imaging::Mode;
using imaging::Picture;
using testkit::ElemType;
using testkit::Failure;
using testkit::failure_of;
using testkit::ScriptedOcrModels;

constexpr int64_t kBos = ScriptedOcrModels::kBos;
constexpr int64_t kEos = ScriptedOcrModels::kEos;

// Fills every byte up to stride times height, padding included, so the whole 40 x 20 picture holds
// one value.
Picture filled(uint8_t value, Mode mode = Mode::RGB) {
  Picture p(40, 20, mode);
  std::fill(p.data(), p.data() + p.stride() * p.height(), value);
  return p;
}
// Built once on first use and shared by every test that reads it.
const Picture& bright() {
  static const Picture p = filled(255);
  return p;
}
const Picture& dark() {
  static const Picture p = filled(0);
  return p;
}

// Vocabulary "A", "B", "C", "1", "2": ids 4 to 8, nine ids in all.
ScriptedOcrModels models(int steps) { return ScriptedOcrModels({"A", "B", "C", "1", "2"}, steps); }

// max_seq_length and num_beams are written into the config YAML. logits picks the element type of
// the decoder's output, and verbose is passed to the constructor.
std::unique_ptr<za_anpr_r> engine(const ScriptedOcrModels& m, int64_t max_seq_length, int64_t num_beams = 1,
                                  ElemType logits = ElemType::Float, int verbose = 0) {
  return std::make_unique<za_anpr_r>(Source::bytes(m.config_yaml(max_seq_length, num_beams)),
                                     Source::bytes(ScriptedOcrModels::preprocessor_yaml()),
                                     Source::bytes(m.encoder_bytes()), Source::bytes(m.decoder_bytes(logits)),
                                     verbose);
}

// "AB" for bright pictures: A with 0.8, then B with 0.5, then the end id with 1.
// "C" for dark ones: C with 1, then the end id with 1.
ScriptedOcrModels ab_models(int steps) {
  ScriptedOcrModels m = models(steps);
  const int64_t A = m.id("A"), B = m.id("B"), C = m.id("C"), one = m.id("1");
  // The scripted weights fit being divided by their sum. At step 1, A gets 1 / (1 + 0.25) = 0.8.
  // At step 2, B gets 1 / (1 + 0.5 + 0.5) = 0.5. The last call's false limits the step-1 script to
  // dark pictures.
  m.on(1, kBos, {{A, 1.0f}, {B, 0.25f}})
      .on(2, A, {{B, 1.0f}, {C, 0.5f}, {one, 0.5f}})
      .on(1, kBos, {{C, 1.0f}}, /*bright=*/false);
  return m;
}

void expect_reading(const PlateReading& r, const std::string& text, int confidence) {
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(r.confidence, confidence);
}

// ---------------------------------------------------------------- greedy decoding

TEST(GreedyDecoding, ReadsTheScriptedPathOfThePicture) {
  const auto e = engine(ab_models(4), 8);
  // The confidence is the product of the chosen ids' probabilities, end id included, as a percent.
  expect_reading(e->predict(bright()), "AB", 40);  // 0.8 x 0.5 x 1
  expect_reading(e->predict(dark()), "C", 100);
  expect_reading(e->infer_image_to_text(bright()), "AB", 40);
}

TEST(GreedyDecoding, StopsAfterMaxSeqLengthSteps) {
  ScriptedOcrModels m = models(3);  // the table covers decoder inputs of 1 to 3 ids
  m.at(1, {{m.id("A"), 1.0f}}).at(2, {{m.id("B"), 1.0f}}).at(3, {{m.id("C"), 1.0f}});
  // With at(), only the step count decides the weights. So max_seq_length 3 reads ABC, and 0 or -1
  // reads nothing with confidence 100, the empty product.
  expect_reading(engine(m, 3)->predict(bright()), "ABC", 100);
  expect_reading(engine(m, 2)->predict(bright()), "AB", 100);
  expect_reading(engine(m, 0)->predict(bright()), "", 100);
  expect_reading(engine(m, -1)->predict(bright()), "", 100);
  // A fourth step would feed the decoder four ids, beyond its table.
  EXPECT_EQ(failure_of([&] { engine(m, 4)->predict(bright()); }).message, "PROCESSING_FAILED");
}

TEST(GreedyDecoding, EndIdAtTheFirstStep) {
  ScriptedOcrModels m = models(2);
  // The end id's own probability, 1 / 1.25 = 0.8, counts even though no text is read.
  m.on(1, kBos, {{kEos, 1.0f}, {m.id("A"), 0.25f}});
  expect_reading(engine(m, 8)->predict(bright()), "", 80);
}

TEST(GreedyDecoding, TiesTakeTheLowerIdAndPercentIsTruncated) {
  ScriptedOcrModels m = models(8);
  const int64_t A = m.id("A"), B = m.id("B");
  m.on(1, kBos, {{B, 1.0f}, {A, 1.0f}});
  // The equal weights give each id 0.5, and the lower id, A, wins.
  expect_reading(engine(m, 8)->predict(bright()), "A", 50);

  ScriptedOcrModels near_one = models(2);
  near_one.on(1, kBos, {{A, 1.0f}, {B, 1.0f / 1024}});  // 0.99902...
  // 1 / (1 + 1/1024) = 0.99902 truncates to 99, not 100.
  expect_reading(engine(near_one, 1)->predict(bright()), "A", 99);

  ScriptedOcrModels halves = models(7);
  for (int step = 1; step <= 7; ++step) halves.at(step, {{A, 1.0f}, {B, 1.0f}});
  // Seven halves multiply to 0.0078, which truncates to 0.
  expect_reading(engine(halves, 7)->predict(bright()), "AAAAAAA", 0);  // 0.5^7 < 0.01
}

TEST(GreedyDecoding, Failures) {
  const ScriptedOcrModels m = ab_models(4);
  auto e = engine(m, 8);
  Failure f = failure_of([&] { e->predict(Picture()); });
  EXPECT_EQ(f.kind, "Exception");
  // predict fails with an Exception named INVALID_INPUT_IMAGE, while infer_image_to_text fails
  // with a ValueError reading Invalid input.
  EXPECT_EQ(f.message, "INVALID_INPUT_IMAGE");
  f = failure_of([&] { e->infer_image_to_text(Picture()); });
  EXPECT_EQ(f.kind, "ValueError");
  EXPECT_EQ(f.message, "Invalid input");

  // A grey picture prepares to two axes, which the encoder cannot take.
  f = failure_of([&] { e->predict(filled(255, Mode::L)); });
  EXPECT_EQ(f.kind, "Exception");
  EXPECT_EQ(f.message, "PROCESSING_FAILED");
  // Image preparation failures: RGBA cannot be normalised with three means.
  EXPECT_EQ(failure_of([&] { e->predict(filled(255, Mode::RGBA)); }).message, "PROCESSING_FAILED");
  // Double-precision logits.
  EXPECT_EQ(failure_of([&] { engine(m, 8, 1, ElemType::Double)->predict(bright()); }).message, "PROCESSING_FAILED");
}

// The config, sessions and tokenizer are read at every call. Changing them after construction
// changes the next reading or makes it fail.
TEST(GreedyDecoding, ReadsTheFieldsAtEveryCall) {
  auto e = engine(ab_models(4), 8);
  e->cfg->set_attr("max_seq_length", 1);
  expect_reading(e->predict(bright()), "A", 80);
  e->cfg->set_attr("max_seq_length", "3");
  // A text value for max_seq_length is not accepted as a number.
  EXPECT_EQ(failure_of([&] { e->predict(bright()); }).message, "PROCESSING_FAILED");
  e->cfg->del_attr("max_seq_length");
  EXPECT_EQ(failure_of([&] { e->predict(bright()); }).message, "PROCESSING_FAILED");
  e->cfg.reset();
  EXPECT_EQ(failure_of([&] { e->predict(bright()); }).message, "PROCESSING_FAILED");

  auto e2 = engine(ab_models(4), 8);
  e2->decoder_session = e2->encoder_session;
  EXPECT_EQ(failure_of([&] { e2->predict(bright()); }).message, "PROCESSING_FAILED");
  auto e3 = engine(ab_models(4), 8);
  e3->custom_tokenizer.reset();
  EXPECT_EQ(failure_of([&] { e3->predict(bright()); }).message, "PROCESSING_FAILED");
  e3->custom_tokenizer = std::make_shared<CustomTokenizer>(std::vector<std::string>{"x", "y"}, 8);
  // The new tokenizer's ids 4 and 5 are x and y, so the same scripted path reads xy with the same
  // 40.
  expect_reading(e3->predict(bright()), "xy", 40);  // ids 4 and 5 in the new vocabulary
}

// ---------------------------------------------------------------- beam search

TEST(BeamSearch, WidthOneFollowsTheGreedyPathAndKeepsItsConfidence) {
  const ScriptedOcrModels m = ab_models(6);
  // With max_seq_length 4, a width-one beam reproduces the greedy text and confidence.
  expect_reading(engine(m, 4, 1)->predict_beam(bright()), "AB", 40);
  // Rows go on after the end id; the text and confidence stop at it.
  expect_reading(engine(m, 6, 1)->predict_beam(bright()), "AB", 40);
  expect_reading(engine(m, 6, 1)->predict_beam(dark()), "C", 100);
}

TEST(BeamSearch, RowsThatStartAlikeStayCopies) {
  const ScriptedOcrModels m = ab_models(6);
  expect_reading(engine(m, 6, 2)->predict_beam(bright()), "AB", 40);
  // Nine ids in all, so a width of 9 is the largest allowed; the equal rows still settle on AB.
  expect_reading(engine(m, 6, 9)->predict_beam(bright()), "AB", 40);  // width = vocabulary size
}

TEST(BeamSearch, LimitsAndFailures) {
  const ScriptedOcrModels m = ab_models(6);
  // max_seq_length 1 allows no step, so only the begin id remains: empty text with confidence 100.
  expect_reading(engine(m, 1, 3)->predict_beam(bright()), "", 100);  // no step: the begin id alone
  EXPECT_EQ(failure_of([&] { engine(m, 0, 2)->predict_beam(bright()); }).message, "PROCESSING_FAILED");
  // Widths of zero, negative, or above the nine ids fail processing.
  for (int64_t width : {0, -1, 10}) {
    const Failure f = failure_of([&] { engine(m, 4, width)->predict_beam(bright()); });
    EXPECT_EQ(f.kind, "Exception") << width;
    EXPECT_EQ(f.message, "PROCESSING_FAILED") << width;
  }
  auto e = engine(m, 4, 2);
  EXPECT_EQ(failure_of([&] { e->predict_beam(Picture()); }).message, "INVALID_INPUT_IMAGE");
  e->cfg->set_attr("num_beams", 1.7);  // cut to 1
  expect_reading(e->predict_beam(bright()), "AB", 40);
  e->cfg->del_attr("num_beams");
  EXPECT_EQ(failure_of([&] { e->predict_beam(bright()); }).message, "PROCESSING_FAILED");
  EXPECT_EQ(failure_of([&] { engine(m, 4, 1, ElemType::Double)->predict_beam(bright()); }).message,
            "PROCESSING_FAILED");
}

// Fields in order: the ids so far, the score (a running sum of probabilities), the product of
// probabilities up to the end id, and whether the end id has been reached.
detail::BeamRow row(std::vector<int64_t> ids, float score, float product = 1.0f, bool ended = false) {
  return detail::BeamRow{std::move(ids), score, product, ended};
}

TEST(BeamStep, KeepsTheBestCandidatesAscendingWithTheirParents) {
  // Row 0 (score 0.1) offers 0.1 + 0.2 and 0.1 + 0.8; row 1 (score 0.2)
  // offers 0.2 + 0.3 and 0.2 + 0.5. Kept: 0.2 + 0.5 (new row 0) and 0.1 + 0.8
  // (new row 1), each continuing its parent as it was before the step.
  const std::vector<detail::BeamRow> rows{row({1, 4}, 0.1f, 0.5f), row({1, 5}, 0.2f, 0.25f)};
  const std::vector<std::vector<float>> probs{{0.0f, 0.2f, 0.8f}, {0.3f, 0.5f, 0.2f}};
  const auto next = detail::beam_step(rows, probs, kEos);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].ids, (std::vector<int64_t>{1, 5, 1}));
  // Scores add probabilities rather than multiply them, and the kept rows come back in ascending
  // score.
  EXPECT_EQ(next[0].score, 0.2f + 0.5f);
  EXPECT_EQ(next[0].product, 0.25f * 0.5f);
  EXPECT_EQ(next[1].ids, (std::vector<int64_t>{1, 4, 2}));
  EXPECT_EQ(next[1].score, 0.1f + 0.8f);
  EXPECT_TRUE(next[1].ended);  // id 2 is the end id
  EXPECT_EQ(next[1].product, 0.5f * 0.8f);
  // best_row returns the index of the highest score, here 0.9 in row 1.
  EXPECT_EQ(detail::best_row(next), 1u);

  // After the end id the product stays; the score goes on growing.
  const auto after = detail::beam_step({next[1], next[1]}, {{0.9f, 0.1f, 0.0f}, {0.9f, 0.1f, 0.0f}}, kEos);
  EXPECT_EQ(after[1].ids, (std::vector<int64_t>{1, 4, 2, 0}));
  EXPECT_EQ(after[1].product, 0.5f * 0.8f);
  EXPECT_EQ(after[1].score, 0.1f + 0.8f + 0.9f);
}

TEST(BeamStep, IdenticalRowsGiveCopiesOfTheBestExtension) {
  const std::vector<detail::BeamRow> rows(3, row({1}, 0.0f));
  const std::vector<std::vector<float>> probs(3, {0.1f, 0.6f, 0.3f});
  const auto next = detail::beam_step(rows, probs, kEos);
  for (const auto& r : next) {
    EXPECT_EQ(r.ids, (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(r.score, 0.6f);
  }
  EXPECT_EQ(detail::best_row(next), 0u);  // equal scores: the lowest row
  // Four rows over a three-id vocabulary ask for more candidates than exist and throw.
  EXPECT_THROW(detail::beam_step(std::vector<detail::BeamRow>(4, row({1}, 0.0f)),
                                 std::vector<std::vector<float>>(4, {0.5f, 0.5f, 0.0f}), kEos),
               Error);  // width above the vocabulary
}

// ---------------------------------------------------------------- construction

TEST(EngineConstruction, ConfigurationFailuresPassUnchanged) {
  // Builds an engine inside failure_of, so a throw is caught and recorded as its kind and message.
  const ScriptedOcrModels m = ab_models(4);
  auto build = [&](const std::string& cfg, const std::string& pre) {
    return failure_of([&] {
      za_anpr_r e(Source::bytes(cfg), Source::bytes(pre), Source::bytes(m.encoder_bytes()),
                  Source::bytes(m.decoder_bytes()));
    });
  };
  const std::string pre = ScriptedOcrModels::preprocessor_yaml();
  Failure f = build("vocab: [A, B]\nmax_seq_length: 8\n", pre);
  EXPECT_EQ(f.kind, "KeyError");
  // The vocabulary key is read as VoCab exactly; a lowercase key counts as missing.
  EXPECT_EQ(f.message, "'VoCab'");
  f = build("VoCab: [A, B]\n", pre);
  EXPECT_EQ(f.kind, "KeyError");
  EXPECT_EQ(f.message, "'max_seq_length'");
  EXPECT_EQ(build("", pre).kind, "TypeError");  // an empty document is no mapping
  // A preprocessor without crop_size fails with this message.
  EXPECT_EQ(build("VoCab: [A]\nmax_seq_length: 8\n", "size: {height: 16, width: 32}\n").message,
            "Missing required key 'crop_size' in configuration");
  EXPECT_EQ(build("VoCab: [A\n", pre).kind, "ValueError");  // malformed YAML
  // Digits in the vocabulary read as numbers and are used as their text.
  za_anpr_r e(Source::bytes("VoCab: [0, 1, A]\nmax_seq_length: 4\n"), Source::bytes(pre),
              Source::bytes(m.encoder_bytes()), Source::bytes(m.decoder_bytes()));
  EXPECT_EQ(e.custom_tokenizer->token(4), "0");
  EXPECT_EQ(e.custom_tokenizer->token(6), "A");
}

TEST(EngineConstruction, DamagedModelsFailTheLoad) {
  const ScriptedOcrModels m = ab_models(4);
  // Broken, non-model or empty encoder or decoder bytes all fail the load with MODEL_LOAD_FAILED.
  // So does load_model on a missing path.
  const std::string cfg = m.config_yaml(8, 1), pre = ScriptedOcrModels::preprocessor_yaml();
  for (const auto& [encoder, decoder] : std::vector<std::pair<std::string, std::string>>{
           {"not a model", m.decoder_bytes()}, {m.encoder_bytes(), "not a model"}, {"", m.decoder_bytes()}}) {
    const Failure f = failure_of([&] {
      za_anpr_r e(Source::bytes(cfg), Source::bytes(pre), Source::bytes(encoder), Source::bytes(decoder));
    });
    EXPECT_EQ(f.kind, "Exception");
    EXPECT_EQ(f.message, "MODEL_LOAD_FAILED");
  }
  const auto e = engine(m, 8);
  EXPECT_EQ(failure_of([&] { e->load_model(Source::path("/nonexistent/encoder.onnx"), Source::bytes("")); }).message,
            "MODEL_LOAD_FAILED");
}

TEST(EngineConstruction, FilesByPathReadLikeBytes) {
  const ScriptedOcrModels m = ab_models(4);
  testkit::TempDir dir;
  testkit::write_file(dir / "configure.yaml", m.config_yaml(8, 2));
  testkit::write_file(dir / "preprocessor.yaml", ScriptedOcrModels::preprocessor_yaml());
  testkit::write_file(dir / "encoder.onnx", m.encoder_bytes());
  testkit::write_file(dir / "decoder.onnx", m.decoder_bytes());
  // Files given by path load the same as bytes: the config's num_beams, the preprocessor's width
  // and the scripted reading all match.
  za_anpr_r e(Source::path(dir / "configure.yaml"), Source::path(dir / "preprocessor.yaml"),
              Source::path(dir / "encoder.onnx"), Source::path(dir / "decoder.onnx"));
  EXPECT_EQ(e.cfg->attr("num_beams"), 2);
  EXPECT_EQ(e.feature_extractor2->cfg()["size"]["width"], 32);
  expect_reading(e.predict(bright()), "AB", 40);

  EXPECT_EQ(e.ut_load_yaml(Source::bytes("a: 1")).attr("a"), 1);
  // A missing YAML path is a RuntimeError.
  EXPECT_EQ(failure_of([&] { e.ut_load_yaml(Source::path(dir / "missing.yaml")); }).kind, "RuntimeError");
}

TEST(EngineConstruction, VerboseLoadPrintsTwoLines) {
  const ScriptedOcrModels m = ab_models(4);
  // Levels 0 and -1 print nothing while loading.
  for (int level : {0, -1}) {
    testing::internal::CaptureStdout();
    engine(m, 8, 1, ElemType::Float, level);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << level;
  }
  testing::internal::CaptureStdout();
  engine(m, 8, 1, ElemType::Float, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  // Level 1 prints two red, OCR-tagged lines, the second giving the load time with two decimals.
  EXPECT_TRUE(std::regex_match(out, std::regex("\033\\[91m\\[OCR\\] Loading encoder/decoder models\\.\\.\\.\033\\[0m\n"
                                               "\033\\[91m\\[OCR\\] Models loaded in [0-9]+\\.[0-9]{2} seconds\033\\[0m\n")))
      << out;
}

TEST(PrintOcr, OneRedTaggedLine) {
  testing::internal::CaptureStdout();
  // print_ocr wraps the message in a red colour code and the [OCR] tag, then ends the line.
  detail::print_ocr("Model ready for inference");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\033[91m[OCR] Model ready for inference\033[0m\n");
}

}  // namespace
}  // namespace zantrel::plate_ocr
