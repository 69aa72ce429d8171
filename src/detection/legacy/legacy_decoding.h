#pragma once
// Output decoding of the legacy detector models (families v10, v11, v13):
// the decoder chosen by the model version, score filtering, scaling back onto
// the caller's image and non-maximum suppression.
//
// The engine (legacy_engine.h) is the only caller; the functions are free so
// that the decoding can be exercised on hand-made outputs.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zantrel::detection::legacy {

// One output array of the network: its shape and, when its elements are
// 32-bit floats, its values in row-major order. Outputs of any other element
// type are kept with their shape only; they cannot be decoded.
struct OutputArray {
  std::vector<int64_t> shape;
  bool is_float32 = false;
  std::vector<float> values;
};

using Box = std::array<float, 4>;  // x1, y1, x2, y2 (or cx, cy, w, h before conversion)

// Boxes, scores and class ids of one image, index-aligned, at least one box.
struct DecodedBoxes {
  std::vector<Box> boxes;
  std::vector<float> scores;
  std::vector<int64_t> class_ids;
};

// Network input size and the size of the image being processed.
struct ImageScale {
  int input_width = 0;
  int input_height = 0;
  int img_width = 0;
  int img_height = 0;
};

using NmsFunction =
    std::function<std::vector<int64_t>(const std::vector<Box>&, const std::vector<float>&, double)>;

// What a decoder reads of the engine at the moment of the call.
struct DecodeContext {
  std::string version;     // model version name, e.g. "v11_small"
  float conf_threshold = 0.7f;
  float iou_threshold = 0.5f;
  ImageScale scale;
  NmsFunction nms;         // the shared detection::nms unless a caller sets another
};

// Network-input pixels to image pixels, in 32-bit arithmetic: x values (and
// widths) times img_width / input_width, y values (and heights) times
// img_height / input_height, dividing first. Nothing is clamped or reordered.
std::vector<Box> rescale_boxes(const std::vector<Box>& boxes, const ImageScale& scale);

// The decoder for the version ("v10"/"v11" prefix: corner rows, "v13":
// centre rows; case-sensitive, start of the text only). nullopt when nothing
// was detected, no decoder fits the version, or the outputs cannot be
// decoded; never throws.
std::optional<DecodedBoxes> smart_process_output(const std::vector<OutputArray>& outputs,
                                                 const DecodeContext& context);

// Rows [x1, y1, x2, y2, score, class, ...] in network-input pixels; a score
// must be strictly greater than the threshold. Throws on outputs it cannot
// decode.
std::optional<DecodedBoxes> process_output_v10_v11(const std::vector<OutputArray>& outputs,
                                                   const DecodeContext& context);

// Rows [cx, cy, w, h, score, ...] in network-input pixels, also laid out as
// 5 rows of N > 5 candidates (transposed first); class id 0 for every box;
// nms only from two boxes on. Throws on outputs it cannot decode.
std::optional<DecodedBoxes> process_output_v13(const std::vector<OutputArray>& outputs,
                                               const DecodeContext& context);

}  // namespace zantrel::detection::legacy
