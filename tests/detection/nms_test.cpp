#include "detection/nms.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.h"

namespace zantrel::detection {
namespace {

using Boxes = std::vector<std::array<float, 4>>;

TEST(Nms, KeepsByDecreasingScoreAndDropsOverlapsAboveThreshold) {
  const Boxes boxes{
      {0, 0, 10, 10},    // 0
      {1, 0, 11, 10},    // 1: IoU with 0 = 90/110 ~ 0.82
      {20, 20, 30, 30},  // 2: apart
      {5, 0, 15, 10},    // 3: IoU with 0 = 50/150 = 0.33, with 1 = 60/140 ~ 0.43
  };
  const std::vector<float> scores{0.6f, 0.9f, 0.5f, 0.7f};
  // 1 first (highest); 3 overlaps 1 by 0.43 <= 0.5: kept; 0 overlaps 1 by 0.82: dropped.
  EXPECT_EQ(nms(boxes, scores, 0.5), (std::vector<int64_t>{1, 3, 2}));
  // A lower threshold drops 3 as well.
  EXPECT_EQ(nms(boxes, scores, 0.4), (std::vector<int64_t>{1, 2}));
}

TEST(Nms, OverlapEqualToThresholdDoesNotSuppress) {
  // IoU exactly 1/3: intersection 50, union 150.
  const Boxes boxes{{0, 0, 10, 10}, {5, 0, 15, 10}};
  EXPECT_EQ(nms(boxes, {0.9f, 0.8f}, 1.0 / 3.0), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(nms(boxes, {0.9f, 0.8f}, 0.3), (std::vector<int64_t>{0}));
}

TEST(Nms, EqualScoresKeepIndexOrderAndNanScoresComeLast) {
  const Boxes boxes{{0, 0, 1, 1}, {10, 10, 11, 11}, {20, 20, 21, 21}};
  EXPECT_EQ(nms(boxes, {0.5f, 0.5f, 0.5f}, 0.5), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(nms(boxes, {std::nanf(""), 0.1f, 0.2f}, 0.5), (std::vector<int64_t>{2, 1, 0}));
}

TEST(Nms, CornersOutOfOrderAreMeasuredSorted) {
  // The same square twice, once with swapped corners: a full overlap.
  const Boxes boxes{{0, 0, 10, 10}, {10, 10, 0, 0}};
  EXPECT_EQ(nms(boxes, {0.9f, 0.8f}, 0.5), (std::vector<int64_t>{0}));
  // Degenerate boxes (no area) never suppress each other.
  const Boxes flat{{0, 0, 0, 10}, {0, 0, 0, 10}};
  EXPECT_EQ(nms(flat, {0.9f, 0.8f}, 0.5), (std::vector<int64_t>{0, 1}));
}

TEST(Nms, EmptyInputAndMismatchedLengths) {
  EXPECT_TRUE(nms({}, {}, 0.5).empty());
  EXPECT_THROW(nms({{0, 0, 1, 1}}, {}, 0.5), ValueError);
}

}  // namespace
}  // namespace zantrel::detection
