/*
 * Converts a BGR picture into the detector's planar float input, and turns the network's rows of
 * fractional boxes into pixel-space detections. prepare_input resizes into caller-held buffers,
 * maps each byte through a per-channel lookup table and writes the R, G and B planes; the
 * allocating overload wraps it with temporary buffers. decode_boxes reads a rank-2 or rank-3
 * output, filters rows by score and by box extent, scales them to the image and hands the
 * survivors to nms.
 */
#include "detection/backends/box_codec.h"

#include <algorithm>
#include <array>

#include "common/errors.h"
#include "detection/nms.h"
#include "imaging/picture.h"

namespace zantrel::detection {

const Tensor& prepare_input(const cv::Mat& bgr, int size, bool normalise, InputBuffers& buffers) {
  if (bgr.empty() || bgr.type() != CV_8UC3)
    throw ValueError("Detector input must be an H x W x 3 array of 8-bit values (BGR)");
  if (size <= 0) throw ValueError("Detector input size must be positive");

  // The image is stretched to a square without keeping its aspect ratio, so decode_boxes later
  // scales x by the width and y by the height independently.
  imaging::resize_into(bgr, size, size, imaging::Filter::Bilinear, buffers.resized, buffers.pass);
  const cv::Mat& resized = buffers.resized;

  // Every 8-bit value maps to one float per channel: build the table once per
  // call with the same float32 steps as element-wise arithmetic would take.
  static constexpr std::array<float, 3> kMean{0.485f, 0.456f, 0.406f};  // R, G, B
  static constexpr std::array<float, 3> kStd{0.229f, 0.224f, 0.225f};
  // 3 x 256 entries cover every byte value of each channel. For example, with normalise the red
  // byte 255 becomes (1 - 0.485) / 0.229, about 2.249.
  std::array<std::array<float, 256>, 3> table;
  for (int c = 0; c < 3; ++c) {
    for (int p = 0; p < 256; ++p) {
      float v = static_cast<float>(p) / 255.0f;
      if (normalise) v = (v - kMean[c]) / kStd[c];
      table[c][p] = v;
    }
  }

  Tensor& out = buffers.tensor;
  out.shape = {1, 3, size, size};
  const std::size_t plane = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
  // Every value is written below: the vector only grows (filled once, when
  // it first takes this size).
  out.data.resize(3 * plane);
  // The planes are laid out one after another (NCHW with N = 1): red at offset 0, green at plane,
  // blue at 2 * plane. For size 640 each plane holds 409600 floats.
  float* r = out.data.data();
  float* g = r + plane;
  float* b = g + plane;
  for (int y = 0; y < size; ++y) {
    const uint8_t* row = resized.ptr<uint8_t>(y);
    const std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(size);
    for (int x = 0; x < size; ++x) {
      // OpenCV stores pixels as B, G, R, so byte 2 feeds the red plane and byte 0 the blue plane.
      r[base + x] = table[0][row[3 * x + 2]];
      g[base + x] = table[1][row[3 * x + 1]];
      b[base + x] = table[2][row[3 * x + 0]];
    }
  }
  return out;
}

Tensor prepare_input(const cv::Mat& bgr, int size, bool normalise) {
  InputBuffers buffers;
  prepare_input(bgr, size, normalise, buffers);
  return std::move(buffers.tensor);
}

std::vector<Detection> decode_boxes(const Tensor& output, int image_height, int image_width, float conf_thres,
                                    float iou_thres, bool raise_score) {
  std::size_t rows = 0, cols = 0;
  if (output.shape.size() == 3) {
    // Rows are read from the start of data, so only the first batch entry is decoded.
    if (output.shape[0] < 1) throw ValueError("Detector output has an empty batch");
    rows = static_cast<std::size_t>(output.shape[1]);
    cols = static_cast<std::size_t>(output.shape[2]);
  } else if (output.shape.size() == 2) {
    rows = static_cast<std::size_t>(output.shape[0]);
    cols = static_cast<std::size_t>(output.shape[1]);
  } else {
    throw TypeError("Detector output must be rows of values (2 or 3 dimensions), got " +
                    std::to_string(output.shape.size()));
  }
  // Guards the pointer arithmetic below: row i starts at i * cols, so rows * cols values must
  // exist.
  if (output.data.size() < rows * cols) throw ValueError("Detector output holds fewer values than its shape");

  const float H = static_cast<float>(image_height);
  const float W = static_cast<float>(image_width);
  auto clamp = [](float v, float hi) { return std::max(std::min(v, hi), 0.0f); };

  std::vector<std::array<float, 4>> boxes;
  std::vector<float> scores;
  // With fewer than 5 columns no row carries a score, so nothing is decoded and the result is
  // empty.
  if (cols >= 5) {
    for (std::size_t i = 0; i < rows; ++i) {
      const float* row = output.data.data() + i * cols;
      const float cx = row[0], cy = row[1], w = row[2], h = row[3];
      float score = row[4];
      // The addition is done in double and capped. For example, 0.2 becomes 0.3 and 0.95 becomes
      // 1.0 before the comparison with conf_thres.
      if (raise_score) score = static_cast<float>(std::min(static_cast<double>(score) + 0.1, 1.0));
      if (score < conf_thres) continue;

      // Fractions become pixels in double, then are clamped to [0, W]. For example, cx 0.5 and w
      // 0.2 on W = 1000 give x1 = 400 and x2 = 600. A box wholly outside the image clamps to equal
      // ends and fails the strict test.
      const float x1 = clamp(static_cast<float>((double(cx) - double(w) / 2) * double(W)), W);
      const float x2 = clamp(static_cast<float>((double(cx) + double(w) / 2) * double(W)), W);
      if (!(x1 < x2)) continue;
      const float y1 = clamp(static_cast<float>((double(cy) - double(h) / 2) * double(H)), H);
      const float y2 = clamp(static_cast<float>((double(cy) + double(h) / 2) * double(H)), H);
      if (!(y1 < y2)) continue;

      boxes.push_back({x1, y1, x2, y2});
      scores.push_back(score);
    }
  }
  if (boxes.empty()) return {};

  const std::vector<int64_t> keep = nms(boxes, scores, static_cast<double>(iou_thres));
  std::vector<Detection> results;
  results.reserve(keep.size());
  for (int64_t i : keep) {
    // Indices from nms are checked before they index boxes and scores.
    if (i < 0 || static_cast<std::size_t>(i) >= boxes.size())
      throw RuntimeError("nms returned an index outside the candidates");
    Detection d;
    d.box = {boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3]};
    d.score = scores[i];
    results.push_back(d);
  }
  return results;
}

}  // namespace zantrel::detection
