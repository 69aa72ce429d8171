/*
 * Greedy suppression over scored boxes. Indices are sorted by score, and each box is turned once
 * into a corner-sorted rectangle that carries its area. Each candidate, in score order, is then
 * tested against the boxes already kept.
 */
#include "detection/nms.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/errors.h"

namespace zantrel::detection {
namespace {

struct Rect {
  double x1, y1, x2, y2, area;
};

Rect to_rect(const std::array<float, 4>& b) {
  Rect r{std::min<double>(b[0], b[2]), std::min<double>(b[1], b[3]), std::max<double>(b[0], b[2]),
         std::max<double>(b[1], b[3]), 0.0};
  // Because the corners are sorted first, the area is never negative. For example, [10, 0, 0, 5]
  // becomes x1 0, x2 10, y1 0, y2 5, with area 50.
  r.area = (r.x2 - r.x1) * (r.y2 - r.y1);
  return r;
}

double iou(const Rect& a, const Rect& b) {
  const double w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  const double h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  // For disjoint or edge-touching boxes, w or h is zero or negative. Requiring both to be positive
  // stops two negatives from multiplying into a false overlap.
  const double inter = (w > 0 && h > 0) ? w * h : 0.0;
  const double uni = a.area + b.area - inter;
  return uni > 0 ? inter / uni : 0.0;
}

}  // namespace

std::vector<int64_t> nms(const std::vector<std::array<float, 4>>& boxes, const std::vector<float>& scores,
                         double iou_threshold) {
  if (boxes.size() != scores.size())
    throw ValueError("nms: " + std::to_string(boxes.size()) + " boxes but " + std::to_string(scores.size()) +
                     " scores");
  std::vector<int64_t> order(boxes.size());
  std::iota(order.begin(), order.end(), 0);
  // A score that is not a number sorts last, so the ordering stays strict.
  auto key = [&](int64_t i) {
    return std::isnan(scores[i]) ? -std::numeric_limits<float>::infinity() : scores[i];
  };
  // stable_sort keeps equal scores in index order, so ties are settled by index.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return key(a) > key(b); });

  std::vector<Rect> rects;
  rects.reserve(boxes.size());
  for (const auto& b : boxes) rects.push_back(to_rect(b));

  std::vector<int64_t> kept;
  for (int64_t candidate : order) {
    bool keep = true;
    for (int64_t k : kept) {
      // Example: [0,0,10,10] and [5,0,15,10] overlap by 50 with a union of 150, giving 0.333. At a
      // threshold of 0.3, the lower-scored box is dropped.
      if (iou(rects[candidate], rects[k]) > iou_threshold) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(candidate);
  }
  return kept;
}

}  // namespace zantrel::detection
