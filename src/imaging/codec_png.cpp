// PNG through libpng.
//
// Decoding keeps the file's own kind: grey is L (a grey tRNS colour is
// ignored), grey+alpha becomes RGBA, RGB or palette is RGB, or RGBA when the
// file carries alpha or a tRNS chunk; 16-bit samples keep their high byte; no
// gamma is applied. The whole file must be there, IEND included.
//
// libpng reports errors by longjmp: see codec_jpeg.cpp for the rule the
// setjmp functions follow.
#include <csetjmp>
#include <cstring>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "imaging/codecs.h"

namespace zantrel::imaging::detail {

namespace {

struct Reader {
  const uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

void read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // Comparing count with the bytes left (size - pos), not pos + count with size, cannot overflow;
  // a read past the end raises a libpng error, so any file cut short fails, including one that
  // stops before IEND.
  if (count > r->size - r->pos) png_error(png, "PNG input buffer is incomplete");
  std::memcpy(out, r->data + r->pos, count);
  r->pos += count;
}

// Holds the last libpng error message; it starts empty, so damaged adds no detail when libpng
// never called on_error.
struct ErrorText {
  char text[200] = "";
};

void on_error(png_structp png, png_const_charp message) {
  auto* e = static_cast<ErrorText*>(png_get_error_ptr(png));
  // Copying at most sizeof - 1 bytes never writes the last byte, which stays zero from the
  // initializer, so a long message is cut but still terminated.
  std::strncpy(e->text, message, sizeof(e->text) - 1);
  // Jumps back to the setjmp in read_info, read_image or write, which then returns false.
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_infop end_info = nullptr;
  Reader reader;
  ErrorText error;

  // The ErrorText is registered as libpng's error pointer, so on_error writes into this object's
  // `error`.
  PngRead(const uint8_t* data, std::size_t size) : reader{data, size, 0} {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, on_error, on_warning);
    if (png == nullptr) throw std::bad_alloc();
    info = png_create_info_struct(png);
    end_info = png_create_info_struct(png);
    if (info == nullptr || end_info == nullptr) {
      png_destroy_read_struct(&png, &info, &end_info);
      throw std::bad_alloc();
    }
    png_set_read_fn(png, &reader, read_bytes);
  }
  ~PngRead() { png_destroy_read_struct(&png, &info, &end_info); }
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;

  bool read_info() {
    // Reads the signature and the chunks before the image data; any damage there makes this return
    // false with the text in `error`.
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    return true;
  }

  // Sets the transformations for `channels` output channels (1, 3 or 4; BGR
  // order when `bgr`), reads every row into `rows`, then the file's end.
  bool read_image(int channels, bool bgr, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    const int depth = png_get_bit_depth(png, info);
    const int color_type = png_get_color_type(png, info);
    // With the 16-bit stripping below, the transform requests only take effect at
    // png_read_update_info, which also reports the resulting layout.
    if (depth == 16) png_set_strip_16(png);  // the high byte
    // With fewer than 4 channels any alpha or tRNS is dropped; with 4, a tRNS chunk becomes a full
    // alpha channel.
    if (channels < 4) {
      png_set_strip_alpha(png);
    } else {
      png_set_tRNS_to_alpha(png);
    }
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    // Grey of depth 1, 2 or 4 is widened to 8 bits; palette pictures of low depth are widened by
    // png_set_palette_to_rgb.
    if ((color_type & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    // Only colour types need the byte swap for BGR; grey is repeated into three equal channels, so
    // its order does not matter. Grey+alpha becomes RGBA here.
    if (channels > 1) {
      if (color_type & PNG_COLOR_MASK_COLOR) {
        if (bgr) png_set_bgr(png);
      } else {
        png_set_gray_to_rgb(png);
      }
    }
    // Makes png_read_image run every pass of an interlaced file.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The rows were allocated by decode_png as 8-bit with `channels` channels. Any other layout
    // stops here as an error instead of writing past them.
    if (png_get_channels(png, info) != channels || png_get_bit_depth(png, info) != 8) {
      png_error(png, "unexpected row layout");
    }
    png_read_image(png, rows);
    // Reading through IEND makes a file truncated after its image data fail too.
    png_read_end(png, end_info);
    return true;
  }
};

[[noreturn]] void damaged(const char* detail) {
  throw NotAPicture(std::string("cannot identify image file: PNG") + (detail[0] ? ": " : "") + detail);
}

// Big-endian 32-bit value: bytes 00 00 00 0D give 13.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// ------------------------------------------------------------ encoding

void write_bytes(png_structp png, png_bytep data, png_size_t count) {
  // A C++ exception must not pass through libpng's C frames, so an allocation failure is turned
  // into a libpng error, which longjmps to write.
  try {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), count);
  } catch (const std::exception&) {
    png_error(png, "out of memory");
  }
}
void flush_nothing(png_structp) {}

struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ErrorText error;
  std::string out;

  PngWrite() {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_error, on_warning);
    if (png == nullptr) throw std::bad_alloc();
    info = png_create_info_struct(png);
    if (info == nullptr) {
      png_destroy_write_struct(&png, nullptr);
      throw std::bad_alloc();
    }
    png_set_write_fn(png, &out, write_bytes, flush_nothing);
  }
  ~PngWrite() { png_destroy_write_struct(&png, &info); }
  PngWrite(const PngWrite&) = delete;
  PngWrite& operator=(const PngWrite&) = delete;

  // The settings of OpenCV's writer, tuned for speed: the Sub filter, zlib
  // level 1, run-length strategy.
  bool write(const cv::Mat& pixels, int color_type, bool bgr, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_compression_strategy(png, Z_RLE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(pixels.cols), static_cast<png_uint_32>(pixels.rows), 8,
                 color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Set after png_write_info, as a transform on the rows that follow: the input is taken as BGR
    // or BGRA and written as RGB or RGBA.
    if (bgr) png_set_bgr(png);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
  }
};

}  // namespace

bool is_png(const uint8_t* data, std::size_t size) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return size >= 8 && std::memcmp(data, kSignature, 8) == 0;
}

ImageHeader probe_png(const uint8_t* data, std::size_t size) {
  // The first chunk is IHDR: length 13, then width and height.
  if (size < 24 || be32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) damaged("no IHDR chunk");
  const uint32_t w = be32(data + 16), h = be32(data + 20);
  // Refusing values above 0x7FFFFFFF keeps the casts to int exact.
  if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) damaged("invalid image size");
  return {Format::Png, static_cast<int>(w), static_cast<int>(h)};
}

Decoded decode_png(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory) {
  PngRead r(data, size);
  if (!r.read_info()) damaged(r.error.text);
  const uint32_t width = png_get_image_width(r.png, r.info), height = png_get_image_height(r.png, r.info);
  // The pixel limit is applied before any pixel memory is allocated.
  check_size(width, height);
  const int color_type = png_get_color_type(r.png, r.info);

  Decoded out{};
  int channels = 3;
  // The BGR target always gets 3 channels, so alpha and tRNS are dropped.
  if (target == Target::Bgr) {
    out.mode = Mode::RGB;
  } else {
    switch (color_type) {
      case PNG_COLOR_TYPE_GRAY: channels = 1; break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
      case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
      default:  // RGB or palette: alpha only from a tRNS chunk
        // For example, a palette file with a tRNS chunk decodes as RGBA.
        channels = png_get_valid(r.png, r.info, PNG_INFO_tRNS) ? 4 : 3;
        break;
    }
    out.mode = channels == 1 ? Mode::L : channels == 3 ? Mode::RGB : Mode::RGBA;
  }
  out.pixels = new_pixels(static_cast<int>(height), static_cast<int>(width), CV_8UC(channels), memory);
  std::vector<png_bytep> rows(height);
  // Row pointers into out.pixels, so libpng writes the decoded rows straight into the result.
  for (uint32_t y = 0; y < height; ++y) rows[y] = out.pixels.ptr<uint8_t>(static_cast<int>(y));
  if (!r.read_image(channels, target == Target::Bgr, rows.data())) damaged(r.error.text);
  return out;
}

std::string encode_png(const cv::Mat& pixels, Order order) {
  int color_type = PNG_COLOR_TYPE_RGB;
  switch (order) {
    case Order::Grey: color_type = PNG_COLOR_TYPE_GRAY; break;
    case Order::Rgb:
    case Order::Bgr: color_type = PNG_COLOR_TYPE_RGB; break;
    case Order::Rgba:
    case Order::Bgra: color_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(pixels.rows));
  for (int y = 0; y < pixels.rows; ++y) rows[y] = const_cast<png_bytep>(pixels.ptr<uint8_t>(y));
  PngWrite w;
  if (!w.write(pixels, color_type, order == Order::Bgr || order == Order::Bgra, rows.data())) {
    throw ValueError(std::string("encoding failed: ") + w.error.text);
  }
  // Moved out before w is destroyed; the string holds every byte write_bytes appended.
  return std::move(w.out);
}

}  // namespace zantrel::imaging::detail
