// The inner loops of the resampler.
#include "imaging/resample_kernels.h"

#include <algorithm>

namespace zantrel::imaging::detail {

namespace {

constexpr int32_t kHalf = 1 << (kPrecisionBits - 1);

inline uint8_t clip8(int32_t v) {
  v >>= kPrecisionBits;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

template <int C>
void horizontal_rows(const cv::Mat& src, int y_first, const Kernel& kx, cv::Mat& dst) {
  const int out_w = dst.cols;
  for (int y = 0; y < dst.rows; ++y) {
    const uint8_t* s = src.ptr<uint8_t>(y_first + y);
    uint8_t* d = dst.ptr<uint8_t>(y);
    for (int xx = 0; xx < out_w; ++xx) {
      const int32_t* k = &kx.w[static_cast<std::size_t>(xx) * kx.ksize];
      const uint8_t* p = s + static_cast<std::size_t>(kx.lo[xx]) * C;
      const int n = kx.n[xx];
      int32_t acc[C];
      for (int c = 0; c < C; ++c) acc[c] = kHalf;
      for (int t = 0; t < n; ++t)
        for (int c = 0; c < C; ++c) acc[c] += static_cast<int32_t>(p[t * C + c]) * k[t];
      for (int c = 0; c < C; ++c) d[xx * C + c] = clip8(acc[c]);
    }
  }
}

}  // namespace

void horizontal_pass(const cv::Mat& src, int y_first, const Kernel& kx, cv::Mat& dst) {
  switch (src.channels()) {
    case 1: horizontal_rows<1>(src, y_first, kx, dst); break;
    case 2: horizontal_rows<2>(src, y_first, kx, dst); break;
    case 3: horizontal_rows<3>(src, y_first, kx, dst); break;
    default: horizontal_rows<4>(src, y_first, kx, dst); break;
  }
}

void vertical_pass(const cv::Mat& src, int shift, const Kernel& ky, cv::Mat& dst) {
  const int len = dst.cols * dst.channels();
  std::vector<int32_t> acc(len);
  for (int yy = 0; yy < dst.rows; ++yy) {
    std::fill(acc.begin(), acc.end(), kHalf);
    const int32_t* k = &ky.w[static_cast<std::size_t>(yy) * ky.ksize];
    const int first = ky.lo[yy] - shift;
    for (int t = 0; t < ky.n[yy]; ++t) {
      const uint8_t* s = src.ptr<uint8_t>(first + t);
      const int32_t w = k[t];
      int32_t* a = acc.data();
      for (int i = 0; i < len; ++i) a[i] += static_cast<int32_t>(s[i]) * w;
    }
    uint8_t* d = dst.ptr<uint8_t>(yy);
    for (int i = 0; i < len; ++i) d[i] = clip8(acc[i]);
  }
}

}  // namespace zantrel::imaging::detail
