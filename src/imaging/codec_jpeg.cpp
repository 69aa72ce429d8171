// JPEG through libjpeg-turbo.
//
// Decoding: the library's defaults (integer IDCT, fancy upsampling); one
// component is grey, three are YCbCr or RGB, four are CMYK (or YCCK), which
// becomes RGB as c' = k - (255 - c) * k / 256. The data is read from memory
// by a source that suspends at its end.
//
// Damage fails the picture at once: a file that ends before the last row, and
// the warnings by which libjpeg reports corrupt compressed data it would
// otherwise paper over (a bad code, a marker inside the data, a lost restart,
// an inconsistent progression) end the decode as errors do. Warnings about
// the surroundings of the picture (stray bytes between segments, an unknown
// JFIF version or colour transform, a bad ICC segment) leave the pixels
// whole and are ignored.
//
// libjpeg reports errors by longjmp. Every function below that calls setjmp
// keeps its C++ objects outside the jump (they are created before setjmp and
// not changed after it, or live in the caller).
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "imaging/codecs.h"

namespace zantrel::imaging::detail {

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Nothing is printed.
void on_message(j_common_ptr) {}

// Warnings (level -1) that mean the pixels are not those of the file are
// errors; trace messages (level >= 0) and the other warnings are dropped.
void on_emit(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  switch (cinfo->err->msg_code) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
      on_error(cinfo);
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------ decoding

void init_source(j_decompress_ptr) {}
// The whole file is in memory from the start: at its end, suspend.
boolean fill_input_buffer(j_decompress_ptr) { return FALSE; }
void skip_input_data(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* src = cinfo->src;
  if (count <= 0) return;
  if (static_cast<unsigned long>(count) > src->bytes_in_buffer) {
    src->next_input_byte += src->bytes_in_buffer;
    src->bytes_in_buffer = 0;
  } else {
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<std::size_t>(count);
  }
}
void term_source(j_decompress_ptr) {}

struct Decompressor {
  jpeg_decompress_struct cinfo{};
  ErrorManager err{};
  jpeg_source_mgr source{};
  bool created = false;

  Decompressor(const uint8_t* data, std::size_t size) {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.emit_message = on_emit;
    err.pub.output_message = on_message;
    err.message[0] = '\0';
    source.init_source = init_source;
    source.fill_input_buffer = fill_input_buffer;
    source.skip_input_data = skip_input_data;
    source.resync_to_restart = jpeg_resync_to_restart;
    source.term_source = term_source;
    source.next_input_byte = data;
    source.bytes_in_buffer = size;
  }
  ~Decompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // jpeg_read_header; false when the header is damaged or cut short.
  bool read_header() {
    if (setjmp(err.jump)) return false;
    jpeg_create_decompress(&cinfo);
    created = true;
    cinfo.src = &source;
    return jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK;
  }

  // Decodes into `rows` (one pointer per output row). With `cmyk` set,
  // rows are CMYK scanlines read into `cmyk` and converted by `convert`.
  // Returns the number of rows decoded, -1 on an error.
  int read_rows(uint8_t* const* rows, int height, uint8_t* cmyk, void (*convert)(const uint8_t*, uint8_t*, int, bool),
                int width, bool bgr) {
    volatile int done = 0;
    if (setjmp(err.jump)) return -1;
    if (!jpeg_start_decompress(&cinfo)) return 0;  // cut short before the first row
    while (done < height) {
      JSAMPROW row = cmyk != nullptr ? cmyk : rows[done];
      if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;  // the data ends here
      if (cmyk != nullptr) convert(cmyk, rows[done], width, bgr);
      done = done + 1;
    }
    return done;
  }
};

void cmyk_to_rgb(const uint8_t* cmyk, uint8_t* out, int width, bool bgr) {
  for (int x = 0; x < width; ++x, cmyk += 4, out += 3) {
    const int k = cmyk[3];
    const uint8_t c = static_cast<uint8_t>(k - ((255 - cmyk[0]) * k >> 8));
    const uint8_t m = static_cast<uint8_t>(k - ((255 - cmyk[1]) * k >> 8));
    const uint8_t y = static_cast<uint8_t>(k - ((255 - cmyk[2]) * k >> 8));
    out[bgr ? 2 : 0] = c;
    out[1] = m;
    out[bgr ? 0 : 2] = y;
  }
}

[[noreturn]] void damaged(const char* what, const char* detail) {
  throw NotAPicture(std::string("cannot identify image file: ") + what + (detail[0] ? ": " : "") + detail);
}

// ------------------------------------------------------------ encoding

struct Compressor {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  bool created = false;

  Compressor() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.output_message = on_message;
    err.message[0] = '\0';
  }
  ~Compressor() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The settings of OpenCV's writer: the library's defaults with the quality
  // scaled into baseline tables; no optimised Huffman tables, no restarts.
  bool write(const cv::Mat& pixels, J_COLOR_SPACE space, int components, int quality) {
    if (setjmp(err.jump)) return false;
    jpeg_create_compress(&cinfo);
    created = true;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = static_cast<JDIMENSION>(pixels.cols);
    cinfo.image_height = static_cast<JDIMENSION>(pixels.rows);
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    for (int y = 0; y < pixels.rows; ++y) {
      JSAMPROW row = const_cast<JSAMPROW>(pixels.ptr<uint8_t>(y));
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
  }
};

}  // namespace

bool is_jpeg(const uint8_t* data, std::size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

ImageHeader probe_jpeg(const uint8_t* data, std::size_t size) {
  Decompressor d(data, size);
  if (!d.read_header()) damaged("JPEG header", d.err.message);
  return {Format::Jpeg, static_cast<int>(d.cinfo.image_width), static_cast<int>(d.cinfo.image_height)};
}

Decoded decode_jpeg(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory) {
  auto d = std::make_unique<Decompressor>(data, size);
  if (!d->read_header()) damaged("JPEG header", d->err.message);
  jpeg_decompress_struct& cinfo = d->cinfo;
  check_size(cinfo.image_width, cinfo.image_height);
  const int width = static_cast<int>(cinfo.image_width), height = static_cast<int>(cinfo.image_height);

  // One component is grey; four are CMYK; any other count is taken as colour
  // (the library refuses what it cannot convert).
  const bool cmyk = cinfo.num_components == 4;
  const bool grey = cinfo.num_components == 1;
  Decoded out{};
  if (target == Target::Bgr) {
    out.mode = Mode::RGB;
    out.pixels = new_pixels(height, width, CV_8UC3, memory);
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;  // grey is repeated by the library
  } else if (grey) {
    out.mode = Mode::L;
    out.pixels = new_pixels(height, width, CV_8UC1, memory);
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else {
    out.mode = Mode::RGB;
    out.pixels = new_pixels(height, width, CV_8UC3, memory);
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  }
  std::vector<uint8_t*> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) rows[y] = out.pixels.ptr<uint8_t>(y);
  std::vector<uint8_t> cmyk_row(cmyk ? static_cast<std::size_t>(width) * 4 : 0);

  const int done = d->read_rows(rows.data(), height, cmyk ? cmyk_row.data() : nullptr, cmyk_to_rgb, width,
                                target == Target::Bgr);
  if (done < 0) damaged("JPEG data", d->err.message);
  if (done < height) damaged("JPEG data", "cut short");
  return out;
}

std::string encode_jpeg(const cv::Mat& pixels, Order order, int quality) {
  J_COLOR_SPACE space = JCS_RGB;
  int components = 3;
  switch (order) {
    case Order::Grey: space = JCS_GRAYSCALE; components = 1; break;
    case Order::Rgb: space = JCS_RGB; break;
    case Order::Bgr: space = JCS_EXT_BGR; break;
    case Order::Rgba:
    case Order::Bgra: throw ValueError("cannot write mode RGBA as JPEG");
  }
  Compressor c;
  if (!c.write(pixels, space, components, quality)) {
    throw ValueError(std::string("encoding failed: ") + c.err.message);
  }
  return std::string(reinterpret_cast<const char*>(c.out), c.out_size);
}

}  // namespace zantrel::imaging::detail
