/*
 * Tests CustomImageProcessor, which is built from a JSON configuration. The constructor validates
 * the configuration and raises a ValueError for the first failed check, in a fixed order. set_cfg
 * later takes any map or null, and the tests use it to install configurations the constructor
 * would refuse. A call checks the picture, then center-crops, resizes, normalises and rescales,
 * and returns a channels-first float tensor. Failures inside those steps get the "Image processing
 * failed: " prefix, while picture checks do not. The step methods are also called one by one to
 * pin their own offsets and messages.
 */
#include "recognition/image_prep/custom_image_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "common/errors.h"
#include "fixtures/errors.h"

namespace zantrel::image_prep {
namespace {

using imaging::Filter;
using imaging::Mode;
using imaging::Picture;

using testkit::Failure;
using testkit::failure_of;

// A configuration that passes every check; each test changes one part of a fresh copy. The crop
// (20x50) and the resize target (16x32) differ, so the result shows which step set the shape.
Json valid_config() {
  return Json::parse(R"({
    "crop_size": {"height": 20, "width": 50},
    "do_center_crop": false,
    "do_normalize": true,
    "do_rescale": true,
    "do_resize": true,
    "image_mean": [0.5, 0.2, 0.1],
    "image_std": [0.5, 0.3, 0.2],
    "resample": 2,
    "rescale_factor": 0.00392156862745098,
    "size": {"height": 16, "width": 32}
  })");
}

// The arguments come in the order crop, resize, normalise, rescale, which differs from the key
// order of the JSON text.
Json with_switches(bool crop, bool resize, bool normalize, bool rescale) {
  Json cfg = valid_config();
  cfg["do_center_crop"] = crop;
  cfg["do_resize"] = resize;
  cfg["do_normalize"] = normalize;
  cfg["do_rescale"] = rescale;
  return cfg;
}

// A picture whose bytes tell where they are: R = x, G = y, B = x + y (mod 256).
Picture gradient(int width, int height, Mode mode = Mode::RGB) {
  // Each byte is cast to uint8, so coordinates wrap at 256. A grey picture takes only the first
  // value, which equals x. An RGBA picture gets a constant alpha of 200.
  Picture p(width, height, mode);
  const int c = p.channels();
  for (int y = 0; y < height; ++y) {
    uint8_t* row = p.data() + y * p.stride();
    for (int x = 0; x < width; ++x) {
      const uint8_t v[4] = {static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x + y), 200};
      for (int k = 0; k < c; ++k) row[x * c + k] = v[k];
    }
  }
  return p;
}

// Indexes through the stride, so padded rows are read correctly; there is no bounds check.
uint8_t at(const Picture& p, int x, int y, int c) { return p.data()[y * p.stride() + x * p.channels() + c]; }

// ---------------------------------------------------------------- configuration

struct ConfigCase {
  const char* name;
  // Changes a fresh copy of valid_config; a case never sees changes made by an earlier case.
  std::function<void(Json&)> change;
  const char* message;  // "" when the configuration is accepted
};

// Only the first failed check is reported. Here a missing image_std is named before the missing
// size, and 8192 is accepted while 8193 is refused. Means within plus or minus 10 pass, and std
// must be above 0 and at most 10. Booleans count as numbers: true as a height is 1, and a false
// std is printed as "False". A std of 0.0 is printed as "0.0", not "0".
TEST(ImageProcessorConfig, ValidationMessagesInCheckOrder) {
  const std::vector<ConfigCase> cases = {
      {"image_std and size missing", [](Json& c) { c.erase("image_std"); c.erase("size"); },
       "Missing required key 'image_std' in configuration"},
      {"size not a map", [](Json& c) { c["size"] = 384; }, "Configuration 'size' must be a dictionary"},
      {"size without width", [](Json& c) { c["size"].erase("width"); },
       "Configuration 'size' must contain 'height' and 'width' keys"},
      {"height 224.0", [](Json& c) { c["size"]["height"] = 224.0; }, "Image height and width must be integers"},
      {"height as text", [](Json& c) { c["size"]["height"] = "224"; }, "Image height and width must be integers"},
      {"height 0", [](Json& c) { c["size"]["height"] = 0; }, "Image height and width must be positive"},
      {"width -1", [](Json& c) { c["size"]["width"] = -1; }, "Image height and width must be positive"},
      {"height 8193", [](Json& c) { c["size"]["height"] = 8193; }, "Image dimensions too large (max: 8192x8192)"},
      {"width 8193", [](Json& c) { c["size"]["width"] = 8193; }, "Image dimensions too large (max: 8192x8192)"},
      {"size 8192 x 8192", [](Json& c) { c["size"] = {{"height", 8192}, {"width", 8192}}; }, ""},
      {"height true counts as 1", [](Json& c) { c["size"]["height"] = true; }, ""},
      {"four means", [](Json& c) { c["image_mean"] = {0.5, 0.5, 0.5, 0.5}; },
       "Configuration 'image_mean' must be a list/tuple with 3 values"},
      {"mean as text", [](Json& c) { c["image_mean"] = "0.5"; },
       "Configuration 'image_mean' must be a list/tuple with 3 values"},
      {"two std values", [](Json& c) { c["image_std"] = {0.5, 0.5}; },
       "Configuration 'image_std' must be a list/tuple with 3 values"},
      {"mean at the bounds", [](Json& c) { c["image_mean"] = {10.0, -10.0, 0.5}; }, ""},
      {"mean 10.5", [](Json& c) { c["image_mean"] = {10.5, 0.5, 0.5}; }, "Suspicious mean value: 10.5 (channel 0)"},
      {"mean -12 on channel 2", [](Json& c) { c["image_mean"] = {0.5, 0.5, -12}; },
       "Suspicious mean value: -12 (channel 2)"},
      {"std 0.0", [](Json& c) { c["image_std"] = {0.5, 0.0, 0.5}; }, "Invalid std value: 0.0 (channel 1)"},
      {"std 10.0 passes", [](Json& c) { c["image_std"] = {0.5, 10.0, 0.5}; }, ""},
      {"std 10.5", [](Json& c) { c["image_std"] = {0.5, 0.5, 10.5}; }, "Invalid std value: 10.5 (channel 2)"},
      {"std false", [](Json& c) { c["image_std"] = {false, 0.5, 0.5}; }, "Invalid std value: False (channel 0)"},
      {"mean of channel 1 reported before its std", [](Json& c) {
         // The channel 1 mean (20) is checked before its std (0), so the mean message wins even
         // though the std would also fail.
         c["image_mean"] = {0.5, 20, 0.5};
         c["image_std"] = {0.5, 0, 0.5};
       },
       "Suspicious mean value: 20 (channel 1)"},
      {"text mean", [](Json& c) { c["image_mean"][0] = "a"; }, "Mean and std values must be numbers (channel 0)"},
      {"null std", [](Json& c) { c["image_std"][1] = nullptr; }, "Mean and std values must be numbers (channel 1)"},
      {"text factor", [](Json& c) { c["rescale_factor"] = "x"; }, "Rescale factor must be a number"},
      {"factor 0", [](Json& c) { c["rescale_factor"] = 0; }, "Invalid rescale factor: 0"},
      {"factor 10.5", [](Json& c) { c["rescale_factor"] = 10.5; }, "Invalid rescale factor: 10.5"},
      {"factor 10.0 passes", [](Json& c) { c["rescale_factor"] = 10.0; }, ""},
      {"crop 384", [](Json& c) { c["crop_size"] = 384; }, ""},
      {"crop 8192", [](Json& c) { c["crop_size"] = 8192; }, ""},
      {"crop 0", [](Json& c) { c["crop_size"] = 0; }, "Invalid crop size"},
      {"crop 8193", [](Json& c) { c["crop_size"] = 8193; }, "Invalid crop size"},
      {"crop without width", [](Json& c) { c["crop_size"] = {{"height", 32}}; },
       "Crop size dict must contain 'height' and 'width' keys"},
      {"crop 1.5 high", [](Json& c) { c["crop_size"]["height"] = 1.5; }, "Crop dimensions must be integers"},
      {"crop 0 wide", [](Json& c) { c["crop_size"]["width"] = 0; }, "Crop dimensions must be positive"},
      {"crop 8193 high", [](Json& c) { c["crop_size"]["height"] = 8193; }, "Crop dimensions too large"},
      {"crop as list", [](Json& c) { c["crop_size"] = {32, 32}; }, "Crop size must be int or dict with height/width"},
      {"crop as text", [](Json& c) { c["crop_size"] = "32"; }, "Crop size must be int or dict with height/width"},
      {"switches of any kind", [](Json& c) { c["do_resize"] = "no"; c["do_normalize"] = nullptr; }, ""},
      {"extra keys kept", [](Json& c) { c["processor_class"] = "Custom"; }, ""},
  };
  for (const auto& tc : cases) {
    Json cfg = valid_config();
    tc.change(cfg);
    const Failure f = failure_of([&] { CustomImageProcessor p(cfg); });
    // An empty message marks an accepted configuration; the first character decides which branch
    // runs.
    if (*tc.message) {
      EXPECT_EQ(f.kind, "ValueError") << tc.name;
      EXPECT_EQ(f.message, tc.message) << tc.name;
    } else {
      // An empty message from failure_of means nothing was thrown, so the kind is not checked.
      EXPECT_EQ(f.message, "") << tc.name;
    }
  }
}

// Removes one of the ten required keys at a time; each message must name the exact key removed.
TEST(ImageProcessorConfig, EveryRequiredKeyIsNamedWhenMissing) {
  ASSERT_EQ(CustomImageProcessor::required_keys().size(), 10u);
  for (const auto& key : CustomImageProcessor::required_keys()) {
    Json cfg = valid_config();
    cfg.erase(key);
    const Failure f = failure_of([&] { CustomImageProcessor p(cfg); });
    EXPECT_EQ(f.message, "Missing required key '" + key + "' in configuration");
  }
}

// The expected messages use Python type names: list, NoneType, str and int.
TEST(ImageProcessorConfig, OnlyMappingsAreTaken) {
  for (const auto& [value, kind] : std::vector<std::pair<Json, std::string>>{
           {Json::array({1, 2}), "list"}, {Json(nullptr), "NoneType"}, {Json("cfg"), "str"}, {Json(3), "int"}}) {
    const Failure f = failure_of([&] { CustomImageProcessor p(value); });
    EXPECT_EQ(f.kind, "TypeError");
    EXPECT_EQ(f.message, "Expected dict or DotMap, got " + kind);
  }
}

TEST(ImageProcessorConfig, KeepsACopyAndAcceptsOnlyMapsLater) {
  Json cfg = valid_config();
  cfg["note"] = "kept";
  CustomImageProcessor p(cfg);
  // The processor holds its own copy, so this later change to cfg must not reach p.
  cfg["size"]["height"] = 1;
  EXPECT_EQ(p.cfg()["size"]["height"], 16);
  EXPECT_EQ(p.cfg()["note"], "kept");
  ASSERT_TRUE(p.expected_keys().has_value());
  EXPECT_EQ(*p.expected_keys(), CustomImageProcessor::required_keys());
  // After construction, an array is still refused, but null is taken as the whole configuration.
  EXPECT_EQ(failure_of([&] { p.set_cfg(Json::array()); }).kind, "TypeError");
  p.set_cfg(nullptr);
  EXPECT_TRUE(p.cfg().is_null());
  // With a null configuration, the call fails inside processing, so the message carries the
  // prefix.
  const Failure f = failure_of([&] { p(gradient(4, 4)); });
  EXPECT_EQ(f.kind, "ValueError");
  EXPECT_EQ(f.message.rfind("Image processing failed: ", 0), 0u) << f.message;
}

// ---------------------------------------------------------------- picture checks

TEST(ImageProcessorCall, PictureChecksComeWithoutThePrefix) {
  Json cfg = with_switches(false, true, false, false);
  CustomImageProcessor p(cfg);
  // A default Picture has no size and is refused before any transform, so none of these messages
  // has the prefix.
  EXPECT_EQ(failure_of([&] { p(Picture()); }).message, "Image dimensions must be positive");
  EXPECT_EQ(failure_of([&] { p(Picture(16385, 1, Mode::L)); }).message, "Image too large (max: 16384x16384)");
  EXPECT_EQ(failure_of([&] { p(Picture(1, 16385, Mode::L)); }).message, "Image too large (max: 16384x16384)");
  // The limit of 16384 per side is inclusive, and it is separate from the 8192 limit on configured
  // sizes.
  EXPECT_EQ(failure_of([&] { p(Picture(16384, 1, Mode::L)); }).message, "");
}

// ---------------------------------------------------------------- the call

TEST(ImageProcessorCall, RgbWithAllSwitchesOffGivesRawBytesChannelsFirst) {
  // With every switch off, the tensor holds the raw bytes 0 to 255 as floats, indexed as (c * H +
  // y) * W + x. For example, c = 1, y = 7, x = 13 is at (40 + 7) * 100 + 13 = 4713.
  CustomImageProcessor p(with_switches(false, false, false, false));
  const Picture pic = gradient(100, 40);
  const ProcessorOutput out = p(pic);
  ASSERT_EQ(out.pixel_values.size(), 1u);
  const FloatTensor& t = out.pixel_values[0];
  ASSERT_EQ(t.shape, (std::vector<int64_t>{3, 40, 100}));
  for (int c = 0; c < 3; ++c)
    for (int y : {0, 7, 39})
      for (int x : {0, 13, 99}) EXPECT_EQ(t.data[(c * 40 + y) * 100 + x], at(pic, x, y, c)) << c << y << x;
}

// The expected value is computed in double as (byte - mean) / std * factor and cast to float once,
// so the comparison is exact. For example, channel 0 at x = 4 gives (4 - 0.5) / 0.5 = 7 before the
// factor.
TEST(ImageProcessorCall, NormalisesBeforeRescalingInFloat64) {
  CustomImageProcessor p(with_switches(false, false, true, true));
  const Picture pic = gradient(30, 20);
  const FloatTensor t = p(pic).pixel_values.at(0);
  ASSERT_EQ(t.shape, (std::vector<int64_t>{3, 20, 30}));
  const double mean[3] = {0.5, 0.2, 0.1}, sd[3] = {0.5, 0.3, 0.2}, factor = 0.00392156862745098;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 20; y += 3)
      for (int x = 0; x < 30; x += 4) {
        const double v = (static_cast<double>(at(pic, x, y, c)) - mean[c]) / sd[c] * factor;
        EXPECT_EQ(t.data[(c * 20 + y) * 30 + x], static_cast<float>(v));
      }
}

// A grey picture keeps shape [H, W] with no channel axis and uses only mean[0] and std[0]. For
// example, x = 3 gives (3 - 0.5) / 0.5 = 5.
TEST(ImageProcessorCall, GreyPictureUsesTheFirstMeanAndStaysTwoDimensional) {
  CustomImageProcessor p(with_switches(false, false, true, false));
  const Picture pic = gradient(12, 5, Mode::L);
  const FloatTensor t = p(pic).pixel_values.at(0);
  ASSERT_EQ(t.shape, (std::vector<int64_t>{5, 12}));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 12; ++x) EXPECT_EQ(t.data[y * 12 + x], static_cast<float>((x - 0.5) / 0.5));
}

// Without normalisation, all four planes are kept, and the alpha plane starts at 3 * 4 * 6 = 72.
TEST(ImageProcessorCall, RgbaKeepsFourChannelsUnlessNormalised) {
  const Picture pic = gradient(6, 4, Mode::RGBA);
  const FloatTensor t = CustomImageProcessor(with_switches(false, false, false, false))(pic).pixel_values.at(0);
  ASSERT_EQ(t.shape, (std::vector<int64_t>{4, 4, 6}));
  EXPECT_EQ(t.data[3 * 24], 200.0f);  // alpha plane
  // Normalising four channels with three configured values fails, and the message carries both the
  // call prefix and the normalisation prefix.
  const Failure f = failure_of([&] { CustomImageProcessor(with_switches(false, false, true, false))(pic); });
  EXPECT_EQ(f.kind, "ValueError");
  EXPECT_EQ(f.message.rfind("Image processing failed: Image normalization failed: ", 0), 0u) << f.message;
}

// The crop is centred: left (100 - 50) / 2 = 25 and top (40 - 20) / 2 = 10, giving box (25, 10,
// 75, 30). resample 3 maps to Bicubic, and size then sets the output to 32 wide by 16 high.
TEST(ImageProcessorCall, CropsThenResizesWithTheConfiguredFilter) {
  Json cfg = with_switches(true, true, false, false);
  cfg["crop_size"] = {{"height", 20}, {"width", 50}};
  cfg["resample"] = 3;
  CustomImageProcessor p(cfg);
  const Picture pic = gradient(100, 40);
  const FloatTensor t = p(pic).pixel_values.at(0);
  ASSERT_EQ(t.shape, (std::vector<int64_t>{3, 16, 32}));
  // The reference result is built with the same imaging calls, so each byte must match exactly.
  const Picture expected = imaging::resize(imaging::crop(pic, 25, 10, 75, 30), 32, 16, Filter::Bicubic);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) ASSERT_EQ(t.data[(c * 16 + y) * 32 + x], at(expected, x, y, c));
}

// A 384x384 target gives 3 * 384 * 384 = 442368 floats.
TEST(ImageProcessorCall, ResizeTo384GivesTheEncoderShape) {
  Json cfg = with_switches(false, true, true, true);
  cfg["size"] = {{"height", 384}, {"width", 384}};
  const FloatTensor t = CustomImageProcessor(cfg)(gradient(100, 40)).pixel_values.at(0);
  EXPECT_EQ(t.shape, (std::vector<int64_t>{3, 384, 384}));
  EXPECT_EQ(t.data.size(), 3u * 384 * 384);
}

// A std of 1e-40 pushes the results past the float32 range. For example, byte 0 gives (0 - 0.5) /
// 1e-40 = -5e39, so the final check refuses the tensor.
TEST(ImageProcessorCall, ValuesBeyondFloat32AreRefused) {
  Json cfg = with_switches(false, false, true, false);
  cfg["image_std"] = {1e-40, 0.5, 0.5};
  CustomImageProcessor p(cfg);
  const Failure f = failure_of([&] { p(gradient(8, 8)); });
  EXPECT_EQ(f.kind, "ValueError");
  EXPECT_EQ(f.message, "Image processing failed: Processed image contains invalid values");
}

// Two calls on one processor must give identical data, and the maximum absolute difference between
// the input picture and its clone must stay 0.
TEST(ImageProcessorCall, RepeatableAndLeavesThePictureAlone) {
  Json cfg = with_switches(true, true, true, true);
  CustomImageProcessor p(cfg);
  const Picture pic = gradient(60, 30);
  const Picture before = pic.clone();
  const FloatTensor a = p(pic).pixel_values.at(0);
  const FloatTensor b = p(pic).pixel_values.at(0);
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(cv::norm(pic.mat(), before.mat(), cv::NORM_INF), 0.0);
}

// The configuration is changed through set_cfg, so a crop larger than the picture and a missing
// crop_size reach the call and fail there with the prefix.
TEST(ImageProcessorCall, TransformFailuresCarryThePrefix) {
  CustomImageProcessor p(with_switches(true, false, false, false));
  Json cfg = p.cfg();
  cfg["crop_size"] = 101;
  p.set_cfg(cfg);
  EXPECT_EQ(failure_of([&] { p(gradient(100, 50)); }).message,
            "Image processing failed: Crop size (101x101) larger than image (100x50)");
  cfg.erase("crop_size");
  p.set_cfg(cfg);
  // A missing key surfaces as the quoted key name, as a KeyError prints it.
  EXPECT_EQ(failure_of([&] { p(gradient(100, 50)); }).message, "Image processing failed: 'crop_size'");
}

// ---------------------------------------------------------------- transforms

TEST(ImageProcessorTransforms, CenterCropOffsets) {
  // A whole-number crop_size means a square crop of that side.
  Json cfg = valid_config();
  cfg["crop_size"] = 50;
  CustomImageProcessor p(cfg);
  const Picture pic = gradient(100, 50);
  Picture c = p.center_crop(pic);
  EXPECT_EQ(c.width(), 50);
  EXPECT_EQ(c.height(), 50);
  EXPECT_EQ(at(c, 0, 0, 0), 25);  // box (25, 0, 75, 50)
  EXPECT_EQ(at(c, 0, 0, 1), 0);
  EXPECT_EQ(c.mode(), Mode::RGB);

  cfg["crop_size"] = {{"height", 50}, {"width", 99}};
  p.set_cfg(cfg);
  // (100 - 99) / 2 rounds down to 0, so the box starts at column 0 and the extra column falls on
  // the right.
  c = p.center_crop(pic);
  EXPECT_EQ(c.width(), 99);
  EXPECT_EQ(at(c, 0, 0, 0), 0);  // box (0, 0, 99, 50): the odd column stays on the right
  EXPECT_EQ(at(c, 98, 0, 0), 98);

  cfg["crop_size"] = {{"height", 7}, {"width", 100}};
  p.set_cfg(cfg);
  c = p.center_crop(pic);
  EXPECT_EQ(at(c, 0, 0, 1), 21);  // floor(43 / 2)
}

// Each refusal installs its crop_size through set_cfg and reports what center_crop alone throws,
// without the call prefix.
TEST(ImageProcessorTransforms, CenterCropRefusals) {
  Json cfg = valid_config();
  CustomImageProcessor p(cfg);
  const Picture pic = gradient(100, 50);
  auto with = [&](const Json& crop) {
    Json c = cfg;
    // A discarded Json value marks "remove the key", because null would be stored as a value.
    if (crop.is_discarded())
      c.erase("crop_size");
    else
      c["crop_size"] = crop;
    p.set_cfg(c);
    return failure_of([&] { p.center_crop(pic); });
  };
  Failure f = with(101);
  EXPECT_EQ(f.kind, "ValueError");
  EXPECT_EQ(f.message, "Crop size (101x101) larger than image (100x50)");
  EXPECT_EQ(with(Json::array({50, 50})).message, "Invalid crop_size configuration");
  EXPECT_EQ(with({{"height", 50}, {"width", 100}}).message, "");  // equal to the picture's width
  f = with(Json(Json::value_t::discarded));
  EXPECT_EQ(f.kind, "KeyError");
  EXPECT_EQ(f.message, "'crop_size'");
  f = with({{"height", 5}});
  EXPECT_EQ(f.kind, "KeyError");
  EXPECT_EQ(f.message, "'width'");
}

// Codes 0 to 5 are cast straight to Filter, so the configured code must select the enum member
// with the same value. Without resample, Lanczos is used.
TEST(ImageProcessorTransforms, ResizeUsesEachFilterOfTheTable) {
  Json cfg = valid_config();
  cfg["size"] = {{"height", 9}, {"width", 23}};
  CustomImageProcessor p(cfg);
  const Picture pic = gradient(64, 20);
  for (int code = 0; code <= 5; ++code) {
    cfg["resample"] = code;
    p.set_cfg(cfg);
    const Picture r = p.resize(pic);
    const Picture expected = imaging::resize(pic, 23, 9, static_cast<Filter>(code));
    ASSERT_EQ(r.width(), 23);
    ASSERT_EQ(r.height(), 9);
    EXPECT_EQ(cv::norm(r.mat(), expected.mat(), cv::NORM_INF), 0.0) << "filter " << code;
  }
  // Removing resample must fall back to Lanczos, checked against a direct Lanczos resize.
  cfg.erase("resample");
  p.set_cfg(cfg);
  EXPECT_EQ(cv::norm(p.resize(pic).mat(), imaging::resize(pic, 23, 9, Filter::Lanczos).mat(), cv::NORM_INF), 0.0);
  // Bilinear and bicubic really differ on this picture, so the mapping is tested.
  EXPECT_GT(cv::norm(imaging::resize(pic, 23, 9, Filter::Bilinear).mat(),
                     imaging::resize(pic, 23, 9, Filter::Bicubic).mat(), cv::NORM_INF),
            0.0);
}

// Resize refusals: a width of 8193 is too large, 0 is not positive, and a missing or non-numeric
// size is reported under "Invalid resize configuration: ". An unknown resample code or text fails
// under "Image resize failed: ".
TEST(ImageProcessorTransforms, ResizeRefusals) {
  Json cfg = valid_config();
  CustomImageProcessor p(cfg);
  const Picture pic = gradient(200, 64);
  auto with = [&](const std::function<void(Json&)>& change) {
    Json c = cfg;
    change(c);
    p.set_cfg(c);
    return failure_of([&] { p.resize(pic); }).message;
  };
  EXPECT_EQ(with([](Json& c) { c["size"] = {{"height", 384}, {"width", 8193}}; }), "Target dimensions too large");
  EXPECT_EQ(with([](Json& c) { c["size"] = {{"height", 0}, {"width", 10}}; }), "Target dimensions must be positive");
  EXPECT_EQ(with([](Json& c) { c.erase("size"); }), "Invalid resize configuration: 'size'");
  EXPECT_EQ(with([](Json& c) { c["size"]["width"] = "wide"; }).rfind("Invalid resize configuration: ", 0), 0u);
  EXPECT_EQ(with([](Json& c) { c["resample"] = 9; }).rfind("Image resize failed: ", 0), 0u);
  EXPECT_EQ(with([](Json& c) { c["resample"] = "bilinear"; }).rfind("Image resize failed: ", 0), 0u);
  // This last call leaves p configured for 384x384, and the two resizes below rely on that.
  EXPECT_EQ(with([](Json& c) { c["size"] = {{"height", 384}, {"width", 384}}; }), "");
  EXPECT_EQ(p.resize(pic).width(), 384);
  EXPECT_EQ(p.resize(pic).height(), 384);
}

// normalize takes a shaped NdArray and refuses an empty array, as with shape (0, 3), and an array
// with four dimensions.
TEST(ImageProcessorTransforms, NormalizeShapesAndFailures) {
  Json cfg = valid_config();
  CustomImageProcessor p(cfg);
  EXPECT_EQ(failure_of([&] { p.normalize(NdArray{{0, 3}, {}}); }).message, "Cannot normalize empty image array");
  EXPECT_EQ(failure_of([&] { p.normalize(NdArray{{1, 1, 1, 1}, {1.0}}); }).message, "Invalid image dimensions: 4");
  // Data that do not fill the shape are no array: refused before anything is read.
  for (const NdArray& bad : {NdArray{{20, 40, 3}, {1.0}}, NdArray{{2, 2}, {1, 2, 3, 4, 5}}, NdArray{{-1, 3}, {}}}) {
    // A data length that does not match the shape's product, or a negative dimension, gives
    // TypeError from both normalize and rescale.
    EXPECT_EQ(failure_of([&] { p.normalize(bad); }).kind, "TypeError");
    EXPECT_EQ(failure_of([&] { p.rescale(bad); }).kind, "TypeError");
  }

  const NdArray grey{{2, 2}, {0, 1, 2, 255}};
  const NdArray g = p.normalize(grey);
  EXPECT_EQ(g.shape, grey.shape);
  // A two-dimensional array uses only the first mean and std, so 255 becomes (255 - 0.5) / 0.5 =
  // 509.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(g.data[i], (grey.data[i] - 0.5) / 0.5);

  // One channel widens to one per configured value.
  const NdArray one{{1, 2, 1}, {10, 20}};
  const NdArray w = p.normalize(one);
  ASSERT_EQ(w.shape, (std::vector<int64_t>{1, 2, 3}));
  // The layout is channels last: index 1 is pixel 0, channel 1, using mean 0.2 and std 0.3. Index
  // 5 is pixel 1, channel 2, using mean 0.1 and std 0.2.
  EXPECT_EQ(w.data[1], (10 - 0.2) / 0.3);
  EXPECT_EQ(w.data[5], (20 - 0.1) / 0.2);

  const Failure four = failure_of([&] { p.normalize(NdArray{{1, 1, 4}, {1, 2, 3, 4}}); });
  EXPECT_EQ(four.kind, "ValueError");
  EXPECT_EQ(four.message.rfind("Image normalization failed: ", 0), 0u);

  // set_cfg skips the constructor's check, so a std of 0 is accepted here, and dividing by it
  // gives values that are then refused.
  cfg["image_std"] = {0.5, 0, 0.5};
  p.set_cfg(cfg);
  EXPECT_EQ(failure_of([&] { p.normalize(NdArray{{1, 1, 3}, {1, 2, 3}}); }).message,
            "Image normalization failed: Normalization produced invalid values");
  cfg.erase("image_mean");
  p.set_cfg(cfg);
  // A missing mean is reported by its quoted key name under the normalisation prefix.
  EXPECT_EQ(failure_of([&] { p.normalize(grey); }).message, "Image normalization failed: 'image_mean'");
}

TEST(ImageProcessorTransforms, RescaleValuesAndFailures) {
  Json cfg = valid_config();
  CustomImageProcessor p(cfg);
  EXPECT_EQ(failure_of([&] { p.rescale(NdArray{{0}, {}}); }).message, "Cannot rescale empty image array");
  // 255 times the configured factor comes within 1e-12 of 1.
  const NdArray r = p.rescale(NdArray{{2}, {255, 255}});
  EXPECT_NEAR(r.data[0], 1.0, 1e-12);
  const double inf = std::numeric_limits<double>::infinity();
  // An infinite input value makes the rescaled result invalid, and it is refused with the
  // rescaling prefix.
  EXPECT_EQ(failure_of([&] { p.rescale(NdArray{{2}, {1, inf}}); }).message,
            "Image rescaling failed: Rescaling produced invalid values");
  cfg.erase("rescale_factor");
  p.set_cfg(cfg);
  // A missing rescale_factor is reported by its quoted key name under the rescaling prefix.
  EXPECT_EQ(failure_of([&] { p.rescale(NdArray{{1}, {1}}); }).message, "Image rescaling failed: 'rescale_factor'");
}

}  // namespace
}  // namespace zantrel::image_prep
