/*
 * Prepares plate pictures for the recogniser's encoder. The constructor copies a mapping
 * configuration and checks its keys and ranges once. operator() then checks the picture,
 * optionally centre-crops and resizes it, and copies its bytes into a double array. It optionally
 * normalises and rescales that array in place, and finally lays it out channels first as float32.
 * Every transform re-reads its settings from cfg_ on each call, so set_cfg affects later calls
 * without a new validation. Failures surface as ValueError, with an inner step's text wrapped
 * under the outer step's prefix.
 */
#include "recognition/image_prep/custom_image_processor.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/errors.h"
#include "recognition/image_prep/config_values.h"

namespace zantrel::image_prep {

namespace {

constexpr int64_t kMaxConfigSide = 8192;
constexpr int kMaxImageSide = 16384;

// Integer value for range checks; integers beyond int64 saturate.
int64_t int_of(const Json& v) {
  // Unsigned values above INT64_MAX saturate here instead of reaching to_int, which would throw.
  // The range checks then refuse them with their own too-large message.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return to_int(v);
}

// Called only after is_number has passed, so v is a number or a truth value; truth values count as
// 1.0 and 0.0.
double num_of(const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); }

// cfg[key] with the failures of a plain mapping lookup.
const Json& lookup(const Json& map, const std::string& key) {
  // A container that is not a mapping gives TypeError. An absent key gives KeyError whose text is
  // the key in single quotes, e.g. 'size'.
  if (!map.is_object()) throw TypeError("'" + kind_name(map) + "' object is not subscriptable");
  auto it = map.find(key);
  if (it == map.end()) throw KeyError(quoted_key(key));
  return *it;
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ",";
    s += std::to_string(shape[i]);
  }
  // A one-element shape keeps a trailing comma: {3} prints as "(3,)", while {1,1,3} prints as
  // "(1,1,3)".
  if (shape.size() == 1) s += ",";
  return s + ")";
}

// Per-channel values of image_mean / image_std as 64-bit floats; a lone
// number counts as one value.
std::vector<double> float_list(const Json& v) {
  std::vector<double> out;
  if (v.is_array()) {
    out.reserve(v.size());
    // Each element goes through to_double, so a numeric text such as "0.5" put in through set_cfg,
    // which skips validation, still reads as 0.5.
    for (const auto& e : v) out.push_back(to_double(e));
  } else {
    out.push_back(to_double(v));
  }
  return out;
}

size_t element_count(const std::vector<int64_t>& shape) {
  size_t n = 1;
  // Negative sides count as zero. Callers use the product only to detect empty arrays before
  // normalising or rescaling.
  for (auto d : shape) n *= static_cast<size_t>(d < 0 ? 0 : d);
  return n;
}

std::string error_text(const std::exception& e) { return e.what(); }

// An array is only usable when its data fill its shape exactly; anything
// else is not a numeric array and is refused before it is read.
void check_array(const NdArray& a) {
  // Multiplies the sides with an overflow guard, skipped for a zero side so it never divides by
  // zero, then compares the product with the data length. Shape {2,3,3} needs exactly 18 values. A
  // zero side makes the needed count 0, so empty data passes here and is refused as empty by the
  // caller.
  size_t n = 1;
  for (auto d : a.shape) {
    if (d < 0) throw TypeError("expected a numeric array, got a negative dimension");
    const auto side = static_cast<size_t>(d);
    if (side != 0 && n > std::numeric_limits<size_t>::max() / side)
      throw TypeError("expected a numeric array, got a shape too large");
    n *= side;
  }
  if (n != a.data.size())
    throw TypeError("expected a numeric array, got " + std::to_string(a.data.size()) + " values for shape " +
                    shape_text(a.shape));
}

}  // namespace

const std::vector<std::string>& CustomImageProcessor::required_keys() {
  static const std::vector<std::string> keys{"crop_size", "do_center_crop", "do_normalize", "do_rescale",
                                             "do_resize", "image_mean", "image_std", "resample",
                                             "rescale_factor", "size"};
  return keys;
}

NdArray to_array(const imaging::Picture& picture) {
  NdArray out;
  const int h = picture.height(), w = picture.width(), c = picture.channels();
  if (picture.mode() == imaging::Mode::L)
    out.shape = {h, w};
  else
    out.shape = {h, w, c};
  // Rows are read through stride, which may exceed width x channels when rows are padded. Only the
  // first width x channels bytes of each row are copied, as values 0 to 255.
  out.data.resize(static_cast<size_t>(h) * w * c);
  double* dst = out.data.data();
  const size_t row = static_cast<size_t>(w) * c;
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = picture.data() + static_cast<size_t>(y) * picture.stride();
    for (size_t i = 0; i < row; ++i) *dst++ = src[i];
  }
  return out;
}

CustomImageProcessor::CustomImageProcessor(const Json& cfg) {
  // validate_cfg runs only from this constructor, so a later set_expected_keys or set_cfg call
  // does not re-check the configuration.
  expected_keys_ = required_keys();
  if (!cfg.is_object()) throw TypeError("Expected dict or DotMap, got " + kind_name(cfg));
  cfg_ = cfg;
  validate_cfg();
}

void CustomImageProcessor::set_cfg(Json cfg) {
  // Null is accepted so the configuration can be cleared. After that, switch_on and every lookup
  // throw TypeError mentioning NoneType.
  if (!cfg.is_object() && !cfg.is_null())
    throw TypeError("cfg must be a dict or None, not " + kind_name(cfg));
  cfg_ = std::move(cfg);
}

void CustomImageProcessor::validate_cfg() const {
  if (expected_keys_) {
    // Presence of every listed key is checked before any value. A configuration that lacks 'size'
    // and also has a bad 'image_mean' therefore reports the missing key.
    for (const auto& key : *expected_keys_)
      if (!cfg_.contains(key)) throw ValueError("Missing required key '" + key + "' in configuration");
  }

  const Json& size = lookup(cfg_, "size");
  if (!size.is_object()) throw ValueError("Configuration 'size' must be a dictionary");
  if (!size.contains("height") || !size.contains("width"))
    throw ValueError("Configuration 'size' must contain 'height' and 'width' keys");
  const Json& height = size["height"];
  const Json& width = size["width"];
  // is_integer lets truth values pass, so a height of true reads as 1 and is accepted, while a
  // float such as 224.0 is refused.
  if (!is_integer(height) || !is_integer(width)) throw ValueError("Image height and width must be integers");
  if (int_of(height) <= 0 || int_of(width) <= 0) throw ValueError("Image height and width must be positive");
  if (int_of(height) > kMaxConfigSide || int_of(width) > kMaxConfigSide)
    throw ValueError("Image dimensions too large (max: 8192x8192)");

  const Json& mean = lookup(cfg_, "image_mean");
  const Json& std_dev = lookup(cfg_, "image_std");
  // Exactly three entries are required per list, and each is read by index in the loop below.
  if (!mean.is_array() || mean.size() != 3)
    throw ValueError("Configuration 'image_mean' must be a list/tuple with 3 values");
  if (!std_dev.is_array() || std_dev.size() != 3)
    throw ValueError("Configuration 'image_std' must be a list/tuple with 3 values");
  for (size_t i = 0; i < 3; ++i) {
    const Json& m = mean[i];
    const Json& s = std_dev[i];
    const std::string channel = " (channel " + std::to_string(i) + ")";
    if (!is_number(m) || !is_number(s)) throw ValueError("Mean and std values must be numbers" + channel);
    // Means are bounded to magnitude 10 and stds to the range (0, 10]. A mean of 123.7 fails with
    // its displayed value and the channel suffix, e.g. " (channel 0)".
    if (std::abs(num_of(m)) > 10.0) throw ValueError("Suspicious mean value: " + display(m) + channel);
    const double sv = num_of(s);
    if (sv <= 0.0 || sv > 10.0) throw ValueError("Invalid std value: " + display(s) + channel);
  }

  const Json& factor = lookup(cfg_, "rescale_factor");
  if (!is_number(factor)) throw ValueError("Rescale factor must be a number");
  const double fv = num_of(factor);
  // The factor must lie in (0, 10]: 1/255 ≈ 0.0039 passes, while 0 and 255 are refused.
  if (fv <= 0.0 || fv > 10.0) throw ValueError("Invalid rescale factor: " + display(factor));

  const Json& crop = lookup(cfg_, "crop_size");
  // A mapping gives separate crop sides, and a lone integer gives a square crop. A truth value
  // also passes is_integer, so crop_size true means a 1x1 crop.
  if (crop.is_object()) {
    if (!crop.contains("height") || !crop.contains("width"))
      throw ValueError("Crop size dict must contain 'height' and 'width' keys");
    const Json& ch = crop["height"];
    const Json& cw = crop["width"];
    if (!is_integer(ch) || !is_integer(cw)) throw ValueError("Crop dimensions must be integers");
    if (int_of(ch) <= 0 || int_of(cw) <= 0) throw ValueError("Crop dimensions must be positive");
    if (int_of(ch) > kMaxConfigSide || int_of(cw) > kMaxConfigSide) throw ValueError("Crop dimensions too large");
  } else if (is_integer(crop)) {
    const int64_t c = int_of(crop);
    if (c < 1 || c > kMaxConfigSide) throw ValueError("Invalid crop size");
  } else {
    throw ValueError("Crop size must be int or dict with height/width");
  }
}

void CustomImageProcessor::validate_image(const imaging::Picture& image) const {
  // Every picture mode the picture layer knows (L, RGB, RGBA) is accepted
  // as it is; no mode is converted.
  if (image.width() <= 0 || image.height() <= 0) throw ValueError("Image dimensions must be positive");
  if (image.width() > kMaxImageSide || image.height() > kMaxImageSide)
    throw ValueError("Image too large (max: 16384x16384)");
  // Mode L expects one channel, RGB three, and any other mode four.
  const int expected_channels = image.mode() == imaging::Mode::L ? 1 : image.mode() == imaging::Mode::RGB ? 3 : 4;
  const cv::Mat& m = image.mat();
  // The backing matrix must be 8-bit and two-dimensional, hold that many channels, and have rows
  // at least width x channels bytes apart. to_array later reads each row through stride on those
  // terms.
  if (m.data == nullptr || m.depth() != CV_8U || m.channels() != expected_channels || m.dims != 2 ||
      image.stride() < static_cast<size_t>(image.width()) * expected_channels)
    throw ValueError("Image appears to be corrupted");
}

bool CustomImageProcessor::switch_on(const char* key) const {
  // A cleared (null) configuration fails here before any transform runs. An absent key counts as
  // off, and a present key is on when truthy accepts its value.
  if (!cfg_.is_object()) throw TypeError("'NoneType' object has no attribute 'get'");
  auto it = cfg_.find(key);
  return it != cfg_.end() && truthy(*it);
}

imaging::Picture CustomImageProcessor::center_crop(const imaging::Picture& image) const {
  const int64_t w = image.width(), h = image.height();
  if (w <= 0 || h <= 0) throw ValueError("Invalid image dimensions for cropping");
  const Json& crop = lookup(cfg_, "crop_size");
  int64_t crop_h = 0, crop_w = 0;
  if (crop.is_object()) {
    const Json& ch = lookup(crop, "height");
    const Json& cw = lookup(crop, "width");
    if (!is_integer(ch) || !is_integer(cw)) throw ValueError("Invalid crop_size configuration");
    crop_h = int_of(ch);
    crop_w = int_of(cw);
  } else if (is_integer(crop)) {
    crop_h = crop_w = int_of(crop);
  } else {
    throw ValueError("Invalid crop_size configuration");
  }
  // A crop larger than the picture on either side is refused; e.g. a crop of 224 on a 200x300
  // picture fails.
  if (crop_w > w || crop_h > h)
    throw ValueError("Crop size (" + std::to_string(crop_w) + "x" + std::to_string(crop_h) + ") larger than image (" +
                     std::to_string(w) + "x" + std::to_string(h) + ")");
  // Floor division: an odd surplus leaves the extra column on the right and
  // the extra row at the bottom.
  auto floor_half = [](int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
  // Example: a 101x60 picture with a 50x50 crop gives left 25, top 5, right 75 and bottom 55. This
  // leaves 25 spare columns on the left and 26 on the right.
  const int64_t left = floor_half(w - crop_w), top = floor_half(h - crop_h);
  const int64_t right = left + crop_w, bottom = top + crop_h;
  // The coordinates are narrowed to int for imaging::crop, and this check keeps them inside the
  // picture first.
  if (left < 0 || top < 0 || right > w || bottom > h) throw ValueError("Invalid crop coordinates calculated");
  return imaging::crop(image, static_cast<int>(left), static_cast<int>(top), static_cast<int>(right),
                       static_cast<int>(bottom));
}

imaging::Picture CustomImageProcessor::resize(const imaging::Picture& image) const {
  int64_t target_h = 0, target_w = 0;
  // Lanczos is the default when resample is absent. The code is kept as Json so that a configured
  // value of any kind reaches the same check below. Sizes go through to_int here, so a text "224"
  // supplied through set_cfg also works.
  Json filter_code = static_cast<int64_t>(imaging::Filter::Lanczos);
  try {
    const Json& size = lookup(cfg_, "size");
    target_h = to_int(lookup(size, "height"));
    target_w = to_int(lookup(size, "width"));
    if (cfg_.contains("resample")) filter_code = cfg_["resample"];
  } catch (const std::exception& e) {
    throw ValueError("Invalid resize configuration: " + error_text(e));
  }
  if (target_h <= 0 || target_w <= 0) throw ValueError("Target dimensions must be positive");
  if (target_h > kMaxConfigSide || target_w > kMaxConfigSide) throw ValueError("Target dimensions too large");
  try {
    // Codes 0 to 5 are accepted. Truth values pass is_integer, so a resample of true selects code
    // 1.
    if (!is_integer(filter_code) || int_of(filter_code) < 0 || int_of(filter_code) > 5)
      throw ValueError("Unknown resampling filter (" + display(filter_code) +
                       "). Use 0 (nearest), 1 (Lanczos), 2 (bilinear), 3 (bicubic), 4 (box) or 5 (Hamming)");
    const auto filter = static_cast<imaging::Filter>(int_of(filter_code));
    return imaging::resize(image, static_cast<int>(target_w), static_cast<int>(target_h), filter);
  } catch (const std::exception& e) {
    throw ValueError("Image resize failed: " + error_text(e));
  }
}

NdArray CustomImageProcessor::normalize(const NdArray& image) const {
  // Works on a copy so the caller's array stays untouched. normalize_in_place may replace the copy
  // wholesale when broadcasting widens the channels.
  NdArray copy = image;
  normalize_in_place(copy);
  return copy;
}

NdArray CustomImageProcessor::rescale(const NdArray& image) const {
  NdArray copy = image;
  rescale_in_place(copy);
  return copy;
}

void CustomImageProcessor::normalize_in_place(NdArray& image) const {
  check_array(image);
  if (element_count(image.shape) == 0 || image.data.empty()) throw ValueError("Cannot normalize empty image array");
  const size_t ndim = image.shape.size();
  if (ndim != 2 && ndim != 3) throw ValueError("Invalid image dimensions: " + std::to_string(ndim));
  try {
    const std::vector<double> mean = float_list(lookup(cfg_, "image_mean"));
    const std::vector<double> std_dev = float_list(lookup(cfg_, "image_std"));
    bool finite = true;
    // A 2-D (L) array uses only the first mean and std. With mean 0.5 and std 0.25, byte 200
    // becomes (200 - 0.5) / 0.25 = 798.
    if (ndim == 2) {
      if (mean.empty()) throw ValueError("index 0 is out of bounds for axis 0 with size 0");
      if (std_dev.empty()) throw ValueError("index 0 is out of bounds for axis 0 with size 0");
      const double m = mean[0], s = std_dev[0];
      for (double& v : image.data) {
        v = (v - m) / s;
        finite = finite && std::isfinite(v);
      }
    } else {
      const int64_t h = image.shape[0], w = image.shape[1], c = image.shape[2];
      const int64_t nm = static_cast<int64_t>(mean.size()), ns = static_cast<int64_t>(std_dev.size());
      // Broadcasting over the last axis: (h, w, c) - (1, 1, nm), then / (1, 1, ns).
      if (c != nm && c != 1 && nm != 1)
        throw ValueError("operands could not be broadcast together with shapes " + shape_text(image.shape) + " " +
                         shape_text({1, 1, nm}));
      // n1 is the channel count after subtracting the mean, and n the count after dividing by the
      // std. An (h, w, 1) array against three means gives n1 = n = 3. An RGBA array (c = 4)
      // against three means cannot broadcast and throws.
      const int64_t n1 = std::max(c, nm);
      if (n1 != ns && n1 != 1 && ns != 1)
        throw ValueError("operands could not be broadcast together with shapes " + shape_text({h, w, n1}) + " " +
                         shape_text({1, 1, ns}));
      const int64_t n = std::max(n1, ns);
      NdArray out;
      NdArray* dst = &image;
      // When the channel count is unchanged, the results are written in place. Each element is
      // read and written at the same index, so no value is overwritten before it is read. Only
      // widening from one channel needs a separate buffer, which is moved in at the end.
      if (n != c) {
        out.shape = {h, w, n};
        out.data.resize(static_cast<size_t>(h * w * n));
        dst = &out;
      }
      const size_t pixels = static_cast<size_t>(h * w);
      for (size_t p = 0; p < pixels; ++p) {
        for (int64_t k = 0; k < n; ++k) {
          // A single input channel is repeated for every output channel. A one-value mean or std
          // likewise stands for all channels.
          const double x = image.data[p * c + (c == 1 ? 0 : k)];
          const double v = (x - mean[nm == 1 ? 0 : k]) / std_dev[ns == 1 ? 0 : k];
          dst->data[p * n + k] = v;
          finite = finite && std::isfinite(v);
        }
      }
      if (dst != &image) image = std::move(out);
    }
    // Non-finite results, such as from a std of 0 supplied through set_cfg, throw only after the
    // loop. By then an in-place array has already been changed.
    if (!finite) throw ValueError("Normalization produced invalid values");
  } catch (const std::exception& e) {
    throw ValueError("Image normalization failed: " + error_text(e));
  }
}

void CustomImageProcessor::rescale_in_place(NdArray& image) const {
  check_array(image);
  if (element_count(image.shape) == 0 || image.data.empty()) throw ValueError("Cannot rescale empty image array");
  try {
    const double factor = to_double(lookup(cfg_, "rescale_factor"));
    bool finite = true;
    // Every value is multiplied regardless of channel. With a factor of 1/255, a raw byte of 255
    // becomes 1.0.
    for (double& v : image.data) {
      v *= factor;
      finite = finite && std::isfinite(v);
    }
    if (!finite) throw ValueError("Rescaling produced invalid values");
  } catch (const std::exception& e) {
    throw ValueError("Image rescaling failed: " + error_text(e));
  }
}

ProcessorOutput CustomImageProcessor::operator()(const imaging::Picture& image) const {
  // Picture checks run outside the try, which is why their ValueErrors reach the caller without
  // the "Image processing failed" prefix.
  validate_image(image);
  try {
    // The transforms return new pictures; the caller's picture is never changed.
    imaging::Picture current = image;
    // Crop runs before resize, so crop_size applies to the original picture and size gives the
    // final picture dimensions.
    if (switch_on("do_center_crop")) current = center_crop(current);
    if (switch_on("do_resize")) current = resize(current);
    NdArray array;
    try {
      array = to_array(current);
    } catch (const std::exception& e) {
      throw ValueError("Failed to convert image to array: " + error_text(e));
    }
    if (array.shape.size() != 2 && array.shape.size() != 3)
      throw ValueError("Invalid array dimensions: " + std::to_string(array.shape.size()));
    // Normalise runs before rescale, so each value ends as (x - mean) / std * rescale_factor.
    if (switch_on("do_normalize")) normalize_in_place(array);
    if (switch_on("do_rescale")) rescale_in_place(array);

    FloatTensor tensor;
    bool finite = true;
    if (array.shape.size() == 3) {
      // Channels first.
      const int64_t h = array.shape[0], w = array.shape[1], c = array.shape[2];
      // Value k of pixel p moves to k * plane + p. In a 2x2 RGB array, the green of pixel 3 moves
      // from index 3*3+1 = 10 to index 1*4+3 = 7.
      tensor.shape = {c, h, w};
      tensor.data.resize(array.data.size());
      const size_t plane = static_cast<size_t>(h * w);
      for (size_t p = 0; p < plane; ++p) {
        for (int64_t k = 0; k < c; ++k) {
          // Narrowing to float can overflow to infinity even when the double was finite, so
          // finiteness is checked again after the cast.
          const float v = static_cast<float>(array.data[p * c + k]);
          tensor.data[k * plane + p] = v;
          finite = finite && std::isfinite(v);
        }
      }
    } else {
      // A 2-D array keeps its height x width shape and order unchanged.
      tensor.shape = array.shape;
      tensor.data.resize(array.data.size());
      for (size_t i = 0; i < array.data.size(); ++i) {
        const float v = static_cast<float>(array.data[i]);
        tensor.data[i] = v;
        finite = finite && std::isfinite(v);
      }
    }
    if (!finite) throw ValueError("Processed image contains invalid values");
    ProcessorOutput out;
    out.pixel_values.push_back(std::move(tensor));
    return out;
  } catch (const std::exception& e) {
    // Every failure after the picture checks, including the already prefixed ones from inner
    // steps, is wrapped once more under this prefix.
    throw ValueError("Image processing failed: " + error_text(e));
  }
}

}  // namespace zantrel::image_prep
