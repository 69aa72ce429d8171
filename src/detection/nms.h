#pragma once
// Greedy non-maximum suppression by intersection over union, shared by every
// detector generation.
#include <array>
#include <cstdint>
#include <vector>

namespace zantrel::detection {

// Boxes are [x1, y1, x2, y2] in pixels, scores in the same order. Candidates
// are visited by decreasing score (equal scores: lower index first); a
// candidate is kept unless its intersection over union with a candidate kept
// before it exceeds iou_threshold (equal does not suppress). Returns the kept
// indices in the order kept.
//
// Areas are continuous ((x2 - x1) * (y2 - y1), no edge pixel added); a box
// whose corners are out of order is measured with its corners sorted, so the
// unclamped boxes of the legacy decoders compare sensibly. Two boxes whose
// union is empty have an overlap of 0.
std::vector<int64_t> nms(const std::vector<std::array<float, 4>>& boxes, const std::vector<float>& scores,
                         double iou_threshold);

}  // namespace zantrel::detection
