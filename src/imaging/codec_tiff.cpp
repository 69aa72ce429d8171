// TIFF through libtiff (the first page of a file), built as a module of its
// own that the picture layer opens on first use (see codecs.h).
//
// Samples of up to 8 bits go through libtiff's RGBA reader, which knows every
// colour model (palette, CMYK, YCbCr, white-is-zero, 1-bit fax data) and
// premultiplies colour by an unassociated alpha; 16-bit grey, RGB and RGBA
// samples are read as they are and keep their high byte. Channels: grey
// pictures are L (alpha dropped), four or more samples are RGBA, anything
// else RGB. The orientation tag is applied (rotated pictures come out
// upright). Float, signed and 32-bit samples are refused.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <tiffio.h>

#include "imaging/codecs.h"

namespace zantrel::imaging::detail {

namespace {

const TiffHost* g_host = nullptr;  // set once by the entry point, before any use

void host_check_size(int64_t width, int64_t height) { g_host->check_size(width, height); }
void host_put_row(const uint8_t* src, Order from, int width, uint8_t* dst, Order to) {
  g_host->put_row(src, from, width, dst, to);
}

// ------------------------------------------------------------ in-memory files

struct MemoryFile {
  const uint8_t* data = nullptr;  // reading
  std::string* out = nullptr;     // writing
  uint64_t size = 0;
  uint64_t pos = 0;
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t count) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->data == nullptr || count < 0 || f->pos >= f->size) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), f->size - f->pos);
  std::memcpy(buf, f->data + f->pos, n);
  f->pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t mem_write(thandle_t h, void* buf, tmsize_t count) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->out == nullptr || count < 0) return 0;
  const uint64_t end = f->pos + static_cast<uint64_t>(count);
  try {
    if (end > f->out->size()) f->out->resize(end);
  } catch (const std::exception&) {
    return 0;
  }
  std::memcpy(f->out->data() + f->pos, buf, static_cast<std::size_t>(count));
  f->pos = end;
  f->size = f->out->size();
  return count;
}

toff_t mem_seek(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  if (whence == SEEK_END) base = f->size;
  f->pos = base + offset;
  return f->pos;
}

int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
// Reading maps the buffer itself (libtiff reads uncompressed tiles only
// through a map); writing has no map.
int mem_map(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->data == nullptr) return 0;
  *base = const_cast<uint8_t*>(f->data);
  *size = f->size;
  return 1;
}
void mem_unmap(thandle_t, void*, toff_t) {}

// ------------------------------------------------------------ messages

struct ErrorText {
  std::string text;
};

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  auto* e = static_cast<ErrorText*>(user);
  if (e->text.empty()) e->text = buf;
  return 1;  // handled: nothing is printed
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Messages a codec sends without its handle would reach the library-wide
// handlers, which print to standard error: silence those once.
void silence_global_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

class Handle {
 public:
  Handle(MemoryFile* file, const char* mode) {
    silence_global_handlers();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, &error_);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, nullptr);
    tif_ = TIFFClientOpenExt("memory", mode, file, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                             mem_unmap, options);
    TIFFOpenOptionsFree(options);
  }
  ~Handle() {
    if (tif_ != nullptr) TIFFClose(tif_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  TIFF* get() const { return tif_; }
  const std::string& error() const { return error_.text; }

 private:
  ErrorText error_;
  TIFF* tif_ = nullptr;
};

[[noreturn]] void damaged(const std::string& detail) {
  throw NotAPicture("cannot identify image file: TIFF" + (detail.empty() ? std::string() : ": " + detail));
}

struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
  uint16_t sample_format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT;
  bool grey() const { return photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE; }
};

Layout read_layout(TIFF* tif, const Handle& h) {
  Layout l;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height)) {
    damaged(h.error().empty() ? "no image size" : h.error());
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.sample_format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &l.orientation);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric)) {
    l.photometric = l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  if (l.width == 0 || l.height == 0) damaged("empty picture");
  return l;
}

// Channels of the picture: grey 1, four or more samples 4, else 3.
int picture_channels(const Layout& l) {
  if (l.grey()) return 1;
  return l.samples >= 4 ? 4 : 3;
}

// Up to 8 bits per sample: libtiff's RGBA reader, one strip or tile row at a
// time, rows in stored order (no flip asked of the reader).
void read_rgba(TIFF* tif, const Handle& h, const Layout& l, cv::Mat& out, Order to) {
  char message[1024] = "";
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&img, tif, 0, message)) damaged(message);
  struct End {
    TIFFRGBAImage* img;
    ~End() { TIFFRGBAImageEnd(img); }
  } end{&img};
  img.req_orientation = l.orientation;  // as stored: the orientation is applied afterwards
  uint32_t band = l.height;
  if (TIFFIsTiled(tif)) {
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &band);
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band);
  }
  // At most 64 MiB of raster at a time (a picture stored as one strip would
  // otherwise need it whole); libtiff then decodes such a strip in parts.
  const uint32_t most = static_cast<uint32_t>(std::max<uint64_t>(1, (uint64_t{64} << 20) / (uint64_t{l.width} * 4)));
  band = std::max<uint32_t>(1, std::min({band, l.height, most}));
  std::vector<uint32_t> raster(static_cast<std::size_t>(l.width) * band);
  std::vector<uint8_t> rgba(static_cast<std::size_t>(l.width) * 4);
  for (uint32_t row = 0; row < l.height; row += band) {
    const uint32_t n = std::min(band, l.height - row);
    img.row_offset = static_cast<int>(row);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), l.width, n)) damaged(h.error().empty() ? "unreadable data" : h.error());
    for (uint32_t r = 0; r < n; ++r) {
      const uint32_t* p = raster.data() + static_cast<std::size_t>(r) * l.width;
      for (uint32_t x = 0; x < l.width; ++x) {
        rgba[4 * x] = static_cast<uint8_t>(TIFFGetR(p[x]));
        rgba[4 * x + 1] = static_cast<uint8_t>(TIFFGetG(p[x]));
        rgba[4 * x + 2] = static_cast<uint8_t>(TIFFGetB(p[x]));
        rgba[4 * x + 3] = static_cast<uint8_t>(TIFFGetA(p[x]));
      }
      host_put_row(rgba.data(), Order::Rgba, static_cast<int>(l.width), out.ptr<uint8_t>(static_cast<int>(row + r)), to);
    }
  }
}

// 16-bit grey, RGB and RGBA: the samples as stored, high byte kept, into an
// array of `channels` (1, 3 or 4) in R, G, B, A order.
void read_16bit(TIFF* tif, const Handle& h, const Layout& l, cv::Mat& raw) {
  const int channels = raw.channels();
  const bool separate = l.planar == PLANARCONFIG_SEPARATE;
  const int per_pixel = separate ? 1 : l.samples;
  auto fail = [&] { damaged(h.error().empty() ? "unreadable data" : h.error()); };
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0) fail();
    std::vector<uint16_t> tile(static_cast<std::size_t>(TIFFTileSize(tif) / 2 + 1));
    for (int c = 0; c < (separate ? channels : 1); ++c) {
      for (uint32_t ty = 0; ty < l.height; ty += th) {
        for (uint32_t tx = 0; tx < l.width; tx += tw) {
          if (TIFFReadTile(tif, tile.data(), tx, ty, 0, static_cast<uint16_t>(c)) < 0) fail();
          for (uint32_t y = ty; y < std::min(l.height, ty + th); ++y) {
            uint8_t* d = raw.ptr<uint8_t>(static_cast<int>(y));
            const uint16_t* s = tile.data() + static_cast<std::size_t>(y - ty) * tw * per_pixel;
            for (uint32_t x = tx; x < std::min(l.width, tx + tw); ++x) {
              const uint16_t* px = s + static_cast<std::size_t>(x - tx) * per_pixel;
              if (separate) {
                d[x * channels + c] = static_cast<uint8_t>(px[0] >> 8);
              } else {
                for (int k = 0; k < channels; ++k) d[x * channels + k] = static_cast<uint8_t>(px[k] >> 8);
              }
            }
          }
        }
      }
    }
    return;
  }
  std::vector<uint16_t> line(static_cast<std::size_t>(TIFFScanlineSize(tif) / 2 + 1));
  for (int c = 0; c < (separate ? channels : 1); ++c) {
    for (uint32_t y = 0; y < l.height; ++y) {
      if (TIFFReadScanline(tif, line.data(), y, static_cast<uint16_t>(c)) < 0) fail();
      uint8_t* d = raw.ptr<uint8_t>(static_cast<int>(y));
      for (uint32_t x = 0; x < l.width; ++x) {
        const uint16_t* px = line.data() + static_cast<std::size_t>(x) * per_pixel;
        if (separate) {
          d[x * channels + c] = static_cast<uint8_t>(px[0] >> 8);
        } else {
          for (int k = 0; k < channels; ++k) d[x * channels + k] = static_cast<uint8_t>(px[k] >> 8);
        }
      }
    }
  }
}

// The picture turned upright by the TIFF orientation tag (2..8).
cv::Mat apply_orientation(const cv::Mat& stored, uint16_t orientation) {
  cv::Mat out;
  switch (orientation) {
    case ORIENTATION_TOPRIGHT: cv::flip(stored, out, 1); break;
    case ORIENTATION_BOTRIGHT: cv::flip(stored, out, -1); break;
    case ORIENTATION_BOTLEFT: cv::flip(stored, out, 0); break;
    case ORIENTATION_LEFTTOP: cv::transpose(stored, out); break;
    case ORIENTATION_RIGHTTOP: cv::rotate(stored, out, cv::ROTATE_90_CLOCKWISE); break;
    case ORIENTATION_RIGHTBOT:
      cv::transpose(stored, out);
      cv::flip(out, out, -1);
      break;
    case ORIENTATION_LEFTBOT: cv::rotate(stored, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: return stored;
  }
  return out;
}

ImageHeader probe_tiff(const uint8_t* data, std::size_t size) {
  MemoryFile file{data, nullptr, size, 0};
  Handle h(&file, "r");
  if (h.get() == nullptr) damaged(h.error());
  const Layout l = read_layout(h.get(), h);
  if (l.width > 0x7FFFFFFF || l.height > 0x7FFFFFFF) damaged("invalid image size");
  const bool turned = l.orientation >= ORIENTATION_LEFTTOP && l.orientation <= ORIENTATION_LEFTBOT;
  return {Format::Tiff, static_cast<int>(turned ? l.height : l.width), static_cast<int>(turned ? l.width : l.height)};
}

Decoded decode_tiff(const uint8_t* data, std::size_t size, Target target) {
  MemoryFile file{data, nullptr, size, 0};
  Handle h(&file, "r");
  TIFF* tif = h.get();
  if (tif == nullptr) damaged(h.error());
  const Layout l = read_layout(tif, h);
  host_check_size(l.width, l.height);
  if (l.sample_format != SAMPLEFORMAT_UINT && l.sample_format != SAMPLEFORMAT_VOID) {
    damaged("unsupported sample format");
  }
  const int channels = picture_channels(l);
  Decoded out{};
  out.mode = target == Target::Bgr ? Mode::RGB : channels == 1 ? Mode::L : channels == 3 ? Mode::RGB : Mode::RGBA;
  const int out_channels = target == Target::Bgr ? 3 : channels;
  const Order to = target == Target::Bgr ? Order::Bgr
                   : channels == 1      ? Order::Grey
                   : channels == 3      ? Order::Rgb
                                        : Order::Rgba;
  cv::Mat stored;
  if (l.bits <= 8) {
    stored.create(static_cast<int>(l.height), static_cast<int>(l.width), CV_8UC(out_channels));
    read_rgba(tif, h, l, stored, to);
  } else if (l.bits == 16 && (l.grey() || l.photometric == PHOTOMETRIC_RGB)) {
    if (!l.grey() && l.samples < 3) damaged("unsupported sample layout");
    cv::Mat raw(static_cast<int>(l.height), static_cast<int>(l.width), CV_8UC(channels));
    read_16bit(tif, h, l, raw);
    if (to == Order::Grey || to == Order::Rgb || to == Order::Rgba) {
      stored = raw;
    } else {
      stored.create(raw.size(), CV_8UC3);
      const Order from = channels == 1 ? Order::Grey : channels == 3 ? Order::Rgb : Order::Rgba;
      for (int y = 0; y < raw.rows; ++y) host_put_row(raw.ptr<uint8_t>(y), from, raw.cols, stored.ptr<uint8_t>(y), to);
    }
  } else {
    damaged("unsupported sample format (" + std::to_string(l.bits) + " bits)");
  }
  out.pixels = apply_orientation(stored, l.orientation);
  return out;
}

std::string encode_tiff(const cv::Mat& pixels, Order order) {
  // The settings of OpenCV's writer: LZW with the horizontal predictor,
  // strips of about 8 KiB, contiguous samples in R, G, B(, A) order.
  int channels = 3;
  switch (order) {
    case Order::Grey: channels = 1; break;
    case Order::Rgb:
    case Order::Bgr: channels = 3; break;
    case Order::Rgba:
    case Order::Bgra: channels = 4; break;
  }
  std::string bytes;
  MemoryFile file{nullptr, &bytes, 0, 0};
  {
    Handle h(&file, "w");
    TIFF* tif = h.get();
    if (tif == nullptr) throw ValueError("encoding failed: " + h.error());
    const int width = pixels.cols, height = pixels.rows;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * channels;
    const int rows_per_strip = std::max(1, std::min(height, static_cast<int>((1 << 13) / row_bytes)));
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, channels > 1 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
              TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // libtiff changes the row it is given (the predictor): write a copy.
    std::vector<uint8_t> row(row_bytes + 32);
    const Order as = channels == 1 ? Order::Grey : channels == 3 ? Order::Rgb : Order::Rgba;
    for (int y = 0; ok && y < height; ++y) {
      host_put_row(pixels.ptr<uint8_t>(y), order, width, row.data(), as);
      ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) == 1;
    }
    ok = ok && TIFFWriteDirectory(tif);
    if (!ok) throw ValueError("encoding failed: " + (h.error().empty() ? std::string("TIFF") : h.error()));
  }
  return bytes;
}

}  // namespace

}  // namespace zantrel::imaging::detail

extern "C" __attribute__((visibility("default"))) const zantrel::imaging::detail::TiffCodec*
zantrel_imaging_tiff_codec(const zantrel::imaging::detail::TiffHost* host) {
  using namespace zantrel::imaging::detail;
  static const TiffCodec codec{probe_tiff, decode_tiff, encode_tiff};
  g_host = host;
  return &codec;
}
