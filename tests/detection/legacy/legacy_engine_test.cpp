// The legacy engine za_anpr_d on real ONNX Runtime sessions of fixture models.
#include "detection/legacy/legacy_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "fixtures/detector_models.h"
#include "fixtures/errors.h"
#include "fixtures/legacy_detector_models.h"
#include "fixtures/private_members.h"
#include "fixtures/temp_home.h"

// The engine's own fields and steps, read as its tests check them.
ZANTREL_PRIVATE_MEMBER(InputHeight, za_anpr_d, int32_t, input_height_);
// Each declaration gives the tests a pointer to one private member of za_anpr_d, so the Inspect
// helpers below can read it.
ZANTREL_PRIVATE_MEMBER(InputWidth, za_anpr_d, int32_t, input_width_);
ZANTREL_PRIVATE_MEMBER(InputShape, za_anpr_d, std::vector<int64_t>, input_shape_);
ZANTREL_PRIVATE_MEMBER(InputNames, za_anpr_d, std::vector<std::string>, input_names_);
ZANTREL_PRIVATE_MEMBER(OutputNames, za_anpr_d, std::vector<std::string>, output_names_);
ZANTREL_PRIVATE_MEMBER(Version, za_anpr_d, std::string, version_);
ZANTREL_PRIVATE_MEMBER(ImageHeight, za_anpr_d, int32_t, img_height_);
ZANTREL_PRIVATE_MEMBER(ImageWidth, za_anpr_d, int32_t, img_width_);
ZANTREL_PRIVATE_MEMBER(PrepareInput, za_anpr_d, detection::Tensor(const cv::Mat&), prepare_input);

namespace zantrel::detection::legacy {

// Inspect reads private state through the member pointers declared above, so tests can check the
// engine's derived sizes, names and preprocessing without public accessors.
struct Inspect {
  static int input_height(const za_anpr_d& e) { return e.*private_member(testkit::InputHeight{}); }
  static int input_width(const za_anpr_d& e) { return e.*private_member(testkit::InputWidth{}); }
  static std::vector<int64_t> input_shape(const za_anpr_d& e) { return e.*private_member(testkit::InputShape{}); }
  static std::vector<std::string> input_names(const za_anpr_d& e) { return e.*private_member(testkit::InputNames{}); }
  static std::vector<std::string> output_names(const za_anpr_d& e) {
    return e.*private_member(testkit::OutputNames{});
  }
  static std::string version(const za_anpr_d& e) { return e.*private_member(testkit::Version{}); }
  static std::pair<int, int> image_size(const za_anpr_d& e) {
    return {e.*private_member(testkit::ImageHeight{}), e.*private_member(testkit::ImageWidth{})};
  }
  // Calls the private preprocessing step directly, so its tensor can be compared byte for byte
  // with golden data.
  static Tensor prepare(za_anpr_d& e, const cv::Mat& image) { return (e.*private_member(testkit::PrepareInput{}))(image); }
};

namespace {

using zantrel::testkit::synthetic_bgr;

using testkit::failure_of;
using testkit::LegacyCandidate;

// Reads a whole fixture file as raw bytes from the LEGACY_TEST_DATA directory and throws if the
// file cannot be opened, so a missing fixture fails loudly instead of comparing against nothing.
std::string read_data(const std::string& name) {
  std::ifstream f(std::string(LEGACY_TEST_DATA) + "/" + name, std::ios::binary);
  if (!f) throw std::runtime_error("missing test data " + name);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// On the default 640 x 640 input and a 1280 x 720 image, this row maps to 128, 72, 640, 144.
const LegacyCandidate kPlateRow = LegacyCandidate::constant({64, 64, 320, 128, 0.9f, 0});

TEST(LegacyEngine, V11ModelGivesRecordsOnTheCallersImage) {
  // Three candidates: the 0.3-score one falls below 0.7 and is dropped. The 0.95 one maps to 400 *
  // 2 = 800, 400 * 1.125 = 450, 500 * 2 = 1000, 480 * 1.125 = 540, with class 2.0f read as 2.
  za_anpr_d engine(ModelBytes{testkit::legacy_v10_v11_model_bytes(
                       {LegacyCandidate::constant({1, 1, 5, 5, 0.3f, 1}), kPlateRow,
                        LegacyCandidate::constant({400, 400, 500, 480, 0.95f, 2.0f})})},
                   0.7, 0.5, "v11_small");
  const cv::Mat image(720, 1280, CV_8UC3, cv::Scalar(10, 20, 30));
  const cv::Mat before = image.clone();
  const auto records = engine.detect_objects(image);
  ASSERT_EQ(records.size(), 2u);
  // nms lists the stronger box first.
  EXPECT_EQ(records[0].box, (std::array<double, 4>{800, 450, 1000, 540}));
  EXPECT_EQ(records[0].score, static_cast<double>(0.95f));
  EXPECT_EQ(records[0].class_id, 2);
  EXPECT_EQ(records[1].box, (std::array<double, 4>{128, 72, 640, 144}));
  EXPECT_EQ(records[1].score, static_cast<double>(0.9f));
  EXPECT_EQ(records[1].class_id, 0);
  // The engine must work on its own copy, because an unchanged caller array is required here.
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0) << "the caller's array was modified";
  // The last image's height and width are recorded on the engine, and later boxes are scaled by
  // them.
  EXPECT_EQ(Inspect::image_size(engine), (std::pair<int, int>{720, 1280}));
  EXPECT_EQ(Inspect::input_names(engine), std::vector<std::string>{"images"});
  EXPECT_EQ(Inspect::output_names(engine), std::vector<std::string>{"output0"});
}

TEST(LegacyEngine, ThresholdEdgeAndChangedThresholds) {
  za_anpr_d engine(ModelBytes{testkit::legacy_v10_v11_model_bytes({LegacyCandidate::constant({64, 64, 320, 128, 0.7f, 0})})},
                   0.7, 0.5, "v10_nano");
  const cv::Mat image(640, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  // 0.7f equals the stored threshold, which is also held as a float, so the comparison must be
  // strict for this candidate to be dropped.
  EXPECT_TRUE(engine.detect_objects(image).empty()) << "a score equal to the threshold is dropped";
  engine.set_conf_threshold(0.69);
  EXPECT_EQ(engine.detect_objects(image).size(), 1u);
}

TEST(LegacyEngine, ThresholdsAreHeldAs32BitFloats) {
  za_anpr_d engine(ModelBytes{testkit::legacy_v10_v11_model_bytes({})});
  EXPECT_EQ(engine.conf_threshold(), 0.699999988079071);
  EXPECT_EQ(engine.iou_threshold(), 0.5);
  engine.set_conf_threshold(0.45);
  // A setter rounds through float just like the constructor: 0.45 becomes 0.44999998807907104.
  EXPECT_EQ(engine.conf_threshold(), 0.44999998807907104);
  za_anpr_d other(ModelBytes{testkit::legacy_v10_v11_model_bytes({})}, 0.3, 0.45);
  EXPECT_EQ(other.conf_threshold(), 0.30000001192092896);
  EXPECT_EQ(other.iou_threshold(), static_cast<double>(0.45f));
}

TEST(LegacyEngine, V13LayoutsGiveTheSameRecords) {
  const std::vector<LegacyCandidate> rows{LegacyCandidate::constant({100, 50, 40, 20, 0.9f}),
                                          LegacyCandidate::constant({400, 320, 80, 40, 0.8f})};
  // The two fixtures differ only in the final flag, one per output layout the v13 decoder handles.
  // Both must give identical boxes and scores.
  za_anpr_d columns(ModelBytes{testkit::legacy_v13_model_bytes(rows, 64, true)}, 0.7, 0.5, "v13_large");
  za_anpr_d plain(ModelBytes{testkit::legacy_v13_model_bytes(rows, 64, false)}, 0.7, 0.5, "v13_large");
  const cv::Mat image(640, 640, CV_8UC3, cv::Scalar(1, 2, 3));
  const auto a = columns.detect_objects(image);
  const auto b = plain.detect_objects(image);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  // On a 640 x 640 input and image the scale is 1. Centre 100, 50 with size 40 x 20 gives 80, 40,
  // 120, 60, and the second row gives 360, 300, 440, 340.
  EXPECT_EQ(a[0].box, (std::array<double, 4>{80, 40, 120, 60}));
  EXPECT_EQ(a[1].box, (std::array<double, 4>{360, 300, 440, 340}));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a[i].box, b[i].box);
    EXPECT_EQ(a[i].score, b[i].score);
    EXPECT_EQ(a[i].class_id, 0);
  }
}

TEST(LegacyEngine, InputSizeComesFromTheModel) {
  struct Case {
    std::vector<int64_t> input;
    int height, width;
  };
  // A fully static shape sets the input size. A symbolic dimension (-1) anywhere, or a rank-3
  // shape, falls back to 640 x 640 for both sides. The reported shape is kept as given.
  for (const Case& c : {Case{{1, 3, 320, 480}, 320, 480}, Case{{1, 3, -1, -1}, 640, 640},
                        Case{{1, 3, 320, -1}, 640, 640}, Case{{1, 3, -1}, 640, 640}}) {
    testkit::LegacyFixtureModel fixture;
    fixture.input_shape = c.input;
    fixture.candidates = {kPlateRow};
    za_anpr_d engine(ModelBytes{testkit::legacy_detector_model_bytes(fixture)}, 0.7, 0.5, "v11_small");
    SCOPED_TRACE(std::to_string(c.height) + "x" + std::to_string(c.width));
    EXPECT_EQ(Inspect::input_height(engine), c.height);
    EXPECT_EQ(Inspect::input_width(engine), c.width);
    EXPECT_EQ(Inspect::input_shape(engine), c.input);
  }

  // 480 columns by 320 rows: a 960 x 640 image scales x and y by 2.
  za_anpr_d wide(ModelBytes{testkit::legacy_v10_v11_model_bytes({kPlateRow}, 320, 480)}, 0.7, 0.5, "v11_small");
  const auto records = wide.detect_objects(cv::Mat(640, 960, CV_8UC3, cv::Scalar(0, 0, 0)));
  ASSERT_EQ(records.size(), 1u);
  // Scale 960 / 480 = 2 and 640 / 320 = 2, so 64, 64, 320, 128 doubles to 128, 128, 640, 256.
  EXPECT_EQ(records[0].box, (std::array<double, 4>{128, 128, 640, 256}));

  // A symbolic input is fed 640 x 640 (the session accepts any size, the
  // boxes show which one was used).
  testkit::LegacyFixtureModel fixture;
  fixture.input_shape = {1, 3, -1, -1};
  fixture.candidates = {kPlateRow};
  za_anpr_d symbolic(ModelBytes{testkit::legacy_detector_model_bytes(fixture)}, 0.7, 0.5, "v11_small");
  const auto sym = symbolic.detect_objects(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0)));
  ASSERT_EQ(sym.size(), 1u);
  // The fallback input is 640 x 640, so a 1280 x 720 image gives the same 128, 72, 640, 144 as a
  // static 640 model.
  EXPECT_EQ(sym[0].box, (std::array<double, 4>{128, 72, 640, 144}));
}

TEST(LegacyEngine, PreparationStretchesToTheNetworkInput) {
  struct Case {
    const char* golden;
    int width, height, in_width, in_height;
  };
  // The golden files hold one byte per tensor element. The 256-entry float table maps each byte to
  // the exact float the engine must produce.
  const std::string lut_bytes = read_data("legacy_lut.f32");
  std::vector<float> lut(256);
  std::memcpy(lut.data(), lut_bytes.data(), lut_bytes.size());
  for (const Case& c : {Case{"legacy_prep_shrink_640x360_to_240x160.u8", 640, 360, 240, 160},
                        Case{"legacy_prep_enlarge_37x23_to_64x48.u8", 37, 23, 64, 48}}) {
    SCOPED_TRACE(c.golden);
    za_anpr_d engine(ModelBytes{testkit::legacy_v10_v11_model_bytes({}, c.in_height, c.in_width)});
    const cv::Mat image = synthetic_bgr(c.width, c.height);
    const Tensor t = Inspect::prepare(engine, image);
    EXPECT_EQ(t.shape, (std::vector<int64_t>{1, 3, c.in_height, c.in_width}));
    const std::string u8 = read_data(c.golden);
    ASSERT_EQ(t.data.size(), u8.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < u8.size(); ++i)
      if (std::memcmp(&t.data[i], &lut[static_cast<uint8_t>(u8[i])], sizeof(float)) != 0) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
    // A region of a larger array reads the same.
    cv::Mat big(c.height + 10, c.width + 20, CV_8UC3, cv::Scalar(200, 100, 50));
    image.copyTo(big(cv::Rect(7, 3, c.width, c.height)));
    // A region of a larger matrix has non-contiguous rows. Matching tensors show that preparation
    // follows the row stride rather than reading memory in one run.
    EXPECT_EQ(Inspect::prepare(engine, big(cv::Rect(7, 3, c.width, c.height))).data, t.data);
  }
}

TEST(LegacyEngine, NetworkSeesRedGreenBlueScaledToOne) {
  // score = 0.5 + 0.5 * red of the network input's first pixel.
  LegacyCandidate row{{64, 64, 320, 128, 0.5f, 0}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0.5f, 0, 0}}};
  za_anpr_d engine(ModelBytes{testkit::legacy_v10_v11_model_bytes({row})}, 0.7, 0.5, "v11_small");
  // Scalar(0, 0, 255) is red in OpenCV's BGR order, so red reads 1 and the score is 0.5 + 0.5 =
  // 1.0. A blue image reads red 0 and scores 0.5, below 0.7, which shows the channels are swapped
  // and divided by 255.
  const auto red = engine.detect_objects(cv::Mat(64, 64, CV_8UC3, cv::Scalar(0, 0, 255)));
  ASSERT_EQ(red.size(), 1u);
  EXPECT_EQ(red[0].score, 1.0);
  EXPECT_TRUE(engine.detect_objects(cv::Mat(64, 64, CV_8UC3, cv::Scalar(255, 0, 0))).empty()) << "blue";
}

TEST(LegacyEngine, WithoutADecoderEveryImageGivesNothing) {
  // An empty version is stored as vxx. vxx and unrecognised names such as v12_small have no
  // decoder, so even a matching candidate yields nothing.
  for (const std::string& version : {std::string(""), std::string("vxx"), std::string("v12_small")}) {
    za_anpr_d engine(ModelBytes{testkit::legacy_v10_v11_model_bytes({kPlateRow})}, 0.7, 0.5, version);
    EXPECT_EQ(Inspect::version(engine), version.empty() ? "vxx" : version);
    EXPECT_TRUE(engine.detect_objects(cv::Mat(64, 64, CV_8UC3, cv::Scalar(0, 0, 0))).empty()) << version;
  }
  za_anpr_d defaulted(ModelBytes{testkit::legacy_v10_v11_model_bytes({kPlateRow})});
  EXPECT_EQ(Inspect::version(defaulted), "vxx");
}

TEST(LegacyEngine, UndecodableModelOutputsGiveNothing) {
  testkit::LegacyFixtureModel half;
  half.candidates = {kPlateRow};
  half.output_type = testkit::ElemType::Float16;
  testkit::LegacyFixtureModel single;
  single.output_shape = {1, 1, 6};
  single.candidates = {kPlateRow};
  // A float16 output, or an output with a single row of six values, is not decoded. The result is
  // an empty list rather than an error.
  for (const auto& fixture : {half, single}) {
    za_anpr_d engine(ModelBytes{testkit::legacy_detector_model_bytes(fixture)}, 0.7, 0.5, "v11_small");
    EXPECT_TRUE(engine.detect_objects(cv::Mat(64, 64, CV_8UC3, cv::Scalar(0, 0, 0))).empty());
  }
}

TEST(LegacyEngine, LoadsFromAPath) {
  testkit::TempDir dir;
  testkit::write_file(dir / "model.onnx", testkit::legacy_v10_v11_model_bytes({kPlateRow}));
  // A std::string argument is taken as a file path, while ModelBytes carries the model in memory.
  za_anpr_d engine((dir / "model.onnx").string(), 0.7, 0.5, "v11_small");
  EXPECT_EQ(engine.detect_objects(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0))).size(), 1u);
}

TEST(LegacyEngine, ConstructionErrors) {
  testkit::TempDir dir;
  testkit::write_file(dir / "broken.onnx", testkit::legacy_broken_model_bytes());
  testkit::LegacyFixtureModel huge;
  // 5000000000 does not fit the int32_t input height, so reading the model's details fails.
  huge.input_shape = {1, 3, 5000000000LL, 640};
  struct Case {
    ModelPathOrBytes model;
    const char* code;
  };
  // An empty path and empty bytes are refused as data before any load. Unreadable files and bytes
  // fail the load. Models the engine cannot size fail the details step.
  const std::vector<Case> cases{
      {std::string(""), "INVALID_DATA"},
      {ModelBytes{""}, "INVALID_DATA"},
      {(dir / "missing.onnx").string(), "MODEL_LOAD_FAILED"},
      {(dir / "broken.onnx").string(), "MODEL_LOAD_FAILED"},
      {ModelBytes{testkit::legacy_broken_model_bytes()}, "MODEL_LOAD_FAILED"},
      {ModelBytes{testkit::legacy_no_input_model_bytes()}, "MODEL_DETAILS_FAILED"},
      {ModelBytes{testkit::legacy_detector_model_bytes(huge)}, "MODEL_DETAILS_FAILED"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto [kind, message] = failure_of([&] { za_anpr_d engine(cases[i].model, 0.7, 0.5, "v11_small"); });
    EXPECT_EQ(message, cases[i].code);
    // Construction failures surface with the kind Exception and a bare code as the message.
    EXPECT_EQ(kind, "Exception");
  }
}

TEST(LegacyEngine, DetectionErrors) {
  za_anpr_d engine(ModelBytes{testkit::legacy_v10_v11_model_bytes({kPlateRow})}, 0.7, 0.5, "v11_small");
  // An empty image is refused with a code, unlike the wrong-type images below.
  EXPECT_EQ(failure_of([&] { engine.detect_objects(cv::Mat()); }).text(), "Exception: INVALID_INPUT_IMAGE");

  // Not H x W x C bytes: the array check's ValueError, not a code.
  for (const cv::Mat& bad : {cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)), cv::Mat(8, 8, CV_32FC3, cv::Scalar(1))}) {
    const auto [kind, message] = failure_of([&] { engine.detect_objects(bad); });
    EXPECT_EQ(kind, "ValueError");
    EXPECT_NE(message.find("image"), std::string::npos) << message;
  }

  // Other channel counts pass the argument test and fail the processing,
  // with the cause attached.
  for (int type : {CV_8UC4, CV_8UC2}) {
    const cv::Mat image(8, 8, type, cv::Scalar(1, 2, 3, 4));
    try {
      engine.detect_objects(image);
      ADD_FAILURE() << "no error";
    } catch (const LegacyEngineError& e) {
      // Two- and four-channel byte arrays reach processing, where the error becomes
      // PROCESSING_FAILED with the original exception nested.
      EXPECT_STREQ(e.what(), "PROCESSING_FAILED");
      const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
      ASSERT_NE(nested, nullptr);
      EXPECT_NE(nested->nested_ptr(), nullptr);
    }
  }
  // The engine is still usable afterwards.
  EXPECT_EQ(engine.detect_objects(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0))).size(), 1u);
}

TEST(LegacyEngine, SharedEngineServesOneCallAtATime) {
  // Each thread uses its own image size; without serialisation a call could
  // scale its boxes by another call's image size.
  za_anpr_d engine(ModelBytes{testkit::legacy_v10_v11_model_bytes({kPlateRow}, 64, 64)}, 0.7, 0.5, "v11_small");
  const std::vector<cv::Size> sizes{{1280, 720}, {64, 64}, {320, 640}, {96, 32}};
  std::vector<int> wrong(sizes.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < sizes.size(); ++t) {
    threads.emplace_back([&, t] {
      const cv::Mat image(sizes[t], CV_8UC3, cv::Scalar(0, 0, 0));
      const double w = sizes[t].width, h = sizes[t].height;
      // 64, 64, 320, 128 scaled by w / 64 and h / 64 gives w, h, 5w and 2h, so any box scaled by
      // another thread's stored image size is counted as wrong.
      const std::array<double, 4> want{w, h, 5 * w, 2 * h};  // [64, 64, 320, 128] on a 64 x 64 input
      for (int i = 0; i < 25; ++i) {
        const auto r = engine.detect_objects(image);
        // Each thread writes only its own slot of wrong, so the counters need no lock.
        if (r.size() != 1 || r[0].box != want) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(sizes.size(), 0));
}

}  // namespace
}  // namespace zantrel::detection::legacy
