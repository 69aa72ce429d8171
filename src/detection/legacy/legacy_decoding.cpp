/*
 * Turns the first network output into boxes for one image. squeezed_first_output checks that
 * output and views it as a two-dimensional Matrix, and a decoder chosen by the version prefix
 * filters its rows by score. rescale_boxes then maps the coordinates onto the image, the caller's
 * nms function picks the survivors, and pick copies them out. The decoders share nothing but the
 * DecodeContext they are handed, and smart_process_output turns their exceptions into nullopt.
 */
#include "detection/legacy/legacy_decoding.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "common/errors.h"

namespace zantrel::detection::legacy {
namespace {

// A two-dimensional view of the first output after every dimension of
// length 1 has been removed; `transposed` swaps the roles of rows and columns.
struct Matrix {
  const float* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  bool transposed = false;

  // A plain lookup is row-major. When the view is transposed, rows and cols have already been
  // swapped, so at(r, c) reads element (c, r) of the stored layout: for a 5 x 8400 output seen as
  // 8400 x 5, at(10, 4) reads data[4 * 8400 + 10].
  float at(std::size_t r, std::size_t c) const {
    return transposed ? data[c * rows + r] : data[r * cols + c];
  }
};

Matrix squeezed_first_output(const std::vector<OutputArray>& outputs) {
  if (outputs.empty()) throw ValueError("the network gave no outputs");
  const OutputArray& first = outputs.front();
  if (!first.is_float32) throw TypeError("the first output does not hold 32-bit floats");
  // Dimensions of length 1 are dropped while the product of all dimensions is formed, so shape (1,
  // 1, 300, 6) gives a 300 x 6 view and (1, 5, 8400) a 5 x 8400 one.
  std::vector<int64_t> dims;
  std::size_t count = 1;
  for (int64_t d : first.shape) {
    if (d < 0) throw ValueError("the first output has a negative dimension");
    count *= static_cast<std::size_t>(d);
    if (d != 1) dims.push_back(d);
  }
  // The value count must match that product, which keeps every later at() call inside the array.
  if (count != first.values.size()) throw ValueError("the first output holds fewer or more values than its shape");
  if (dims.size() != 2)
    throw ValueError("the first output has " + std::to_string(dims.size()) + " dimensions after squeezing, not 2");
  Matrix m;
  m.data = first.values.data();
  m.rows = static_cast<std::size_t>(dims[0]);
  m.cols = static_cast<std::size_t>(dims[1]);
  return m;
}

// Float to 64-bit integer dropping the fraction; a value that has no such
// integer (not a number, out of range) gives the smallest one, the value
// x86-64's conversion instruction yields, here without undefined behaviour.
int64_t class_index(float v) {
  const double d = v;
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Copies the entries nms kept, in the order nms returned them. An index outside the boxes throws,
// and smart_process_output turns that into nullopt.
DecodedBoxes pick(const std::vector<Box>& boxes, const std::vector<float>& scores,
                  const std::vector<int64_t>& class_ids, const std::vector<int64_t>& keep) {
  DecodedBoxes out;
  out.boxes.reserve(keep.size());
  out.scores.reserve(keep.size());
  out.class_ids.reserve(keep.size());
  for (int64_t i : keep) {
    if (i < 0 || static_cast<std::size_t>(i) >= boxes.size())
      throw ValueError("nms returned index " + std::to_string(i) + " outside 0.." +
                       std::to_string(boxes.size() - 1));
    out.boxes.push_back(boxes[i]);
    out.scores.push_back(scores[i]);
    out.class_ids.push_back(class_ids[i]);
  }
  return out;
}

// Only outputs with at least one box above the threshold reach this point, so an output with no
// such box never needs an nms function.
std::vector<int64_t> run_nms(const std::vector<Box>& boxes, const std::vector<float>& scores,
                             const DecodeContext& context) {
  if (!context.nms) throw RuntimeError("no nms function");
  return context.nms(boxes, scores, static_cast<double>(context.iou_threshold));
}

}  // namespace

// Each coordinate is divided by the input size before the image size multiplies it. With a 640 x
// 640 input and a 1280 x 720 image, x1 = 320 becomes 0.5 * 1280 = 640 and y1 = 320 becomes 0.5 *
// 720 = 360.
std::vector<Box> rescale_boxes(const std::vector<Box>& boxes, const ImageScale& scale) {
  const float in_w = static_cast<float>(scale.input_width);
  const float in_h = static_cast<float>(scale.input_height);
  const float im_w = static_cast<float>(scale.img_width);
  const float im_h = static_cast<float>(scale.img_height);
  const Box divisor{in_w, in_h, in_w, in_h};
  const Box factor{im_w, im_h, im_w, im_h};
  std::vector<Box> out(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (int k = 0; k < 4; ++k) {
      const float ratio = boxes[i][k] / divisor[k];
      out[i][k] = ratio * factor[k];
    }
  }
  return out;
}

std::optional<DecodedBoxes> process_output_v10_v11(const std::vector<OutputArray>& outputs,
                                                   const DecodeContext& context) {
  const Matrix m = squeezed_first_output(outputs);
  // Fewer than six columns leaves no class column; the result is nullopt rather than an error.
  if (m.cols < 6) return std::nullopt;

  const float conf = context.conf_threshold;
  std::vector<Box> boxes;
  std::vector<float> scores;
  std::vector<int64_t> class_ids;
  for (std::size_t r = 0; r < m.rows; ++r) {
    const float score = m.at(r, 4);
    // The comparison is negated so that a NaN score is skipped too, as is a score equal to the
    // threshold.
    if (!(score > conf)) continue;
    boxes.push_back({m.at(r, 0), m.at(r, 1), m.at(r, 2), m.at(r, 3)});
    scores.push_back(score);
    class_ids.push_back(class_index(m.at(r, 5)));
  }
  if (boxes.empty()) return std::nullopt;

  boxes = rescale_boxes(boxes, context.scale);
  const std::vector<int64_t> keep = run_nms(boxes, scores, context);
  return pick(boxes, scores, class_ids, keep);
}

std::optional<DecodedBoxes> process_output_v13(const std::vector<OutputArray>& outputs,
                                               const DecodeContext& context) {
  Matrix m = squeezed_first_output(outputs);
  // One candidate per column: 5 rows of N > 5 candidates.
  if (m.rows == 5 && m.cols > 5) {
    // The transposed view avoids a copy: rows become the N candidates and the five values become
    // columns. A 5 x 5 output is not transposed and stays five rows of five values.
    m.transposed = true;
    std::swap(m.rows, m.cols);
  }
  if (m.cols < 5)
    throw ValueError("a v13 output needs 5 values per candidate, it has " + std::to_string(m.cols));

  const float conf = context.conf_threshold;
  std::vector<Box> centres;
  std::vector<float> scores;
  for (std::size_t r = 0; r < m.rows; ++r) {
    const float score = m.at(r, 4);
    if (!(score > conf)) continue;
    centres.push_back({m.at(r, 0), m.at(r, 1), m.at(r, 2), m.at(r, 3)});
    scores.push_back(score);
  }
  if (centres.empty()) return std::nullopt;
  const std::vector<int64_t> class_ids(centres.size(), 0);

  // Rescaling in centre form scales cx and w by the same x factor, so the corners come out in
  // image pixels: cx = 100 and w = 40 give x1 = 80 and x2 = 120.
  centres = rescale_boxes(centres, context.scale);
  std::vector<Box> corners(centres.size());
  for (std::size_t i = 0; i < centres.size(); ++i) {
    const auto& [cx, cy, w, h] = centres[i];
    const float half_w = w / 2.0f;
    const float half_h = h / 2.0f;
    corners[i] = {cx - half_w, cy - half_h, cx + half_w, cy + half_h};
  }
  // A single box has nothing to suppress, so nms is not called for it.
  if (corners.size() < 2) return DecodedBoxes{std::move(corners), std::move(scores), class_ids};

  const std::vector<int64_t> keep = run_nms(corners, scores, context);
  return pick(corners, scores, class_ids, keep);
}

std::optional<DecodedBoxes> smart_process_output(const std::vector<OutputArray>& outputs,
                                                 const DecodeContext& context) {
  try {
    const std::string_view version = context.version;
    // Only the start of the version text is compared. Any other name, such as "vxx", gets nullopt
    // without the outputs being read.
    if (version.starts_with("v10") || version.starts_with("v11")) return process_output_v10_v11(outputs, context);
    if (version.starts_with("v13")) return process_output_v13(outputs, context);
    return std::nullopt;
  } catch (const std::exception&) {
    // Outputs this decoder cannot read mean no plates for the image.
    return std::nullopt;
  }
}

}  // namespace zantrel::detection::legacy
