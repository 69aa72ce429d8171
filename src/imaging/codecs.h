#pragma once
// Internal to the picture layer: the format decoders and encoders, each on
// its format's own library (libjpeg-turbo, libpng, libtiff, libwebp, giflib;
// BMP and PNM are ours).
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

// Signatures: whether the data begins as a file of the format does (no
// module is opened to tell). Header probes: the size from the header of data
// with the format's signature; a header that is unreadable throws
// NotAPicture.
bool is_jpeg(const uint8_t* data, std::size_t size);
bool is_png(const uint8_t* data, std::size_t size);
bool is_bmp(const uint8_t* data, std::size_t size);
bool is_tiff(const uint8_t* data, std::size_t size);
bool is_webp(const uint8_t* data, std::size_t size);
bool is_gif(const uint8_t* data, std::size_t size);
bool is_pnm(const uint8_t* data, std::size_t size);
ImageHeader probe_jpeg(const uint8_t* data, std::size_t size);
ImageHeader probe_png(const uint8_t* data, std::size_t size);
ImageHeader probe_bmp(const uint8_t* data, std::size_t size);
ImageHeader probe_pnm(const uint8_t* data, std::size_t size);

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
// is taken. Damaged data fails the picture with NotAPicture as soon as the
// damage is met: data cut short, a corrupt stream, data that ends before the
// last row -- no decoder fills in what it could not read.
Decoded decode_jpeg(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory = nullptr);
Decoded decode_png(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory = nullptr);
Decoded decode_bmp(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory = nullptr);
Decoded decode_pnm(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory = nullptr);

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

// TIFF, WebP and GIF live in modules of their own beside this library
// (libzantrel_imaging_tiff.so, ..._webp.so, ..._gif.so), each opened the
// first time a picture of its format is read or written: libtiff and the
// seven libraries it needs (WebP, zstd, LZMA, LERC, JBIG, ...), libwebp and
// giflib stay out of programs that never meet such a picture. A module gets
// the shared helpers from the host table and links nothing of this library;
// it may write into the caller's PixelMemory (a virtual call, no link).
struct ModuleHost {
  void (*check_size)(int64_t width, int64_t height);
  void (*put_row)(const uint8_t* src, Order from, int width, uint8_t* dst, Order to);
};
struct ModuleCodec {
  ImageHeader (*probe)(const uint8_t* data, std::size_t size);
  Decoded (*decode)(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory);
  std::string (*encode)(const cv::Mat& pixels, Order order);  // null: the module writes nothing
};
// A module's entry point: extern "C" const ModuleCodec* <entry>(const ModuleHost*).
// The modules, each opened once; ValueError naming the cause when it cannot be.
const ModuleCodec& tiff_codec();
const ModuleCodec& webp_codec();
const ModuleCodec& gif_codec();

}  // namespace zantrel::imaging::detail
