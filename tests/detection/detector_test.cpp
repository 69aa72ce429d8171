/*
 * Exercises the plate detectors of generations 14 and 16. It first tests the pure helpers that
 * accept and parse model names, build file names, and pick input sizes, precision and session
 * settings. It then builds whole detectors through a local model service that serves synthetic
 * ONNX models with known output rows. Those tests check boxes in the caller's pixels, that
 * preprocessing is the shared prepare_input, which back-end class a request yields, the exact
 * error texts, verbose log lines and concurrent use of one detector. Private fields and the
 * preprocessing step are reached through ZANTREL_PRIVATE_MEMBER tags read by Inspect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/errors.h"
#include "inference/onnx_runtime.h"
#include "detection/backends/box_codec.h"
#include "detection/backends/onnx_backend.h"
#include "detection/v14/detector_v14.h"
#include "detection/v16/detector_v16.h"
#include "fake_tensorrt.h"
#include "fixtures/detector_models.h"
#include "fixtures/errors.h"
#include "fixtures/model_service.h"
#include "fixtures/onnx_builder.h"
#include "fixtures/private_members.h"
#include "fixtures/temp_home.h"

// The class family's own fields and steps, read as its tests check them.
ZANTREL_PRIVATE_MEMBER(InputHeight, detection::PlateDetector, int, input_height_);
ZANTREL_PRIVATE_MEMBER(InputWidth, detection::PlateDetector, int, input_width_);
ZANTREL_PRIVATE_MEMBER(Backend, detection::PlateDetector, std::string, backend_);
ZANTREL_PRIVATE_MEMBER(Precision, detection::PlateDetector, std::string, precision_);
ZANTREL_PRIVATE_MEMBER(ConfThres, detection::PlateDetector, float, conf_thres_);
ZANTREL_PRIVATE_MEMBER(SessionOf, detection::PlateDetector, std::unique_ptr<ort::Session>, session_);
ZANTREL_PRIVATE_MEMBER(Initialized, detection::PlateDetector, bool, initialized_);
// The step is a const member that returns a tensor by reference, so the tag carries the full
// function type.
ZANTREL_PRIVATE_MEMBER(Preprocess, detection::PlateDetector, const detection::Tensor&(const cv::Mat&) const,
                       _preprocess);

namespace zantrel::detection {

// Read access to the class family's fields and steps.
struct Inspect {
  // A model that is not a PlateDetector makes the reference dynamic_cast throw std::bad_cast.
  static const PlateDetector& d(const DetectorModel& m) { return dynamic_cast<const PlateDetector&>(m); }
  template <class Tag>
  static const auto& field(const DetectorModel& m) {
    // Applying the pointer-to-member to the const detector yields a const reference to the field.
    return d(m).*private_member(Tag{});
  }
  static int input_height(const DetectorModel& m) { return field<testkit::InputHeight>(m); }
  static int input_width(const DetectorModel& m) { return field<testkit::InputWidth>(m); }
  static std::string backend(const DetectorModel& m) { return field<testkit::Backend>(m); }
  static std::string precision(const DetectorModel& m) { return field<testkit::Precision>(m); }
  static float conf_thres(const DetectorModel& m) { return field<testkit::ConfThres>(m); }
  static std::vector<std::string> providers(const DetectorModel& m) {
    // Reads the providers of the live session, so the session must already exist.
    return field<testkit::SessionOf>(m)->providers;
  }
  static Tensor preprocess(const DetectorModel& m, const cv::Mat& image) {
    // Copies the tensor that the step returns by reference into a value the test owns.
    return (d(m).*private_member(testkit::Preprocess{}))(image);
  }
  static void mark_unloaded(DetectorModel& m) {
    // Flips only the flag, leaving session and model in place, to reach the not-initialized error.
    dynamic_cast<PlateDetector&>(m).*private_member(testkit::Initialized{}) = false;
  }
};

namespace {

using ::testing::HasSubstr;
using testkit::DetectorRow;
using testkit::failure_of;

// ---- Names, files and the generation table -------------------------------------

TEST(DetectorNames, AcceptedAndRefusedNames) {
  const auto& v14 = generation_v14();
  const auto& v16 = generation_v16();
  // Accepted names may carry the v14_ prefix or not, but must match the catalogue exactly.
  for (const char* name : {"pico_320p_fp32", "v14_pico_320p_fp32", "large_640p_fp16", "v14_micro_320p_fp16"})
    EXPECT_TRUE(is_accepted_model_name(v14, name)) << name;
  // Refused: changed case, trailing text, a doubled or wrong prefix, a bare prefix, an unknown
  // resolution, an empty name and a missing size part.
  for (const char* name : {"v14_", "PICO_320P_FP32", "pico_320p_fp32 ", "pico_480p_fp32", "v14_v14_pico_320p_fp32",
                           "", "v16_pico_320p_fp32", "pico_320p_fp32.dat", "320p_fp32"})
    EXPECT_FALSE(is_accepted_model_name(v14, name)) << name;
  EXPECT_EQ(v14.catalogue.size(), 20u);
  for (const char* name : {"320p_fp32", "640p_fp32", "v16_320p_fp32", "v16_640p_fp32"})
    EXPECT_TRUE(is_accepted_model_name(v16, name)) << name;
  // Generation 16 has no fp16 models and no size part.
  for (const char* name : {"v16_", "640p_fp16", "480p_fp32", "V16_640p_fp32", "v14_640p_fp32", "pico_320p_fp32"})
    EXPECT_FALSE(is_accepted_model_name(v16, name)) << name;

  // The v14_ prefix is stripped before the parts are split.
  const auto p14 = parse_model_string(v14, "v14_small_640p_fp16");
  EXPECT_EQ(p14.size, "small");
  EXPECT_EQ(p14.resolution, "640p");
  EXPECT_EQ(p14.precision, "fp16");
  const auto p16 = parse_model_string(v16, "v16_320p_fp32");
  // Generation 16 names carry no size, so the parsed size is empty.
  EXPECT_EQ(p16.size, "");
  EXPECT_EQ(p16.resolution, "320p");
  EXPECT_EQ(p16.precision, "fp32");
}

TEST(DetectorNames, ModelFileNamesInputSizesAndPrecision) {
  const auto& v14 = generation_v14();
  const auto& v16 = generation_v16();
  EXPECT_EQ(model_filename(v14, "pico", "320p", "cpu", "fp32"), "pico_320p_fp32");
  EXPECT_EQ(model_filename(v14, "small", "640p", "trt_onnx", "fp16"), "small_640p_fp16");
  // The trt back end inserts _trt into the name and turns fp32 into fp16 while keeping fp16 and
  // fp8; every other back end, trt_onnx included, gives size_resolution_precision.
  EXPECT_EQ(model_filename(v14, "pico", "320p", "trt", "fp16"), "pico_320p_trt_fp16");
  EXPECT_EQ(model_filename(v14, "pico", "320p", "trt", "fp8"), "pico_320p_trt_fp8");
  EXPECT_EQ(model_filename(v14, "pico", "320p", "trt", "fp32"), "pico_320p_trt_fp16");
  // Absent parts are written as None.
  EXPECT_EQ(model_filename(v14, std::nullopt, std::nullopt, "cpu", "fp32"), "None_None_fp32");
  EXPECT_EQ(model_filename(v16, std::nullopt, "320p", "trt", "fp16"), "320p_trt_fp16");
  EXPECT_EQ(model_filename(v16, std::nullopt, "320p", "cuda", "fp32"), "320p_fp32");

  struct SizeCase {
    OptText resolution;
    int v14, v16;
  };
  // Generation 14 keeps 480 as given while generation 16 turns it into 640; unknown and absent
  // resolutions give 640 for both.
  for (const auto& c : {SizeCase{"320p", 320, 320}, SizeCase{"480p", 480, 640}, SizeCase{"640p", 640, 640},
                        SizeCase{"1080p", 640, 640}, SizeCase{std::nullopt, 640, 640}}) {
    EXPECT_EQ(input_size_for(v14, c.resolution), c.v14);
    EXPECT_EQ(input_size_for(v16, c.resolution), c.v16);
  }

  struct PrecisionCase {
    std::string backend;
    OptText precision;
    std::string v14, v16;
  };
  // auto becomes fp16 on cuda and trt for generation 14, but only on trt for generation 16; an
  // explicit precision passes through and an absent one becomes None.
  for (const auto& c : {PrecisionCase{"cuda", "auto", "fp16", "fp32"}, PrecisionCase{"trt", "auto", "fp16", "fp16"},
                        PrecisionCase{"cpu", "auto", "fp32", "fp32"}, PrecisionCase{"dml", "auto", "fp32", "fp32"},
                        PrecisionCase{"cpu", "fp16", "fp16", "fp16"}, PrecisionCase{"cpu", std::nullopt, "None", "None"}}) {
    EXPECT_EQ(resolve_precision(v14, c.backend, c.precision), c.v14) << c.backend;
    EXPECT_EQ(resolve_precision(v16, c.backend, c.precision), c.v16) << c.backend;
  }
}

TEST(DetectorNames, SessionProvidersAndOptions) {
  const auto& v14 = generation_v14();
  const auto& v16 = generation_v16();
  using P = std::vector<std::string>;
  // Each accelerated provider list ends with the CPU provider as a fallback.
  EXPECT_EQ(onnx_session_config(v14, OnnxBackend::Cpu, "fp32").providers, (P{"CPUExecutionProvider"}));
  EXPECT_EQ(onnx_session_config(v14, OnnxBackend::Cuda, "fp32").providers,
            (P{"CUDAExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(onnx_session_config(v16, OnnxBackend::Dml, "fp32").providers,
            (P{"DmlExecutionProvider", "CPUExecutionProvider"}));
  for (auto b : {OnnxBackend::Cpu, OnnxBackend::Cuda, OnnxBackend::Dml}) {
    // Generation 14 fp16 sessions run with graph optimisation off; every other combination shown
    // keeps it fully on.
    EXPECT_EQ(onnx_session_config(v14, b, "fp16").optimization, ORT_DISABLE_ALL);
    EXPECT_EQ(onnx_session_config(v14, b, "fp32").optimization, ORT_ENABLE_ALL);
    EXPECT_EQ(onnx_session_config(v16, b, "fp16").optimization, ORT_ENABLE_ALL);
  }
}

// ---- Construction through the model service and detection ---------------------

// Uniform picture: every pixel (B, G, R) = (110, 150, 180).
constexpr float kB = 110, kG = 150, kR = 180;

// Row 0 depends on the channel means the detector feeds (R, G, B):
// cx = 0.5 mR, cy = 0.2 + 0.5 mG, w = 0.1 + 0.1 mB, h = 0.05, score 0.8.
// A wrong channel order, scale or normalisation moves its box.
std::vector<DetectorRow> scene_rows() {
  // constant(cx, cy, w, h, score) gives a fixed row; the diagonal weights add 0.5, 0.5 and 0.1
  // times the first, second and third fed channel means to cx, cy and w.
  DetectorRow input_row = DetectorRow::constant(0.0f, 0.2f, 0.1f, 0.05f, 0.8f);
  input_row.weight[0][0] = 0.5f;
  input_row.weight[1][1] = 0.5f;
  input_row.weight[2][2] = 0.1f;
  // Rows 1 and 2 span x 0.2..0.3 and 0.205..0.305 with equal heights, an IoU near 0.9, so the
  // lower-scored row 2 is suppressed; row 3 reaches x = 1.05 and is clamped.
  return {
      input_row,
      DetectorRow::constant(0.25f, 0.25f, 0.1f, 0.05f, 0.7f),    // 1: a plate
      DetectorRow::constant(0.255f, 0.25f, 0.1f, 0.05f, 0.6f),   // 2: overlaps 1, suppressed
      DetectorRow::constant(0.95f, 0.8f, 0.2f, 0.1f, 0.5f),      // 3: cut at the right edge
      DetectorRow::constant(0.7f, 0.2f, 0.1f, 0.1f, 0.2f),       // 4: passes only after the v14 raise
      DetectorRow::constant(0.1f, 0.9f, 0.05f, 0.05f, 0.1f),     // 5: below the threshold
      DetectorRow::constant(1.5f, 0.5f, 0.1f, 0.1f, 0.9f),       // 6: wholly right of the picture
      DetectorRow::constant(0.5f, 0.5f, 0.0f, 0.1f, 0.9f),       // 7: no width
  };
}

// Box centre, size and score in fractions of the picture, as the model emits them.
struct ExpectedBox {
  double cx, cy, w, h, score;
};

// Converts each expected box to clamped pixel corners and compares in order, so want must be
// listed in output (score) order; 0.002 px absorbs float rounding.
void expect_boxes(const std::vector<Detection>& got, const std::vector<ExpectedBox>& want, double W, double H) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const auto& e = want[i];
    EXPECT_NEAR(got[i].box[0], std::clamp((e.cx - e.w / 2) * W, 0.0, W), 0.002);
    EXPECT_NEAR(got[i].box[1], std::clamp((e.cy - e.h / 2) * H, 0.0, H), 0.002);
    EXPECT_NEAR(got[i].box[2], std::clamp((e.cx + e.w / 2) * W, 0.0, W), 0.002);
    EXPECT_NEAR(got[i].box[3], std::clamp((e.cy + e.h / 2) * H, 0.0, H), 0.002);
    EXPECT_NEAR(got[i].score, e.score, 1e-6);
  }
}

// Each test runs with a fresh temporary home, ZANTREL_VERBOSE and ZANTREL_ANPR_SKIP_UPDATE unset,
// and a model service that serves fixture models.
class DetectorService : public ::testing::Test {
 protected:
  testkit::TempHome home;
  testkit::ModelService service;
  testkit::ScopedEnv verbose{"ZANTREL_VERBOSE", std::nullopt};
  testkit::ScopedEnv skip_update{"ZANTREL_ANPR_SKIP_UPDATE", std::nullopt};

  void SetUp() override {
    // Every served model gives the same scene rows at its own input size; the fp16 name is served
    // the same bytes as the fp32 one.
    service.add(testkit::detector_v16_remote_name("640p_fp32"), testkit::detector_fixture_bytes(640, scene_rows()));
    service.add(testkit::detector_v16_remote_name("320p_fp32"), testkit::detector_fixture_bytes(320, scene_rows()));
    service.add(testkit::detector_v14_remote_name("pico_320p_fp32"), testkit::detector_fixture_bytes(320, scene_rows()));
    service.add(testkit::detector_v14_remote_name("pico_320p_fp16"), testkit::detector_fixture_bytes(320, scene_rows()));
  }
};

TEST_F(DetectorService, BothGenerationsFindTheFixtureBoxesInPixelsOfTheCaller) {
  // 720 rows by 1280 columns: the boxes are expected in these pixels, not in the 640 model input.
  const cv::Mat image(720, 1280, CV_8UC3, cv::Scalar(kB, kG, kR));
  const double W = 1280, H = 720;

  auto v16 = za_anpr_detector_v16("640p_fp32");
  // The type name carries the back end that was actually built.
  EXPECT_EQ(v16->type_name(), "za_anpr_detector_v16_cpu");
  EXPECT_EQ(Inspect::input_width(*v16), 640);
  EXPECT_EQ(Inspect::providers(*v16), (std::vector<std::string>{"CPUExecutionProvider"}));
  {
    // Scaled to 0..1 in R, G, B order.
    const double mr = kR / 255.0, mg = kG / 255.0, mb = kB / 255.0;
    // Threshold and suppression leave rows 0, 1 and 3 in score order; row 0's cx is 0.5 * 180 /
    // 255, about 0.353.
    expect_boxes(v16->detector(image),
                 {{0.5 * mr, 0.2 + 0.5 * mg, 0.1 + 0.1 * mb, 0.05, 0.8f},
                  {0.25, 0.25, 0.1, 0.05, 0.7f},
                  {0.95, 0.8, 0.2, 0.1, 0.5f}},
                 W, H);
  }

  auto v14 = za_anpr_detector_v14("pico_320p_fp32");
  EXPECT_EQ(v14->type_name(), "za_anpr_detector_v14_cpu");
  EXPECT_EQ(Inspect::input_width(*v14), 320);
  {
    // Standardised per channel; scores raised by 0.1.
    const double mr = (kR / 255.0 - 0.485) / 0.229, mg = (kG / 255.0 - 0.456) / 0.224,
                 mb = (kB / 255.0 - 0.406) / 0.225;
    // The raise is added in double and the sum is rounded to float before widening.
    auto raised = [](float s) { return static_cast<double>(static_cast<float>(double(s) + 0.1)); };
    // The raise lets row 4 through, while row 5 (0.1 + 0.1) still falls short.
    expect_boxes(v14->detector(image),
                 {{0.5 * mr, 0.2 + 0.5 * mg, 0.1 + 0.1 * mb, 0.05, raised(0.8f)},
                  {0.25, 0.25, 0.1, 0.05, raised(0.7f)},
                  {0.95, 0.8, 0.2, 0.1, raised(0.5f)},
                  {0.7, 0.2, 0.1, 0.1, raised(0.2f)}},
                 W, H);
  }

  // The prefixed names build the same detectors; an empty picture gives no boxes.
  auto prefixed = za_anpr_detector_v14("v14_pico_320p_fp32", "auto", 0.3, 0.45);
  // The double 0.3 is stored as a float.
  EXPECT_EQ(Inspect::conf_thres(*prefixed), 0.3f);
  // An empty picture returns no boxes rather than throwing.
  EXPECT_TRUE(prefixed->detector(cv::Mat()).empty());
  // The same three rows come out at the 320 input size.
  EXPECT_EQ(za_anpr_detector_v16("v16_320p_fp32")->detector(image).size(), 3u);
}

TEST_F(DetectorService, PreprocessingOfTheDetectorsIsTheSharedPreparation) {
  const cv::Mat image(97, 211, CV_8UC3, cv::Scalar(3, 200, 90));
  auto v14 = za_anpr_detector_v14("pico_320p_fp32");
  auto v16 = za_anpr_detector_v16("320p_fp32");
  // Both generations feed exactly what prepare_input gives at their input size with their
  // generation flag.
  EXPECT_EQ(Inspect::preprocess(*v14, image).data, prepare_input(image, 320, true).data);
  EXPECT_EQ(Inspect::preprocess(*v16, image).data, prepare_input(image, 320, false).data);
}

// Direct construction takes size and resolution separately, not a model name.
TEST_F(DetectorService, DirectConstructionAndBackEndNames) {
  // "auto" precision on the CPU back end is fp32; an fp16 name keeps fp16.
  za_anpr_detector_v14_cpu auto_cpu("pico", "320p");
  EXPECT_EQ(Inspect::backend(auto_cpu), "cpu");
  EXPECT_EQ(Inspect::precision(auto_cpu), "fp32");
  auto fp16 = za_anpr_detector_v14("pico_320p_fp16", "cpu");
  EXPECT_EQ(Inspect::precision(*fp16), "fp16");
  // Requests this machine cannot meet run on the CPU class.
  for (const char* request : {"cuda", "dml", "trt", "gpu", "AUTO"})
    EXPECT_EQ(za_anpr_detector_v16("640p_fp32", request)->type_name(), "za_anpr_detector_v16_cpu") << request;
  // The other back-end classes try their own provider, then the CPU one.
  za_anpr_detector_v16_cuda cuda("640p", "cuda", "fp32");
  // The CUDA class is still built here, and its session keeps the CPU provider last.
  EXPECT_EQ(cuda.type_name(), "za_anpr_detector_v16_cuda");
  EXPECT_EQ(Inspect::providers(cuda).back(), "CPUExecutionProvider");
}

TEST_F(DetectorService, ErrorTextsAndKinds) {
  // Names outside the catalogue: nothing is fetched.
  for (const char* name : {"PICO_320P_FP32", "v14_", "pico_480p_fp32", "v14_v14_pico_320p_fp32", "pico_320p_fp32 "})
    EXPECT_EQ(failure_of([&] { za_anpr_detector_v14(name); }).text(), "ValueError: Invalid model: " + std::string(name));
  // Generation 16 has no fp16 model, so this is refused as a name too.
  EXPECT_EQ(failure_of([&] { za_anpr_detector_v16("640p_fp16"); }).message, "Invalid model: 640p_fp16");
  // Names are checked before any download, so the service saw no request.
  EXPECT_TRUE(service.stub().requests().empty());

  // A model file of zero bytes, one that is not a model, one the service lacks.
  service.add(testkit::detector_v14_remote_name("micro_320p_fp32"), "");
  service.add(testkit::detector_v14_remote_name("small_320p_fp32"), "not an onnx model");
  // An empty file and non-ONNX bytes both give the bare load failure with no detail.
  for (const char* name : {"micro_320p_fp32", "small_320p_fp32"})
    EXPECT_EQ(failure_of([&] { za_anpr_detector_v14(name); }).text(), "RuntimeError: Model load failed (dv14)") << name;
  // The one not fetched says which file, from where and why.
  const std::string missing = testkit::detector_v14_remote_name("large_640p_fp32");
  // A fetch failure adds the remote name, the status and the full URL after the bare message.
  EXPECT_EQ(failure_of([&] { za_anpr_detector_v14("large_640p_fp32"); }).text(),
            "RuntimeError: Model load failed (dv14): Model file " + missing +
                " could not be fetched: 404 Client Error for url: " + service.base_url() + missing);
  // 480p_fp32: no such model.
  EXPECT_EQ(failure_of([&] { za_anpr_detector_v16_cpu("480p"); }).message, "Model load failed (dv16)");

  // TensorRT: not in this build, and no catalogue names an engine file.
  EXPECT_EQ(failure_of([&] { za_anpr_detector_v14_trt("pico", "320p", "trt", "fp16"); }).message,
            "Model load failed (dv14)");
  {
    // Even with a fake TensorRT present, the generation 16 trt class fails the same way.
    testing::ScopedFakeTrt fake;
    EXPECT_EQ(failure_of([&] { za_anpr_detector_v16_trt("320p", "trt", "fp32"); }).message, "Model load failed (dv16)");
    EXPECT_TRUE(fake.fake->log.empty()) << "the engine file was refused before TensorRT was reached";
  }

  auto det = za_anpr_detector_v16("640p_fp32");
  // Both calls throw, the empty one too: the loaded check comes before the empty-picture shortcut
  // seen earlier.
  Inspect::mark_unloaded(*det);
  EXPECT_EQ(failure_of([&] { det->detector(cv::Mat(10, 10, CV_8UC3)); }).text(),
            "RuntimeError: Detector not initialized");
  EXPECT_EQ(failure_of([&] { det->detector(cv::Mat()); }).message, "Detector not initialized");
}

TEST_F(DetectorService, OnlyTheFirstOutputIsUsed) {
  // Fifty rows of five values, all zero but the first, so only one box can pass.
  std::vector<float> rows(250, 0.0f);
  const float first[5] = {0.5f, 0.5f, 0.2f, 0.2f, 0.9f};
  std::copy(first, first + 5, rows.begin());
  // The model has two outputs, the wanted rows first and then an echo of the input, and only the
  // first may be decoded.
  testkit::ModelBuilder b("two_outputs");
  b.input("images", testkit::ElemType::Float, {1, 3, 640, 640})
      .output("boxes", testkit::ElemType::Float, {1, 50, 5})
      .output("echo", testkit::ElemType::Float, {1, 3, 640, 640})
      .constant_float("rows", {1, 50, 5}, rows)
      .node("Identity", {"rows"}, {"boxes"})
      .node("Identity", {"images"}, {"echo"});
  service.add(testkit::detector_v16_remote_name("640p_fp32"), b.bytes());
  auto det = za_anpr_detector_v16("640p_fp32");
  const auto out = det->detector(cv::Mat(100, 200, CV_8UC3, cv::Scalar(1, 2, 3)));
  ASSERT_EQ(out.size(), 1u);
  // On a 200 x 100 picture: x1 = (0.5 - 0.1) * 200 = 80 and y1 = (0.5 - 0.1) * 100 = 40.
  EXPECT_EQ(out[0].box, (std::array<double, 4>{80.0, 40.0, 120.0, 60.0}));
}

// Keeps lines containing [DETECTOR, which matches both the [DETECTOR] and [DETECTOR-V16] prefixes.
std::vector<std::string> detector_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find("[DETECTOR") != std::string::npos) lines.push_back(line);
  return lines;
}

TEST_F(DetectorService, VerboseLines) {
  // Unset, zero, negative, non-numeric and empty levels all keep the detector silent.
  for (const std::optional<std::string>& level :
       {std::optional<std::string>(), std::optional<std::string>("0"), std::optional<std::string>("-1"),
        std::optional<std::string>("abc"), std::optional<std::string>("")}) {
    testkit::ScopedEnv v("ZANTREL_VERBOSE", level);
    ::testing::internal::CaptureStdout();
    za_anpr_detector_v14("pico_320p_fp32");
    EXPECT_TRUE(detector_lines(::testing::internal::GetCapturedStdout()).empty()) << level.value_or("<unset>");
  }

  testkit::ScopedEnv v("ZANTREL_VERBOSE", std::string("1"));
  ::testing::internal::CaptureStdout();
  za_anpr_detector_v14("v14_pico_320p_fp32", "auto", 0.25, 0.5);
  const auto lines = detector_lines(::testing::internal::GetCapturedStdout());
  // ANSI green before each line and a reset after it.
  const std::string g = "\x1b[92m[DETECTOR] ", r = "\x1b[0m";
  const std::vector<std::string> fixed{
      g + "Initializing Zantrel ANPR Detector v14" + r, g + "Model: v14_pico_320p_fp32" + r,
      g + "Backend: CPU" + r, g + "Precision: fp32" + r, g + "Confidence threshold: 0.25" + r,
      g + "IoU threshold: 0.5" + r, g + "Downloading model: pico_320p_fp32" + r};
  // Seven fixed lines, then the download time, the CPU backend line, its time and the ready line.
  ASSERT_EQ(lines.size(), 11u);
  for (size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(lines[i], fixed[i]);
  // The times vary, so only their form is fixed: whole seconds, a dot and two decimals.
  const std::regex seconds(R"(\x1b\[92m\[DETECTOR\] (Model downloaded|Backend initialized) in \d+\.\d\d seconds\x1b\[0m)");
  EXPECT_TRUE(std::regex_match(lines[7], seconds)) << lines[7];
  EXPECT_EQ(lines[8], g + "Initializing CPU backend..." + r);
  EXPECT_TRUE(std::regex_match(lines[9], seconds)) << lines[9];
  EXPECT_EQ(lines[10], g + "Model ready for inference" + r);

  ::testing::internal::CaptureStdout();
  // Generation 16 tags its lines [DETECTOR-V16]; the thresholds are its fifth and sixth lines.
  za_anpr_detector_v16("640p_fp32", "cpu", 0.3, 0.45);
  const auto v16_lines = detector_lines(::testing::internal::GetCapturedStdout());
  ASSERT_GE(v16_lines.size(), 6u);
  EXPECT_EQ(v16_lines[0], "\x1b[92m[DETECTOR-V16] Initializing Zantrel ANPR Detector v16\x1b[0m");
  EXPECT_EQ(v16_lines[4], "\x1b[92m[DETECTOR-V16] Confidence threshold: 0.3\x1b[0m");
  EXPECT_EQ(v16_lines[5], "\x1b[92m[DETECTOR-V16] IoU threshold: 0.45\x1b[0m");
}

TEST_F(DetectorService, ConcurrentCallsOnOneDetectorMatchSerialCalls) {
  // A serial pass gives the reference results, then six threads share the one detector.
  auto det = za_anpr_detector_v16("320p_fp32");
  std::vector<cv::Mat> images;
  for (int i = 0; i < 6; ++i)
    images.emplace_back(360 + 40 * i, 640 + 32 * i, CV_8UC3, cv::Scalar(20 * i, 255 - 30 * i, 40 + 25 * i));
  std::vector<std::vector<Detection>> serial;
  for (const auto& img : images) serial.push_back(det->detector(img));

  constexpr int kThreads = 6, kRounds = 5;
  // One result vector per thread, so the threads never push into a shared container.
  std::vector<std::vector<std::vector<Detection>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t starts at image t and wraps around, so the threads work on different images at
    // once.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r)
        for (size_t i = 0; i < images.size(); ++i) results[t].push_back(det->detector(images[(i + t) % images.size()]));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), kRounds * images.size());
    for (size_t k = 0; k < results[t].size(); ++k) {
      // Undoes the offset: for t = 2 and k = 7, the image is (7 % 6 + 2) % 6 = 3.
      const auto& want = serial[(k % images.size() + t) % images.size()];
      ASSERT_EQ(results[t][k].size(), want.size());
      for (size_t j = 0; j < want.size(); ++j) {
        // Equality is exact: concurrent runs must give the same bits as serial ones.
        EXPECT_EQ(results[t][k][j].box, want[j].box);
        EXPECT_EQ(results[t][k][j].score, want[j].score);
      }
    }
  }
}

}  // namespace
}  // namespace zantrel::detection
