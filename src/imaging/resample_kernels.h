#pragma once
// Internal to the picture layer: the fixed-point resampling kernels.
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/picture.h"

namespace zantrel::imaging::detail {

constexpr int kPrecisionBits = 32 - 8 - 2;

// Per output sample: first source index, tap count, and ksize fixed-point
// weights (zero past the tap count).
struct Kernel {
  int ksize = 0;
  std::vector<int> lo;
  std::vector<int> n;
  std::vector<int32_t> w;
};

Kernel make_kernel(int in_size, double in0, double in1, int out_size, Filter f);
// make_kernel's kernel for these values, made once per thread and handed out
// again while it is among the kernels the thread used most recently.
std::shared_ptr<const Kernel> cached_kernel(int in_size, double in0, double in1, int out_size, Filter f);

// Rows y_first .. y_first + dst.rows of src, resampled along x into dst.
void horizontal_pass(const cv::Mat& src, int y_first, const Kernel& kx, cv::Mat& dst);
// dst resampled along y from src, whose row 0 is source row `shift`.
void vertical_pass(const cv::Mat& src, int shift, const Kernel& ky, cv::Mat& dst);

// For tests: run the plain loops even where the vector loops could run.
void force_plain_loops(bool on);

}  // namespace zantrel::imaging::detail
