// Resampling in the separable convolution form, with integer arithmetic that
// gives exactly the reference library's bytes:
//  - per output sample, the filter is centred at (i + 0.5) * scale and
//    stretched by max(scale, 1), so a shrink averages every source pixel;
//  - weights are normalised in double precision, then stored as fixed point
//    with 22 fractional bits (rounded half away from zero);
//  - the horizontal pass runs first into an 8-bit picture (only over the
//    rows the vertical pass will read), then the vertical pass; a pass whose
//    size does not change is skipped;
//  - each sum starts at one half and is shifted back and clipped to 0..255.
#include "imaging/resample_kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "common/kept_memory.h"
#include "imaging/picture.h"

namespace zantrel::imaging {

namespace {

constexpr double kPi = 3.14159265358979323846;

double box_filter(double x) { return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; }

double bilinear_filter(double x) {
  if (x < 0.0) x = -x;
  return x < 1.0 ? 1.0 - x : 0.0;
}

double hamming_filter(double x) {
  if (x < 0.0) x = -x;
  if (x == 0.0) return 1.0;
  if (x >= 1.0) return 0.0;
  x = x * kPi;
  // The window's constants are single precision in the reference.
  return std::sin(x) / x * (0.54f + 0.46f * std::cos(x));
}

double bicubic_filter(double x) {
  constexpr double a = -0.5;
  if (x < 0.0) x = -x;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
  if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
  return 0.0;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x = x * kPi;
  return std::sin(x) / x;
}

double lanczos_filter(double x) {
  if (-3.0 <= x && x < 3.0) return sinc(x) * sinc(x / 3);
  return 0.0;
}

struct FilterDef {
  double support;
  double (*fn)(double);
};

FilterDef filter_def(Filter f) {
  switch (f) {
    case Filter::Box: return {0.5, box_filter};
    case Filter::Bilinear: return {1.0, bilinear_filter};
    case Filter::Hamming: return {1.0, hamming_filter};
    case Filter::Bicubic: return {2.0, bicubic_filter};
    case Filter::Lanczos: return {3.0, lanczos_filter};
    case Filter::Nearest: break;
  }
  throw ValueError("no convolution filter for nearest");
}

// Support of each filter as the reduce-first step of thumbnails counts it.
double filter_support(Filter f) { return f == Filter::Nearest ? 0.0 : filter_def(f).support; }

}  // namespace

namespace detail {

Kernel make_kernel(int in_size, double in0, double in1, int out_size, Filter f) {
  const FilterDef def = filter_def(f);
  const double scale = (in1 - in0) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = def.support * filterscale;
  Kernel k;
  k.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  if (out_size > std::numeric_limits<int>::max() / k.ksize / 8) throw ValueError("picture too large to resize");
  k.lo.resize(out_size);
  k.n.resize(out_size);
  k.w.assign(static_cast<std::size_t>(out_size) * k.ksize, 0);
  std::vector<double> pre(k.ksize);
  const double ss = 1.0 / filterscale;
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = in0 + (xx + 0.5) * scale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      const double w = def.fn((x + xmin - center + 0.5) * ss);
      pre[x] = w;
      ww += w;
    }
    int32_t* out = &k.w[static_cast<std::size_t>(xx) * k.ksize];
    for (int x = 0; x < xmax; ++x) {
      double w = pre[x];
      if (ww != 0.0) w /= ww;
      out[x] = w < 0 ? static_cast<int32_t>(-0.5 + w * (1 << kPrecisionBits))
                     : static_cast<int32_t>(0.5 + w * (1 << kPrecisionBits));
    }
    k.lo[xx] = xmin;
    k.n[xx] = std::max(xmax, 0);
  }
  return k;
}

// Weights depend only on these five values, and a thread resizes between
// the same few sizes over and over (a worker: the detector's input, the
// thumbnail, and plate crops of a handful of sizes): each thread keeps the
// kernels it used last and hands them out again, replacing the one unused
// longest, until it gives its kept memory back (common/kept_memory.h).
// Kernels larger than kLargestKeptWeights (a resize to more than a few
// thousand pixels) are made and dropped, so a thread keeps at most kKept x
// 128 KB.
namespace {
struct KernelCache {
  struct Entry {
    int in_size = -1, out_size = -1;
    double in0 = 0, in1 = 0;
    Filter filter = Filter::Nearest;
    uint64_t used = 0;  // when last handed out; 0: empty
    std::shared_ptr<const Kernel> kernel;
  };
  static constexpr std::size_t kKept = 32;
  std::array<Entry, kKept> kept;
  uint64_t clock = 0;
};
thread_local KernelCache t_kernels;
void release_kernels() { t_kernels = KernelCache{}; }
const bool kKernelsReleasable = register_kept_memory(&release_kernels);
}  // namespace

std::shared_ptr<const Kernel> cached_kernel(int in_size, double in0, double in1, int out_size, Filter f) {
  constexpr std::size_t kLargestKeptWeights = std::size_t{1} << 15;
  auto& [kept, clock] = t_kernels;
  ++clock;
  KernelCache::Entry* oldest = &kept[0];
  for (KernelCache::Entry& e : kept) {
    if (e.kernel && e.in_size == in_size && e.out_size == out_size && e.in0 == in0 && e.in1 == in1 && e.filter == f) {
      e.used = clock;
      return e.kernel;
    }
    if (e.used < oldest->used) oldest = &e;
  }
  auto kernel = std::make_shared<const Kernel>(make_kernel(in_size, in0, in1, out_size, f));
  if (kernel->w.size() <= kLargestKeptWeights) *oldest = KernelCache::Entry{in_size, out_size, in0, in1, f, clock, kernel};
  return kernel;
}

}  // namespace detail

namespace {

using detail::Kernel;

void check_source(const cv::Mat& src) {
  if (src.depth() != CV_8U || src.dims != 2 || src.channels() < 1 || src.channels() > 4) {
    throw ValueError("resize needs an 8-bit array of 1 to 4 channels");
  }
  if (src.empty()) throw ValueError("cannot resize an empty picture");
}

void check_size(int width, int height) {
  if (width < 1 || height < 1) throw ValueError("height and width must be > 0");
}

// Nearest: the source position starts at box0 + scale/2 and grows by scale
// per output sample (summed step by step, as the reference does).
std::vector<int> nearest_index(int in_size, double in0, double in1, int out_size) {
  const double scale = (in1 - in0) / out_size;
  std::vector<int> idx(out_size);
  double pos = in0 + scale * 0.5;
  for (int i = 0; i < out_size; ++i) {
    const int v = pos < 0.0 ? -1 : static_cast<int>(pos);
    idx[i] = std::clamp(v, 0, in_size - 1);
    pos += scale;
  }
  return idx;
}

// Arrays a resample writes: the result and the horizontal pass's
// intermediate, new for each call or kept by the caller.
struct Targets {
  cv::Mat* out = nullptr;      // the caller's result array (create()d), or none for a new one
  cv::Mat* scratch = nullptr;  // the caller's intermediate, grown when needed

  cv::Mat result(int height, int width, int type) const {
    if (!out) return cv::Mat(height, width, type);
    out->create(height, width, type);
    return *out;
  }
  cv::Mat intermediate(int height, int width, int type) const {
    if (!scratch) return cv::Mat(height, width, type);
    if (scratch->cols != width || scratch->type() != type || scratch->rows < height) scratch->create(height, width, type);
    return scratch->rowRange(0, height);
  }
};

cv::Mat resample_nearest(const cv::Mat& src, int width, int height, const double box[4], const Targets& to) {
  const std::vector<int> xs = nearest_index(src.cols, box[0], box[2], width);
  const std::vector<int> ys = nearest_index(src.rows, box[1], box[3], height);
  const int c = src.channels();
  cv::Mat out = to.result(height, width, src.type());
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = src.ptr<uint8_t>(ys[y]);
    uint8_t* d = out.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = s + static_cast<std::size_t>(xs[x]) * c;
      for (int ch = 0; ch < c; ++ch) d[x * c + ch] = p[ch];
    }
  }
  return out;
}

cv::Mat resample(const cv::Mat& src, int width, int height, Filter filter, const double box_in[4],
                 const Targets& to = {}) {
  // The reference takes the source box in single precision.
  double box[4];
  for (int i = 0; i < 4; ++i) box[i] = static_cast<float>(box_in[i]);
  if (filter == Filter::Nearest) return resample_nearest(src, width, height, box, to);
  const bool need_h = width != src.cols || box[0] != 0.0 || box[2] != width;
  const bool need_v = height != src.rows || box[1] != 0.0 || box[3] != height;
  if (!need_h && !need_v) {
    cv::Mat out = to.result(height, width, src.type());
    src.copyTo(out);
    return out;
  }
  const auto kx_kept = detail::cached_kernel(src.cols, box[0], box[2], width, filter);
  const auto ky_kept = detail::cached_kernel(src.rows, box[1], box[3], height, filter);
  const Kernel& kx = *kx_kept;
  const Kernel& ky = *ky_kept;
  // Rows of the source that the vertical pass reads.
  const int y_first = ky.lo.front();
  const int y_last = ky.lo.back() + ky.n.back();
  if (!need_v) {  // the horizontal pass alone, straight into the result
    cv::Mat out = to.result(height, width, src.type());
    detail::horizontal_pass(src, y_first, kx, out);
    return out;
  }
  cv::Mat cur = src;
  int shift = 0;
  if (need_h) {
    cur = to.intermediate(y_last - y_first, width, src.type());
    detail::horizontal_pass(src, y_first, kx, cur);
    shift = y_first;
  }
  cv::Mat out = to.result(height, width, src.type());
  detail::vertical_pass(cur, shift, ky, out);
  return out;
}

// Alpha premultiplied with rounding, and back (alpha 0 and 255 leave the
// colour as it is; else colour * 255 / alpha, cut at 255).
cv::Mat premultiply(const cv::Mat& rgba) {
  cv::Mat out(rgba.size(), CV_8UC4);
  for (int y = 0; y < rgba.rows; ++y) {
    const uint8_t* s = rgba.ptr<uint8_t>(y);
    uint8_t* d = out.ptr<uint8_t>(y);
    for (int x = 0; x < rgba.cols * 4; x += 4) {
      const unsigned a = s[x + 3];
      for (int c = 0; c < 3; ++c) {
        const unsigned t = s[x + c] * a + 128;
        d[x + c] = static_cast<uint8_t>(((t >> 8) + t) >> 8);
      }
      d[x + 3] = static_cast<uint8_t>(a);
    }
  }
  return out;
}

void unpremultiply_in_place(cv::Mat& rgba) {
  for (int y = 0; y < rgba.rows; ++y) {
    uint8_t* d = rgba.ptr<uint8_t>(y);
    for (int x = 0; x < rgba.cols * 4; x += 4) {
      const unsigned a = d[x + 3];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < 3; ++c) d[x + c] = static_cast<uint8_t>(std::min(255u, 255u * d[x + c] / a));
    }
  }
}

// Box average of fx x fy blocks of the region [b0, b2) x [b1, b3); blocks cut
// by the region's right or bottom edge average the pixels they have.
cv::Mat reduce(const cv::Mat& src, int fx, int fy, const int b[4]) {
  const int c = src.channels();
  const int ow = (b[2] - b[0] + fx - 1) / fx, oh = (b[3] - b[1] + fy - 1) / fy;
  cv::Mat out(oh, ow, src.type());
  std::vector<uint32_t> sums(static_cast<std::size_t>(ow) * c);
  for (int oy = 0; oy < oh; ++oy) {
    const int y0 = b[1] + oy * fy, y1 = std::min(b[3], y0 + fy);
    std::fill(sums.begin(), sums.end(), 0u);
    for (int y = y0; y < y1; ++y) {
      const uint8_t* s = src.ptr<uint8_t>(y);
      for (int ox = 0; ox < ow; ++ox) {
        const int x0 = b[0] + ox * fx, x1 = std::min(b[2], x0 + fx);
        for (int x = x0; x < x1; ++x)
          for (int ch = 0; ch < c; ++ch) sums[ox * c + ch] += s[x * c + ch];
      }
    }
    uint8_t* d = out.ptr<uint8_t>(oy);
    for (int ox = 0; ox < ow; ++ox) {
      const int x0 = b[0] + ox * fx, x1 = std::min(b[2], x0 + fx);
      const uint64_t n = static_cast<uint64_t>(x1 - x0) * (y1 - y0);
      const uint64_t mult = (uint64_t{1} << 24) / n;
      for (int ch = 0; ch < c; ++ch) {
        d[ox * c + ch] = static_cast<uint8_t>(((sums[ox * c + ch] + n / 2) * mult) >> 24);
      }
    }
  }
  return out;
}

cv::Mat resize_mat(const cv::Mat& src, int width, int height, Filter filter) {
  const double box[4] = {0.0, 0.0, static_cast<double>(src.cols), static_cast<double>(src.rows)};
  return resample(src, width, height, filter, box);
}

// Resize that first reduces by whole factors while the picture stays at
// least `gap` times the target size, then resamples the rest of the way.
cv::Mat resize_reducing(const cv::Mat& src, int width, int height, Filter filter, double gap) {
  double box[4] = {0.0, 0.0, static_cast<double>(src.cols), static_cast<double>(src.rows)};
  if (filter != Filter::Nearest) {
    int fx = static_cast<int>((box[2] - box[0]) / width / gap);
    int fy = static_cast<int>((box[3] - box[1]) / height / gap);
    if (fx < 1) fx = 1;
    if (fy < 1) fy = 1;
    if (fx > 1 || fy > 1) {
      // The region the filter can reach, widened by its support.
      const double support = filter_support(filter) - 0.5;
      const double sx = support * ((box[2] - box[0]) / width);
      const double sy = support * ((box[3] - box[1]) / height);
      const int rb[4] = {std::max(0, static_cast<int>(box[0] - sx)), std::max(0, static_cast<int>(box[1] - sy)),
                         std::min(src.cols, static_cast<int>(std::ceil(box[2] + sx))),
                         std::min(src.rows, static_cast<int>(std::ceil(box[3] + sy)))};
      const cv::Mat reduced = reduce(src, fx, fy, rb);
      const double nb[4] = {(box[0] - rb[0]) / fx, (box[1] - rb[1]) / fy, (box[2] - rb[0]) / fx,
                            (box[3] - rb[1]) / fy};
      return resample(reduced, width, height, filter, nb);
    }
  }
  return resample(src, width, height, filter, box);
}

}  // namespace

Picture resize(const Picture& picture, int width, int height, Filter filter) {
  check_size(width, height);
  check_source(picture.mat());
  if (width == picture.width() && height == picture.height()) return picture.clone();
  if (picture.mode() == Mode::RGBA && filter != Filter::Nearest) {
    cv::Mat out = resize_mat(premultiply(picture.mat()), width, height, filter);
    unpremultiply_in_place(out);
    return Picture(out, Mode::RGBA);
  }
  return Picture(resize_mat(picture.mat(), width, height, filter), picture.mode());
}

cv::Mat resize(const cv::Mat& pixels, int width, int height, Filter filter) {
  check_size(width, height);
  check_source(pixels);
  return resize_mat(pixels, width, height, filter);
}

void resize_into(const cv::Mat& pixels, int width, int height, Filter filter, cv::Mat& out, cv::Mat& scratch) {
  check_size(width, height);
  check_source(pixels);
  const double box[4] = {0.0, 0.0, static_cast<double>(pixels.cols), static_cast<double>(pixels.rows)};
  resample(pixels, width, height, filter, box, Targets{&out, &scratch});
}

cv::Size thumbnail_size(int width, int height, int max_width, int max_height) {
  if (max_width < 1 || max_height < 1) throw ValueError("thumbnail bounds must be at least 1 x 1");
  if (width < 1 || height < 1) throw ValueError("cannot make a thumbnail of an empty picture");
  int x = max_width, y = max_height;
  if (x >= width && y >= height) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  // Of floor and ceil of the ideal side, the one whose aspect ratio is
  // closer (floor on a tie), at least 1.
  auto pick = [](double number, auto key) {
    const double lo = std::floor(number), hi = std::ceil(number);
    const double best = key(lo) <= key(hi) ? lo : hi;
    return std::max(static_cast<int>(best), 1);
  };
  if (static_cast<double>(x) / y >= aspect) {
    const double yd = y;
    x = pick(yd * aspect, [&](double n) { return std::fabs(aspect - n / yd); });
  } else {
    const double xd = x;
    y = pick(xd / aspect, [&](double n) { return n == 0.0 ? 0.0 : std::fabs(aspect - xd / n); });
  }
  return {x, y};
}

Picture thumbnail(const Picture& picture, int max_width, int max_height, Filter filter) {
  check_source(picture.mat());
  const cv::Size size = thumbnail_size(picture.width(), picture.height(), max_width, max_height);
  if (size.width == picture.width() && size.height == picture.height()) return picture;
  if (picture.mode() == Mode::RGBA && filter != Filter::Nearest) {
    // Pictures with alpha are resized premultiplied, without the reduce step.
    cv::Mat out = resize_mat(premultiply(picture.mat()), size.width, size.height, filter);
    unpremultiply_in_place(out);
    return Picture(out, Mode::RGBA);
  }
  return Picture(resize_reducing(picture.mat(), size.width, size.height, filter, 2.0), picture.mode());
}

}  // namespace zantrel::imaging
