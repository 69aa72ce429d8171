#pragma once
// Image preparation and box decoding of the generation-14/16 detectors.
#include <opencv2/core.hpp>

#include <vector>

#include "pipeline/model_api.h"
#include "detection/backends/tensor.h"

namespace zantrel::detection {

// The network input for an H x W x 3 BGR array (CV_8UC3; anything else is a
// ValueError): the whole image stretched to size x size with the picture
// layer's bilinear filter (convolution form), channels reversed to R, G, B,
// scaled by 1/255 in float32 and, when `normalise`, standardised with the
// ImageNet mean (0.485, 0.456, 0.406) and deviation (0.229, 0.224, 0.225).
// Shape 1 x 3 x size x size. The caller's array is not modified.
Tensor prepare_input(const cv::Mat& bgr, int size, bool normalise);

// Arrays one thread keeps for the inputs it prepares one after the other:
// the tensor and the resampler's result and intermediate. Each is reused as
// it is while the sizes stay the same and is never zero-filled before it is
// written.
struct InputBuffers {
  Tensor tensor;
  cv::Mat resized, pass;
};

// The same input, written into buffers.tensor (returned).
const Tensor& prepare_input(const cv::Mat& bgr, int size, bool normalise, InputBuffers& buffers);

// Plate boxes from the network output: rows of (cx, cy, w, h, score) as
// fractions of the image, in a batch (rank 3: the first entry is decoded) or
// as a plain table (rank 2). Rows with fewer than 5 values are skipped.
// With `raise_score` each score becomes min(score + 0.1, 1.0) first. Rows
// scoring below conf_thres, and boxes that are empty after clamping to the
// image (0..width, 0..height), are dropped; the rest pass through nms with
// iou_thres, and come out in the order nms keeps them.
std::vector<Detection> decode_boxes(const Tensor& output, int image_height, int image_width, float conf_thres,
                                    float iou_thres, bool raise_score);

}  // namespace zantrel::detection
