#pragma once
// Internal to the picture layer: the format decoders and encoders, each on
// its format's own library (libjpeg-turbo, libpng, libtiff; BMP is ours).
//
// A decoder writes its rows straight into the array the caller asked for:
// the picture's own channel order (L, RGB or RGBA, as the format's header
// says) or three-channel BGR. Either way the pixels are those the previous
// OpenCV-based decoding gave: the same libraries with the same settings
// (libjpeg-turbo's default integer IDCT and fancy upsampling, no gamma, 16-bit
// samples cut to their high byte).
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "imaging/picture.h"

namespace zantrel::imaging::detail {

// Data that is not a picture of a format we read, or is damaged: load()
// names the file in its place. (The size limit is a plain ValueError.)
class NotAPicture : public ValueError {
 public:
  using ValueError::ValueError;
};

// What the caller wants: the picture as it is, or the BGR array.
enum class Target { Picture, Bgr };

struct Decoded {
  cv::Mat pixels;  // CV_8UC1/3/4 for Target::Picture, CV_8UC3 BGR for Target::Bgr
  Mode mode;       // the picture's mode (Target::Picture)
};

// Header probes: true and the size when the data is the format's (as far as
// its header goes); false when the data is not of that format at all. A
// header that is of the format but unreadable throws NotAPicture.
bool is_jpeg(const uint8_t* data, std::size_t size);
bool is_png(const uint8_t* data, std::size_t size);
bool is_bmp(const uint8_t* data, std::size_t size);
bool is_tiff(const uint8_t* data, std::size_t size);
ImageHeader probe_jpeg(const uint8_t* data, std::size_t size);
ImageHeader probe_png(const uint8_t* data, std::size_t size);
ImageHeader probe_bmp(const uint8_t* data, std::size_t size);

// Memory a decoder writes its pixels into instead of a new array: an array
// of the size and type asked for, over memory its owner keeps (see
// DecodeBuffers). Decoders write every pixel of it.
class PixelMemory {
 public:
  virtual cv::Mat array(int height, int width, int type) = 0;

 protected:
  ~PixelMemory() = default;
};

// The decoders' target array: from `memory` when given, else a new one.
inline cv::Mat new_pixels(int height, int width, int type, PixelMemory* memory) {
  return memory ? memory->array(height, width, type) : cv::Mat(height, width, type);
}

// Decoders: the size limit is checked on the header before any pixel memory
// is taken. NotAPicture for damaged data.
Decoded decode_jpeg(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory = nullptr);
Decoded decode_png(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory = nullptr);
Decoded decode_bmp(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory = nullptr);

// The channel order of an array handed to an encoder.
enum class Order { Grey, Rgb, Bgr, Rgba, Bgra };

// Encoders (8-bit rows, any step). The bytes are those OpenCV's writers gave
// with their default settings.
std::string encode_jpeg(const cv::Mat& pixels, Order order, int quality);
std::string encode_png(const cv::Mat& pixels, Order order);
std::string encode_bmp(const cv::Mat& pixels, Order order);

// Shared by the decoders.
void check_size(int64_t width, int64_t height);  // positive, within kMaxImagePixels
// One row of pixels in `from` order (Grey, Rgb, Bgr, Rgba or Bgra; Grey+alpha
// is not an order here) written into an output row for the target: L, RGB or
// RGBA rows take the picture's order, BGR rows drop alpha and repeat grey.
void put_row(const uint8_t* src, Order from, int width, uint8_t* dst, Order to);

// TIFF lives in a module of its own, libzantrel_imaging_tiff.so beside this
// library, opened the first time a TIFF is read or written: libtiff and the
// seven libraries it needs (WebP, zstd, LZMA, LERC, JBIG, ...) stay out of
// programs that never meet a TIFF. The module gets the shared helpers from
// the host table and links nothing of this library.
struct TiffHost {
  void (*check_size)(int64_t width, int64_t height);
  void (*put_row)(const uint8_t* src, Order from, int width, uint8_t* dst, Order to);
};
struct TiffCodec {
  ImageHeader (*probe)(const uint8_t* data, std::size_t size);
  Decoded (*decode)(const uint8_t* data, std::size_t size, Target target);
  std::string (*encode)(const cv::Mat& pixels, Order order);
};
// The module's entry point: extern "C" const TiffCodec* zantrel_imaging_tiff_codec(const TiffHost*).
inline constexpr const char* kTiffEntryPoint = "zantrel_imaging_tiff_codec";
inline constexpr const char* kTiffModule = "libzantrel_imaging_tiff.so";
// The module, opened once; ValueError naming the cause when it cannot be.
const TiffCodec& tiff_codec();

}  // namespace zantrel::imaging::detail
