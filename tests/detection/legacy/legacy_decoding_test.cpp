// Output decoding of the legacy models on hand-made network outputs, with an
// nms stand-in that records its calls.
#include "detection/legacy/legacy_decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "detection/nms.h"

namespace zantrel::detection::legacy {
namespace {

// Shape and values are not checked against each other, which lets tests build mismatched outputs.
OutputArray float_output(std::vector<int64_t> shape, std::vector<float> values) {
  OutputArray o;
  o.shape = std::move(shape);
  o.is_float32 = true;
  o.values = std::move(values);
  return o;
}

// An output of `n` candidate rows of `c` values; rows beyond those given are zero.
OutputArray rows_output(std::vector<int64_t> shape, int64_t n, int64_t c, const std::vector<std::vector<float>>& rows,
                        bool one_per_column = false) {
  // Value k of row r lands at r*c+k, or at k*n+r when one_per_column is set, so each candidate
  // becomes a column. For n=8400, the score (k=4) of row 1 goes to 33601.
  std::vector<float> v(static_cast<std::size_t>(n * c), 0.0f);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t k = 0; k < rows[r].size(); ++k)
      v[one_per_column ? k * n + r : r * c + k] = rows[r][k];
  return float_output(std::move(shape), std::move(v));
}

// The arguments that one nms call received.
struct NmsCall {
  std::vector<Box> boxes;
  std::vector<float> scores;
  double iou = 0;
};

// A context whose nms records every call and answers with the real nms, or
// with `answer` when one is set.
struct Recorder {
  std::vector<NmsCall> calls;
  // When set, returned as is, so tests can fix the order or give an index out of range.
  std::optional<std::vector<int64_t>> answer;

  // The defaults map a 640 by 640 input onto 1280 by 720, which scales x by 2 and y by 1.125, with
  // confidence 0.7 and IoU 0.5.
  DecodeContext context(const std::string& version, ImageScale scale = {640, 640, 1280, 720}, float conf = 0.7f,
                        float iou = 0.5f) {
    DecodeContext c;
    c.version = version;
    c.conf_threshold = conf;
    c.iou_threshold = iou;
    c.scale = scale;
    // Captures this, so the Recorder must outlive every use of the returned context.
    c.nms = [this](const std::vector<Box>& b, const std::vector<float>& s, double t) {
      calls.push_back({b, s, t});
      return answer ? *answer : detection::nms(b, s, t);
    };
    return c;
  }
};

void expect_box(const Box& got, const Box& want) {
  // Exact comparison; the message names the failing coordinate.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], want[k]) << "coordinate " << k;
}

TEST(LegacyRescale, ScalesXByWidthAndYByHeightWithoutClamping) {
  const ImageScale scale{640, 640, 1280, 720};
  // With factors of 2 and 1.125, -10 becomes -20 and 650 becomes 1300, beyond the 1280 width,
  // which shows there is no clamping.
  const auto out = rescale_boxes({{64, 64, 320, 128}, {-10, 0, 650, 640}}, scale);
  ASSERT_EQ(out.size(), 2u);
  expect_box(out[0], {128, 72, 640, 144});
  expect_box(out[1], {-20, 0, 1300, 720});

  // Dividing first, in 32-bit arithmetic: 100 / 3 then times 7.
  const auto odd = rescale_boxes({{100, 100, 1, 1}}, {3, 3, 7, 7});
  EXPECT_EQ(odd[0][0], (100.0f / 3.0f) * 7.0f);
  EXPECT_EQ(odd[0][2], (1.0f / 3.0f) * 7.0f);
}

TEST(LegacyDecodeV10V11, OneRowAboveTheThresholdIsRescaled) {
  Recorder rec;
  // Rows are x1, y1, x2, y2, score, class. The first row's 0.5 is at or below 0.7, so only the
  // second survives: 64, 64, 320, 128 become 128, 72, 640, 144.
  const auto out = rows_output({1, 300, 6}, 300, 6, {{1, 1, 2, 2, 0.5f, 1}, {64, 64, 320, 128, 0.9f, 0}});
  const auto got = smart_process_output({out}, rec.context("v11_small"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->boxes.size(), 1u);
  expect_box(got->boxes[0], {128, 72, 640, 144});
  EXPECT_EQ(got->scores[0], 0.9f);
  EXPECT_EQ(got->class_ids[0], 0);
  // nms sees the rescaled corners, even for a single candidate.
  ASSERT_EQ(rec.calls.size(), 1u);
  ASSERT_EQ(rec.calls[0].boxes.size(), 1u);
  expect_box(rec.calls[0].boxes[0], {128, 72, 640, 144});
  // 0.5f is exact, so it compares equal to the double 0.5.
  EXPECT_EQ(rec.calls[0].iou, 0.5);
}

TEST(LegacyDecodeV10V11, ThresholdIsStrictlyGreater) {
  for (const char* version : {"v10_nano", "v11_large", "v10"}) {
    SCOPED_TRACE(version);
    Recorder rec;
    const float at = 0.7f;
    // The smallest float above 0.7f, so a score at the threshold fails and this one passes.
    const float above = std::nextafter(at, 1.0f);
    EXPECT_FALSE(smart_process_output({rows_output({1, 300, 6}, 300, 6, {{0, 0, 10, 10, at, 0}})},
                                      rec.context(version))
                     .has_value());
    EXPECT_TRUE(rec.calls.empty()) << "nms is not called when no row passes";
    const auto got =
        smart_process_output({rows_output({1, 300, 6}, 300, 6, {{0, 0, 10, 10, above, 0}})}, rec.context(version));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->scores[0], above);
  }
}

TEST(LegacyDecodeV10V11, ClassColumnDropsTheFraction) {
  Recorder rec;
  // Keeping all four indices lets every row reach the result.
  rec.answer = std::vector<int64_t>{0, 1, 2, 3};
  const auto out = rows_output({1, 300, 6}, 300, 6,
                               {{0, 0, 10, 10, 0.9f, 2.0f},
                                {20, 0, 30, 10, 0.9f, 2.7f},
                                {40, 0, 50, 10, 0.9f, -1.5f},
                                {60, 0, 70, 10, 0.9f, std::nanf("")}});
  const auto got = smart_process_output({out}, rec.context("v11_small"));
  ASSERT_TRUE(got.has_value());
  // The expected ids follow truncation toward zero: 2.7 gives 2 and -1.5 gives -1, and NaN is
  // expected to give the lowest int64.
  EXPECT_EQ(got->class_ids, (std::vector<int64_t>{2, 2, -1, std::numeric_limits<int64_t>::min()}));
}

TEST(LegacyDecodeV10V11, ResultFollowsTheOrderNmsReturns) {
  Recorder rec;
  rec.answer = std::vector<int64_t>{2, 0};
  // A two-dimensional {300, 6} output is accepted too.
  const auto out = rows_output({300, 6}, 300, 6,
                               {{0, 0, 64, 64, 0.8f, 0}, {0, 0, 64, 64, 0.75f, 1}, {320, 320, 384, 384, 0.95f, 2}});
  const auto got = smart_process_output({out}, rec.context("v10_small", {640, 640, 640, 640}));
  ASSERT_TRUE(got.has_value());
  // Indices 2 and 0 pick class 2 (score 0.95) and then class 0 (score 0.8).
  EXPECT_EQ(got->class_ids, (std::vector<int64_t>{2, 0}));
  EXPECT_EQ(got->scores, (std::vector<float>{0.95f, 0.8f}));
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].scores, (std::vector<float>{0.8f, 0.75f, 0.95f})) << "row order into nms";

  // The real nms drops the overlapping weaker box and lists by score.
  Recorder real;
  // Rows 0 and 1 share a box, so the real nms drops 0.75; row 2 does not overlap and leads with
  // 0.95.
  const auto kept = smart_process_output({out}, real.context("v10_small", {640, 640, 640, 640}));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->class_ids, (std::vector<int64_t>{2, 0}));
}

TEST(LegacyDecodeV10V11, UndecodableOutputsGiveNothing) {
  Recorder rec;
  const auto ctx = rec.context("v11_small");
  const std::vector<float> row{64, 64, 320, 128, 0.9f, 0};
  // Five columns; one candidate (squeezes to one dimension); 16-bit floats.
  EXPECT_FALSE(smart_process_output({rows_output({1, 300, 5}, 300, 5, {{64, 64, 320, 128, 0.9f}})}, ctx));
  EXPECT_FALSE(smart_process_output({float_output({1, 1, 6}, row)}, ctx));
  OutputArray half;
  half.shape = {1, 300, 6};
  EXPECT_FALSE(smart_process_output({half}, ctx));
  // No outputs at all; a shape that does not match the values.
  EXPECT_FALSE(smart_process_output({}, ctx));
  // The shape implies 12 values, but only 6 are given.
  EXPECT_FALSE(smart_process_output({float_output({1, 2, 6}, row)}, ctx));
  // None of these reached nms.
  EXPECT_TRUE(rec.calls.empty());

  // An nms that fails, or answers an index outside the candidates.
  DecodeContext failing = ctx;
  failing.nms = [](const std::vector<Box>&, const std::vector<float>&, double) -> std::vector<int64_t> {
    throw std::runtime_error("nms failed");
  };
  EXPECT_FALSE(smart_process_output({rows_output({1, 300, 6}, 300, 6, {row})}, failing));
  // The only candidate has index 0, so 1 is out of range.
  rec.answer = std::vector<int64_t>{1};
  EXPECT_FALSE(smart_process_output({rows_output({1, 300, 6}, 300, 6, {row})}, rec.context("v11_small")));
}

TEST(LegacyDecodeV10V11, OnlyTheFirstOutputIsRead) {
  Recorder rec;
  const auto first = rows_output({1, 300, 6}, 300, 6, {{64, 64, 320, 128, 0.9f, 0}});
  // Has no values, and its shape fits no decoder.
  OutputArray other;  // not decodable, ignored
  other.shape = {7};
  const auto got = smart_process_output({first, other}, rec.context("v11_nano"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->boxes.size(), 1u);
}

TEST(LegacyDecodeVersion, PrefixChoosesTheDecoder) {
  // Both decoders read this output, differently: as corners (v10/v11) or as
  // a centre and size (v13).
  const auto out = rows_output({1, 300, 6}, 300, 6, {{64, 64, 320, 128, 0.9f, 0}});
  const Box corners{64, 64, 320, 128};
  // The centre is (64, 64) and the size is 320 by 128, giving 64-160=-96, 64-64=0, 64+160=224 and
  // 64+64=128.
  const Box from_centre{-96, 0, 224, 128};
  struct Case {
    const char* version;
    std::optional<Box> box;
  };
  // A nullopt box means no result is expected. Matching is case-sensitive and by prefix only:
  // "V13", " v13", "v12" and the empty string give nothing.
  for (const Case& c : {Case{"v10_nano", corners}, Case{"v11_large", corners}, Case{"v10", corners},
                        Case{"v13_small", from_centre}, Case{"v13", from_centre}, Case{"vxx", std::nullopt},
                        Case{"V13_large", std::nullopt}, Case{"V10_nano", std::nullopt},
                        Case{"v12_small", std::nullopt}, Case{" v13_small", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.version);
    Recorder rec;
    const auto got = smart_process_output({out}, rec.context(c.version, {640, 640, 640, 640}));
    ASSERT_EQ(got.has_value(), c.box.has_value());
    if (got) expect_box(got->boxes.at(0), *c.box);
  }
}

TEST(LegacyDecodeV13, SingleCentreBoxBecomesCornersWithoutNms) {
  Recorder rec;
  const auto out = rows_output({1, 300, 5}, 300, 5, {{100, 50, 40, 20, 0.9f}});
  const auto got = smart_process_output({out}, rec.context("v13_large", {640, 640, 640, 640}));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->boxes.size(), 1u);
  // A centre of (100, 50) and a size of 40 by 20 give corners 80, 40, 120, 60 at identity scale.
  expect_box(got->boxes[0], {80, 40, 120, 60});
  EXPECT_EQ(got->scores[0], 0.9f);
  EXPECT_EQ(got->class_ids, (std::vector<int64_t>{0}));
  EXPECT_TRUE(rec.calls.empty()) << "nms is skipped below two boxes";
}

TEST(LegacyDecodeV13, CentresScaleLikeTheirAxisBeforeConversion) {
  Recorder rec;
  // On 640 x 640 into 1280 x 720: cx, w double; cy, h times 1.125.
  const auto got = smart_process_output({rows_output({1, 300, 5}, 300, 5, {{100, 64, 40, 32, 0.9f}})},
                                        rec.context("v13_nano"));
  ASSERT_TRUE(got.has_value());
  // cx 100 becomes 200 and w 40 becomes 80, giving x from 160 to 240; cy 64 becomes 72 and h 32
  // becomes 36, giving y from 54 to 90.
  expect_box(got->boxes[0], {160, 54, 240, 90});
}

TEST(LegacyDecodeV13, FiveRowsOfCandidatesAreTransposed) {
  const std::vector<std::vector<float>> rows{{100, 50, 40, 20, 0.9f}, {400, 300, 60, 30, 0.8f}, {10, 10, 4, 4, 0.1f}};
  Recorder a, b;
  // A 5 by 8400 layout, with each candidate a column; the third candidate's 0.1 fails, leaving two
  // boxes.
  const auto columns = smart_process_output({rows_output({1, 5, 8400}, 8400, 5, rows, true)},
                                            a.context("v13_large", {640, 640, 640, 640}));
  const auto plain = smart_process_output({rows_output({1, 8400, 5}, 8400, 5, rows)},
                                          b.context("v13_large", {640, 640, 640, 640}));
  ASSERT_TRUE(columns.has_value());
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(columns->boxes.size(), 2u);
  EXPECT_EQ(columns->boxes, plain->boxes);
  EXPECT_EQ(columns->scores, plain->scores);
  // 400±30 and 300±15 give 370, 285, 430, 315.
  expect_box(columns->boxes[1], {370, 285, 430, 315});
}

TEST(LegacyDecodeV13, FiveByFiveIsNotTransposed) {
  // Read as rows, only row 1 passes (score in column 4); read as columns,
  // several candidates would pass.
  Recorder rec;
  const std::vector<float> m{
      10, 10, 4, 4, 0.1f,    //
      0.95f, 50, 40, 20, 0.9f,  //
      30, 30, 4, 4, 0.2f,    //
      40, 40, 4, 4, 0.3f,    //
      50, 50, 4, 4, 0.4f,
  };
  // Square output is read row by row, so only the row with 0.9 in column 4 passes.
  const auto got = smart_process_output({float_output({1, 5, 5}, m)}, rec.context("v13_small", {640, 640, 640, 640}));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->boxes.size(), 1u);
  EXPECT_EQ(got->scores[0], 0.9f);
}

TEST(LegacyDecodeV13, TwoBoxesGoThroughNmsInItsOrder) {
  Recorder rec;
  rec.answer = std::vector<int64_t>{1, 0};
  // Five values by six candidates, laid out in columns; the four zero candidates fail the
  // threshold.
  const auto out = rows_output({1, 5, 6}, 6, 5, {{100, 100, 40, 20, 0.9f}, {110, 100, 40, 20, 0.8f}}, true);
  const auto got = smart_process_output({out}, rec.context("v13_middle", {640, 640, 640, 640}, 0.7f, 0.45f));
  ASSERT_EQ(rec.calls.size(), 1u);
  ASSERT_EQ(rec.calls[0].boxes.size(), 2u);
  // A centre of (100, 100) and a size of 40 by 20 give 80, 90, 120, 110.
  expect_box(rec.calls[0].boxes[0], {80, 90, 120, 110});
  expect_box(rec.calls[0].boxes[1], {90, 90, 130, 110});
  EXPECT_EQ(rec.calls[0].iou, static_cast<double>(0.45f));
  // The float 0.45f is widened to double, which differs from the literal 0.45.
  EXPECT_NE(rec.calls[0].iou, 0.45);
  ASSERT_TRUE(got.has_value());
  // The answer {1, 0} puts the 0.8 candidate first.
  EXPECT_EQ(got->scores, (std::vector<float>{0.8f, 0.9f}));
  expect_box(got->boxes[0], {90, 90, 130, 110});

  // With the real nms the two overlap and only the stronger stays.
  Recorder real;
  // The overlap is 30 by 20, or 600, and the union is 800+800-600, or 1000; an IoU of 0.6 exceeds
  // the default 0.5, so only 0.9 stays.
  const auto kept = smart_process_output({out}, real.context("v13_middle", {640, 640, 640, 640}));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->scores, (std::vector<float>{0.9f}));
}

TEST(LegacyDecodeV13, UndecodableOutputsGiveNothing) {
  Recorder rec;
  const auto ctx = rec.context("v13_large");
  EXPECT_FALSE(smart_process_output({rows_output({1, 300, 4}, 300, 4, {{100, 50, 40, 20}})}, ctx))
      << "fewer than five columns";
  EXPECT_FALSE(smart_process_output({float_output({1, 1, 5}, {100, 50, 40, 20, 0.9f})}, ctx)) << "one dimension";
  OutputArray half;
  // Not marked float32, which stands for a 16-bit output.
  half.shape = {1, 5, 8400};
  EXPECT_FALSE(smart_process_output({half}, ctx)) << "16-bit floats";
  // Equal to the threshold: dropped.
  EXPECT_FALSE(smart_process_output({rows_output({1, 300, 5}, 300, 5, {{100, 50, 40, 20, 0.7f}})}, ctx));
}

}  // namespace
}  // namespace zantrel::detection::legacy
