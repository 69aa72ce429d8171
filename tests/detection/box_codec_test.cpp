/*
 * Checks both ends of a detector run. prepare_input turns a BGR byte image into a 1x3xSxS float
 * tensor that must match golden tensors bit for bit, with or without kept InputBuffers.
 * decode_boxes reads rows of centre, size and score as fractions, scales them to pixels, clamps
 * them to the image, drops empty or low-scoring boxes and runs non-maximum suppression.
 */
#include "detection/backends/box_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "common/errors.h"
#include "fixtures/detector_models.h"

namespace zantrel::detection {
namespace {

using zantrel::testkit::synthetic_bgr;

std::string read_data(const std::string& name) {
  std::ifstream f(std::string(DETECTION_TEST_DATA) + "/" + name, std::ios::binary);
  // A missing data file throws instead of yielding an empty string, so the test fails loudly
  // rather than comparing against nothing.
  if (!f) throw std::runtime_error("missing test data " + name);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}


// The reference tensor: lut[c][u8[c, y, x]] (see the golden script).
std::vector<float> golden_tensor(const std::string& u8_name, bool v14) {
  const std::string u8 = read_data(u8_name);
  const std::string lut_bytes = read_data(v14 ? "prep_lut_v14.f32" : "prep_lut_v16.f32");
  // The table holds 256 floats per channel entry; the bytes are copied in host float layout.
  std::vector<float> lut(lut_bytes.size() / 4);
  std::memcpy(lut.data(), lut_bytes.data(), lut_bytes.size());
  // The golden bytes are planar, three channels of plane bytes each: for a 320 x 320 tensor plane
  // is 102400, and i = 102400 is the first byte of channel 1.
  const std::size_t plane = u8.size() / 3;
  std::vector<float> out(u8.size());
  for (std::size_t i = 0; i < u8.size(); ++i) {
    // Generation 14 looks each byte up in its own channel's table; generation 16 uses the first
    // table for every channel.
    const std::size_t c = v14 ? i / plane : 0;
    out[i] = lut[c * 256 + static_cast<uint8_t>(u8[i])];
  }
  return out;
}

TEST(PrepareInput, MatchesReferenceTensorsBitForBit) {
  struct Case {
    const char* golden;
    int width, height, size;
  };
  // Kept buffers for every case in turn (a larger input, then a smaller, then
  // the larger again), next to a fresh tensor each time.
  InputBuffers buffers;
  for (const Case& c : {Case{"prep_shrink_1280x720_320.u8", 1280, 720, 320}, Case{"prep_enlarge_37x23_64.u8", 37, 23, 64},
                        Case{"prep_shrink_1280x720_320.u8", 1280, 720, 320}}) {
    const cv::Mat image = synthetic_bgr(c.width, c.height);
    // A copy taken before any call, so that afterwards the test can show prepare_input left the
    // input untouched.
    const cv::Mat before = image.clone();
    for (bool v14 : {true, false}) {
      const auto want = golden_tensor(c.golden, v14);
      const Tensor fresh = prepare_input(image, c.size, v14);
      // The buffered overload returns a reference, whose address joins the fresh tensor's in one
      // list.
      for (const Tensor* t : {&fresh, &prepare_input(image, c.size, v14, buffers)}) {
        SCOPED_TRACE(std::string(c.golden) + (v14 ? " v14" : " v16") + (t == &fresh ? "" : ", kept buffers"));
        EXPECT_EQ(t->shape, (std::vector<int64_t>{1, 3, c.size, c.size}));
        ASSERT_EQ(t->data.size(), want.size());
        std::size_t mismatches = 0, first = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
          // memcmp compares bit patterns, so -0.0 against 0.0 or differing NaNs count as
          // mismatches; the post-increment records only the first index.
          if (std::memcmp(&t->data[i], &want[i], sizeof(float)) != 0 && mismatches++ == 0) first = i;
        }
        EXPECT_EQ(mismatches, 0u) << "first at " << first << ": " << t->data[first] << " vs " << want[first];
      }
    }
    EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0) << "the caller's array was modified";
  }
}

TEST(PrepareInput, RefusesArraysThatAreNotBgrBytes) {
  // Only three-channel bytes pass: one, two and four channels, and three-channel floats, are all
  // ValueError.
  EXPECT_THROW(prepare_input(cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)), 32, true), ValueError);
  EXPECT_THROW(prepare_input(cv::Mat(8, 8, CV_8UC4, cv::Scalar(1)), 32, false), ValueError);
  EXPECT_THROW(prepare_input(cv::Mat(8, 8, CV_8UC2, cv::Scalar(1)), 32, false), ValueError);
  EXPECT_THROW(prepare_input(cv::Mat(8, 8, CV_32FC3, cv::Scalar(1)), 32, false), ValueError);
}

TEST(PrepareInput, ReadsRegionsOfLargerArraysInPlace) {
  const cv::Mat big = synthetic_bgr(1280, 720);
  // The region is a view whose rows keep the stride of the 1280-pixel parent, so it is not
  // continuous; its tensor must still equal that of a compact clone.
  const cv::Mat region = big(cv::Rect(100, 50, 400, 300));
  const Tensor a = prepare_input(region, 64, true);
  const Tensor b = prepare_input(region.clone(), 64, true);
  EXPECT_EQ(a.data, b.data);
}

// ---- Box decoding -----------------------------------------------------------

Tensor rows_tensor(const std::vector<std::vector<float>>& rows, bool batched = true) {
  // With no rows the column count defaults to 5, so an empty input still has a well-formed shape.
  const std::size_t cols = rows.empty() ? 5 : rows.front().size();
  std::vector<float> data;
  for (const auto& r : rows) data.insert(data.end(), r.begin(), r.end());
  if (batched) return Tensor({1, static_cast<int64_t>(rows.size()), static_cast<int64_t>(cols)}, data);
  return Tensor({static_cast<int64_t>(rows.size()), static_cast<int64_t>(cols)}, data);
}

using Box = std::array<double, 4>;

TEST(DecodeBoxes, ScalesFractionsByImageWidthAndHeight) {
  // Height comes before width: with W = 1280 and H = 720, x1 = (0.5 - 0.125) * 1280 = 480 and y1 =
  // (0.5 - 0.05) * 720 = 324.
  const auto out = decode_boxes(rows_tensor({{0.5f, 0.5f, 0.25f, 0.1f, 0.9f}}), 720, 1280, 0.25f, 0.5f, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].box, (Box{480.0, 324.0, 800.0, 396.0}));
  EXPECT_EQ(out[0].score, static_cast<double>(0.9f));
  // Five-column rows carry no class.
  EXPECT_FALSE(out[0].class_id.has_value());
}

TEST(DecodeBoxes, ScoreRaiseAndThresholdInSinglePrecision) {
  // Generation 14: score + 0.1 (capped at 1.0) is tested and reported.
  const auto raised = decode_boxes(rows_tensor({{0.2f, 0.2f, 0.1f, 0.1f, 0.16f},
                                                {0.5f, 0.5f, 0.1f, 0.1f, 0.14f},
                                                {0.8f, 0.8f, 0.1f, 0.1f, 0.95f}}),
                                   100, 100, 0.25f, 0.5f, true);
  // 0.16 + 0.1 = 0.26 passes 0.25, 0.14 + 0.1 = 0.24 does not, and 0.95 + 0.1 is capped at 1.0.
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0].score, 1.0);  // 0.95 -> 1.0, and first by score
  EXPECT_EQ(raised[1].score, static_cast<double>(0.26f));
  // The corner is worked in double from float inputs, then rounded to float: (0.2 - 0.05) * 100,
  // about 15.
  EXPECT_DOUBLE_EQ(raised[1].box[0], static_cast<double>(static_cast<float>((double(0.2f) - double(0.1f) / 2) * 100)));

  // Generation 16: a score equal to the threshold passes unchanged.
  const float conf = 0.3f;
  const auto plain = decode_boxes(rows_tensor({{0.5f, 0.5f, 0.1f, 0.1f, conf}, {0.2f, 0.2f, 0.1f, 0.1f, 0.29f}}), 100,
                                  100, conf, 0.5f, false);
  // The threshold is inclusive: 0.3 passes and 0.29 is dropped.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].score, static_cast<double>(conf));
}

TEST(DecodeBoxes, ClampsToTheImageAndDropsEmptyBoxes) {
  const auto out = decode_boxes(rows_tensor({
                                    {0.95f, 0.5f, 0.2f, 0.2f, 0.9f},   // past the right edge: x2 = W
                                    {0.5f, 0.98f, 0.2f, 0.2f, 0.8f},   // past the bottom: y2 = H
                                    {0.05f, 0.3f, 0.2f, 0.2f, 0.7f},   // past the left: x1 = 0
                                    {1.5f, 0.5f, 0.2f, 0.2f, 0.99f},   // wholly right: x1 = x2 = W
                                    {0.5f, -0.5f, 0.2f, 0.2f, 0.99f},  // wholly above: y1 = y2 = 0
                                    {0.5f, 0.5f, 0.0f, 0.2f, 0.99f},   // zero width
                                    {0.5f, 0.5f, 0.2f, -0.1f, 0.99f},  // negative height
                                }),
                                200, 400, 0.25f, 0.5f, false);
  // The image is 400 wide and 200 high. The four rows of zero or negative size go, including those
  // clamped flat, and the survivors come out in score order 0.9, 0.8, 0.7.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].box[2], 400.0);
  EXPECT_EQ(out[1].box[3], 200.0);
  EXPECT_EQ(out[2].box[0], 0.0);
  for (const auto& d : out) {
    EXPECT_LT(d.box[0], d.box[2]);
    EXPECT_LT(d.box[1], d.box[3]);
  }
}

TEST(DecodeBoxes, OutputLayouts) {
  const std::vector<std::vector<float>> rows{{0.3f, 0.3f, 0.2f, 0.2f, 0.6f}, {0.7f, 0.7f, 0.2f, 0.2f, 0.9f}};
  const auto batched = decode_boxes(rows_tensor(rows, true), 300, 300, 0.25f, 0.5f, false);
  const auto flat = decode_boxes(rows_tensor(rows, false), 300, 300, 0.25f, 0.5f, false);
  ASSERT_EQ(batched.size(), 2u);
  ASSERT_EQ(flat.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(batched[i].box, flat[i].box);
    EXPECT_EQ(batched[i].score, flat[i].score);
  }

  // Two batch entries: only the first is decoded.
  Tensor two({2, 1, 5}, {0.5f, 0.5f, 0.2f, 0.2f, 0.9f, 0.2f, 0.2f, 0.1f, 0.1f, 0.9f});
  // Only the first batch entry is decoded: x1 = (0.5 - 0.1) * 100 = 40.
  const auto first = decode_boxes(two, 100, 100, 0.25f, 0.5f, false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NEAR(first[0].box[0], 40.0, 1e-4);

  // Rows of four values are skipped; rows of six are read from their first five.
  EXPECT_TRUE(decode_boxes(Tensor({1, 1, 4}, {0.5f, 0.5f, 0.2f, 0.9f}), 100, 100, 0.25f, 0.5f, false).empty());
  const auto six = decode_boxes(Tensor({1, 1, 6}, {0.5f, 0.5f, 0.2f, 0.2f, 0.9f, 7.0f}), 100, 100, 0.25f, 0.5f, false);
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].score, static_cast<double>(0.9f));

  EXPECT_TRUE(decode_boxes(Tensor({1, 0, 5}), 100, 100, 0.25f, 0.5f, false).empty());
  // Rank 1 is a TypeError, while an empty batch is a ValueError.
  EXPECT_THROW(decode_boxes(Tensor({5}), 100, 100, 0.25f, 0.5f, false), TypeError);
  EXPECT_THROW(decode_boxes(Tensor({0, 50, 5}), 100, 100, 0.25f, 0.5f, false), ValueError);
}

TEST(DecodeBoxes, OverlapsGoThroughNmsInScoreOrderWithTheSinglePrecisionThreshold) {
  // On a 512 x 512 image: A = [0, 0, 160, 128], B = [0, 0, 144, 64] inside A,
  // IoU exactly 9/20 = 0.45. C stands apart with the best score.
  const std::vector<std::vector<float>> rows{
      {0.15625f, 0.125f, 0.3125f, 0.25f, 0.8f},    // A
      {0.140625f, 0.0625f, 0.28125f, 0.125f, 0.7f},  // B
      {0.75f, 0.75f, 0.1f, 0.1f, 0.9f},            // C
  };
  // 0.45 arrives as the float 0.449999988...: an IoU of 0.45 exceeds it.
  const auto suppressed = decode_boxes(rows_tensor(rows), 512, 512, 0.25f, 0.45f, false);
  // A (0.8) survives and removes B, and C heads the list by score.
  ASSERT_EQ(suppressed.size(), 2u);
  EXPECT_EQ(suppressed[0].score, static_cast<double>(0.9f));  // C first: nms order, not row order
  EXPECT_EQ(suppressed[1].box, (Box{0.0, 0.0, 160.0, 128.0}));

  // At 0.46 the overlap stays below the threshold, so B is kept and comes last by score.
  const auto kept = decode_boxes(rows_tensor(rows), 512, 512, 0.25f, 0.46f, false);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2].box, (Box{0.0, 0.0, 144.0, 64.0}));
}

}  // namespace
}  // namespace zantrel::detection
