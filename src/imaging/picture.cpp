// Pictures, decoding, mode conversion, crops and encoding.
#include "imaging/picture.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/errors.h"
#include "common/files.h"

namespace zantrel::imaging {

namespace {

int channels_of(Mode m) {
  switch (m) {
    case Mode::L: return 1;
    case Mode::RGB: return 3;
    case Mode::RGBA: return 4;
  }
  return 0;
}

int mat_type_of(Mode m) { return CV_8UC(channels_of(m)); }

// Rows of `pixels` with a new type of the same size, for the given mode.
cv::Mat new_rows(int width, int height, Mode m) {
  return cv::Mat(std::max(height, 0), std::max(width, 0), mat_type_of(m));
}

}  // namespace

const char* mode_name(Mode m) {
  switch (m) {
    case Mode::L: return "L";
    case Mode::RGB: return "RGB";
    case Mode::RGBA: return "RGBA";
  }
  return "?";
}

Filter filter_from_code(int code) {
  if (code < 0 || code > 5) {
    throw ValueError("Unknown resampling filter (" + std::to_string(code) +
                     "). Use 0 (nearest), 1 (Lanczos), 2 (bilinear), 3 (bicubic), 4 (box) or 5 (Hamming)");
  }
  return static_cast<Filter>(code);
}

Picture::Picture(int width, int height, Mode mode) : mode_(mode) {
  if (width < 0 || height < 0) throw ValueError("picture width and height must not be negative");
  pixels_.create(height, width, mat_type_of(mode));
  pixels_.setTo(cv::Scalar::all(0));
}

Picture::Picture(cv::Mat pixels, Mode mode) : pixels_(std::move(pixels)), mode_(mode) {
  if (pixels_.depth() != CV_8U || pixels_.channels() != channels_of(mode) || pixels_.dims > 2) {
    throw ValueError(std::string("pixel array does not fit mode ") + mode_name(mode));
  }
}

Picture Picture::clone() const { return Picture(pixels_.clone(), mode_); }

// ---------------------------------------------------------------- decoding

Picture decode(const void* data, std::size_t size) {
  if (data == nullptr || size == 0) throw ValueError("cannot identify image file: no data");
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw ValueError("cannot identify image file: data too large");
  }
  const cv::Mat buffer(1, static_cast<int>(size), CV_8U, const_cast<void*>(data));
  cv::Mat img;
  try {
    // IMREAD_UNCHANGED keeps alpha and grey as they are and applies no EXIF
    // orientation; IMREAD_IGNORE_ORIENTATION says the latter outright.
    img = cv::imdecode(buffer, cv::IMREAD_UNCHANGED | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception& e) {
    throw ValueError(std::string("cannot identify image file: ") + e.what());
  }
  if (img.empty() || img.dims != 2) throw ValueError("cannot identify image file");
  if (img.depth() == CV_16U) {
    // 16-bit samples keep their high byte.
    cv::Mat eight(img.size(), CV_8UC(img.channels()));
    const int n = img.cols * img.channels();
    for (int y = 0; y < img.rows; ++y) {
      const uint16_t* s = img.ptr<uint16_t>(y);
      uint8_t* d = eight.ptr<uint8_t>(y);
      for (int i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(s[i] >> 8);
    }
    img = eight;
  } else if (img.depth() != CV_8U) {
    throw ValueError("cannot identify image file: unsupported sample format");
  }
  switch (img.channels()) {
    case 1: return Picture(img, Mode::L);
    case 2: {  // grey + alpha
      cv::Mat rgba(img.size(), CV_8UC4);
      for (int y = 0; y < img.rows; ++y) {
        const uint8_t* s = img.ptr<uint8_t>(y);
        uint8_t* d = rgba.ptr<uint8_t>(y);
        for (int x = 0; x < img.cols; ++x) {
          d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = s[2 * x];
          d[4 * x + 3] = s[2 * x + 1];
        }
      }
      return Picture(rgba, Mode::RGBA);
    }
    case 3: {
      cv::Mat rgb;
      cv::cvtColor(img, rgb, cv::COLOR_BGR2RGB);
      return Picture(rgb, Mode::RGB);
    }
    case 4: {
      cv::Mat rgba;
      cv::cvtColor(img, rgba, cv::COLOR_BGRA2RGBA);
      return Picture(rgba, Mode::RGBA);
    }
    default: throw ValueError("cannot identify image file: unsupported channel count");
  }
}

Picture decode(std::string_view bytes) { return decode(bytes.data(), bytes.size()); }

Picture load(const std::filesystem::path& path) {
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (const FileError& e) {
    const char* what = e.step() == FileError::Step::open ? "cannot open image file: " : "cannot read image file: ";
    throw ValueError(what + path.string());
  }
  try {
    return decode(bytes);
  } catch (const ValueError&) {
    throw ValueError("cannot identify image file: " + path.string());
  }
}

// ---------------------------------------------------------------- modes

Picture convert(const Picture& picture, Mode mode) {
  if (picture.mode() == mode) return picture;
  const int w = picture.width(), h = picture.height();
  cv::Mat out = new_rows(w, h, mode);
  const int ci = picture.channels(), co = channels_of(mode);
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = picture.mat().ptr<uint8_t>(y);
    uint8_t* d = out.ptr<uint8_t>(y);
    if (mode == Mode::L) {
      // ITU-R 601-2 luma in 16-bit fixed point, rounded.
      for (int x = 0; x < w; ++x, s += ci) {
        d[x] = static_cast<uint8_t>((s[0] * 19595u + s[1] * 38470u + s[2] * 7471u + 0x8000u) >> 16);
      }
    } else if (ci == 1) {  // L -> RGB / RGBA: grey repeated
      for (int x = 0; x < w; ++x, d += co) {
        d[0] = d[1] = d[2] = s[x];
        if (co == 4) d[3] = 255;
      }
    } else {  // RGB <-> RGBA: alpha dropped without compositing, or opaque
      for (int x = 0; x < w; ++x, s += ci, d += co) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        if (co == 4) d[3] = 255;
      }
    }
  }
  return Picture(out, mode);
}

cv::Mat to_bgr(const Picture& picture) {
  cv::Mat bgr(picture.height(), picture.width(), CV_8UC3);
  if (picture.empty()) return bgr;
  switch (picture.mode()) {
    case Mode::L: cv::cvtColor(picture.mat(), bgr, cv::COLOR_GRAY2BGR); break;
    case Mode::RGB: cv::cvtColor(picture.mat(), bgr, cv::COLOR_RGB2BGR); break;
    case Mode::RGBA: cv::cvtColor(picture.mat(), bgr, cv::COLOR_RGBA2BGR); break;
  }
  return bgr;
}

Picture from_bgr(const cv::Mat& bgr) {
  if (bgr.type() != CV_8UC3 || bgr.dims != 2) {
    throw ValueError("expected an 8-bit array of height x width x 3 (BGR)");
  }
  cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3);
  if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return Picture(rgb, Mode::RGB);
}

// ---------------------------------------------------------------- crops

Picture crop(const Picture& picture, int left, int top, int right, int bottom) {
  if (right < left) throw ValueError("Coordinate 'right' is less than 'left'");
  if (bottom < top) throw ValueError("Coordinate 'lower' is less than 'upper'");
  const int64_t w64 = int64_t{right} - left, h64 = int64_t{bottom} - top;
  if (w64 > std::numeric_limits<int>::max() || h64 > std::numeric_limits<int>::max()) {
    throw ValueError("crop box too large");
  }
  const int w = static_cast<int>(w64), h = static_cast<int>(h64);
  // The part of the box inside the picture.
  const int x0 = std::clamp(left, 0, picture.width()), x1 = std::clamp(right, 0, picture.width());
  const int y0 = std::clamp(top, 0, picture.height()), y1 = std::clamp(bottom, 0, picture.height());
  if (w == 0 || h == 0) return Picture(w, h, picture.mode());
  if (x0 == left && y0 == top && x1 == right && y1 == bottom) {
    return Picture(picture.mat()(cv::Rect(x0, y0, w, h)).clone(), picture.mode());
  }
  Picture out(w, h, picture.mode());  // zero-filled
  if (x1 > x0 && y1 > y0) {
    picture.mat()(cv::Rect(x0, y0, x1 - x0, y1 - y0))
        .copyTo(out.mat()(cv::Rect(x0 - left, y0 - top, x1 - x0, y1 - y0)));
  }
  return out;
}

// ---------------------------------------------------------------- encoding

namespace {

std::string encode_with(const std::string& ext, const cv::Mat& pixels, const std::vector<int>& params) {
  std::vector<uchar> buf;
  bool ok = false;
  try {
    ok = cv::imencode(ext, pixels, buf, params);
  } catch (const cv::Exception& e) {
    throw ValueError(std::string("encoding failed: ") + e.what());
  }
  if (!ok) throw ValueError("encoding failed");
  return std::string(buf.begin(), buf.end());
}

}  // namespace

std::string encode_jpeg(const Picture& picture, int quality) {
  if (quality < 0 || quality > 100) throw ValueError("JPEG quality must be 0..100");
  if (picture.empty()) throw ValueError("cannot write an empty picture");
  const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, quality};
  switch (picture.mode()) {
    case Mode::L: return encode_with(".jpg", picture.mat(), params);
    case Mode::RGB: return encode_with(".jpg", to_bgr(picture), params);
    case Mode::RGBA: break;
  }
  throw ValueError("cannot write mode RGBA as JPEG");
}

std::string encode_png(const Picture& picture) {
  if (picture.empty()) throw ValueError("cannot write an empty picture");
  cv::Mat pixels;
  switch (picture.mode()) {
    case Mode::L: pixels = picture.mat(); break;
    case Mode::RGB: pixels = to_bgr(picture); break;
    case Mode::RGBA: cv::cvtColor(picture.mat(), pixels, cv::COLOR_RGBA2BGRA); break;
  }
  return encode_with(".png", pixels, {});
}

}  // namespace zantrel::imaging
