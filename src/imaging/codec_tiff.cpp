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
//
// Damage fails the picture at once: every strip or tile must lie whole in the
// file (checked before any pixel memory is taken), and any error libtiff
// reports while decoding -- a strip that decompresses to less than its rows,
// a corrupt stream -- ends the decode (the RGBA reader is told to stop on
// errors, not to carry on with rows it could not read).
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tiffio.h>

#include "imaging/codecs.h"

namespace zantrel::imaging::detail {

namespace {

const ModuleHost* g_host = nullptr;  // set once by the entry point, before any use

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
  std::string text;  // the first error
  int count = 0;     // errors so far
};

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  auto* e = static_cast<ErrorText*>(user);
  if (e->text.empty()) e->text = buf;
  ++e->count;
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
  int errors() const { return error_.count; }
  // Forgets the errors so far (those libtiff recovered from while reading
  // the directory): from here on any error fails the picture.
  void clear_errors() { error_ = {}; }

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

// The product of `factors`, or nothing when it does not fit in 64 bits.
std::optional<uint64_t> product(std::initializer_list<uint64_t> factors) {
  uint64_t p = 1;
  for (uint64_t f : factors)
    if (__builtin_mul_overflow(p, f, &p)) return std::nullopt;
  return p;
}

// Memory that is not cleared before use: a decoder that fails touches only
// the pages it wrote.
template <typename T>
std::unique_ptr<T[]> uncleared(std::size_t count) {
  return std::make_unique_for_overwrite<T[]>(std::max<std::size_t>(count, 1));
}

// libtiff's fax decoders end a strip or tile early without an error when
// its data runs out (a premature end is only a warning) and report the whole
// strip as decoded: the rows they never reached would come out of whatever
// the memory held before. Their strips are cleared first (1 bit a pixel, so
// cheap), and rows the data did not reach are all zero samples.
bool decoder_may_stop_short(TIFF* tif) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTFAX3 ||
         compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLEW;
}

// Up to 8 bits per sample: libtiff's RGBA conversion (its put routines know
// every colour model), fed by our own reading rather than its strip and tile
// readers, which clear a buffer of a whole strip or tile before decoding into
// it (half a gigabyte for a tall strip whose data ends after 100 bytes) and
// decode a strip again from its start for each band of rows. Here every strip
// or tile is decoded once, into uncleared memory, and the first error ends
// the decode; rows go through the conversion in bands of at most 16 MiB of
// raster, in stored order (no flip asked of the conversion).
void read_rgba(TIFF* tif, const Handle& h, const Layout& l, cv::Mat& out, Order to) {
  char message[1024] = "";
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&img, tif, /*stop on errors*/ 1, message)) {
    damaged(message);
  }
  struct End {
    TIFFRGBAImage* img;
    ~End() { TIFFRGBAImageEnd(img); }
  } end{&img};
  auto fail = [&] { damaged(h.error().empty() ? "unreadable data" : h.error()); };
  if (img.isContig ? img.put.contig == nullptr : img.put.separate == nullptr) damaged("unsupported layout");
  const uint32_t w = l.width;
  const bool clear_first = decoder_may_stop_short(tif);

  // Planes of separate samples: colour (one for grey and palette), then alpha.
  const int colour_planes =
      img.photometric == PHOTOMETRIC_MINISWHITE || img.photometric == PHOTOMETRIC_MINISBLACK ||
              img.photometric == PHOTOMETRIC_PALETTE
          ? 1
          : 3;
  std::vector<uint16_t> samples = {0};
  if (!img.isContig) {
    samples.clear();
    for (int c = 0; c < colour_planes; ++c) samples.push_back(static_cast<uint16_t>(c));
    if (img.alpha != 0) samples.push_back(static_cast<uint16_t>(colour_planes));
  }
  // Subsampled YCbCr comes in blocks of rows: converted a strip or tile row
  // at a time. Anything else in bands of rows.
  const bool blocks = img.photometric == PHOTOMETRIC_YCBCR;
  const uint32_t band_rows =
      static_cast<uint32_t>(std::max<uint64_t>(1, (uint64_t{16} << 20) / (uint64_t{w} * 4)));

  std::unique_ptr<uint32_t[]> raster;
  std::size_t raster_rows = 0;
  std::vector<uint8_t> rgba(static_cast<std::size_t>(w) * 4);
  // Converts rows [y, y + n) with `put`, which writes them into the raster.
  auto convert = [&](uint32_t y, uint32_t n, auto&& put) {
    if (raster_rows < n) {
      raster = uncleared<uint32_t>(static_cast<std::size_t>(w) * n);
      raster_rows = n;
    }
    put(raster.get());
    for (uint32_t r = 0; r < n; ++r) {
      const uint32_t* p = raster.get() + static_cast<std::size_t>(r) * w;
      for (uint32_t x = 0; x < w; ++x) {
        rgba[4 * x] = static_cast<uint8_t>(TIFFGetR(p[x]));
        rgba[4 * x + 1] = static_cast<uint8_t>(TIFFGetG(p[x]));
        rgba[4 * x + 2] = static_cast<uint8_t>(TIFFGetB(p[x]));
        rgba[4 * x + 3] = static_cast<uint8_t>(TIFFGetA(p[x]));
      }
      host_put_row(rgba.data(), Order::Rgba, static_cast<int>(w), out.ptr<uint8_t>(static_cast<int>(y + r)), to);
    }
  };
  // `put` for rows at byte `pos` of each plane's buffer (one plane per sample).
  auto put_rows = [&](uint32_t* raster_at, uint32_t x, uint32_t y, uint32_t width, uint32_t n, int32_t fromskew,
                      int32_t toskew, const std::vector<uint8_t*>& planes, tmsize_t pos) {
    if (img.isContig) {
      img.put.contig(&img, raster_at, x, y, width, n, fromskew, toskew, planes[0] + pos);
    } else {
      uint8_t* p0 = planes[0] + pos;
      uint8_t* p1 = colour_planes == 1 ? p0 : planes[1] + pos;
      uint8_t* p2 = colour_planes == 1 ? p0 : planes[2] + pos;
      uint8_t* pa = img.alpha != 0 ? planes[static_cast<std::size_t>(colour_planes)] + pos : nullptr;
      img.put.separate(&img, raster_at, x, y, width, n, fromskew, toskew, p0, p1, p2, pa);
    }
  };

  if (!TIFFIsTiled(tif)) {
    uint32_t rows_per_strip = l.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::max<uint32_t>(1, std::min(rows_per_strip, l.height));
    const tmsize_t scanline = TIFFScanlineSize(tif), strip_size = TIFFStripSize(tif);
    if (scanline <= 0 || strip_size <= 0) fail();
    const auto memory = uncleared<uint8_t>(static_cast<std::size_t>(strip_size) * samples.size());
    std::vector<uint8_t*> planes;
    for (std::size_t k = 0; k < samples.size(); ++k) planes.push_back(memory.get() + k * static_cast<std::size_t>(strip_size));
    for (uint32_t row = 0; row < l.height;) {
      const uint32_t rows = std::min(rows_per_strip, l.height - row);
      for (std::size_t k = 0; k < samples.size(); ++k) {
        if (clear_first) std::memset(planes[k], 0, static_cast<std::size_t>(strip_size));
        if (TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, row, samples[k]), planes[k], strip_size) < 0 ||
            h.errors() > 0) {
          fail();
        }
      }
      const uint32_t band = blocks ? rows : band_rows;
      for (uint32_t r = 0; r < rows; r += band) {
        const uint32_t n = std::min(band, rows - r);
        convert(row + r, n, [&](uint32_t* raster_at) {
          put_rows(raster_at, 0, row + r, w, n, 0, 0, planes, static_cast<tmsize_t>(r) * scanline);
        });
      }
      row += rows;
    }
    return;
  }

  uint32_t tw = 0, th = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  const tmsize_t tile_size = TIFFTileSize(tif), tile_row = TIFFTileRowSize(tif);
  if (tw == 0 || th == 0 || tile_size <= 0 || tile_row <= 0) fail();
  // One row of tiles at a time, every tile of it decoded first.
  const std::size_t across = (w + tw - 1) / tw;
  const auto bytes = product({static_cast<uint64_t>(tile_size), samples.size(), across});
  if (!bytes) damaged("tiles too large for the picture");
  const auto memory = uncleared<uint8_t>(*bytes);
  std::vector<std::vector<uint8_t*>> tiles(across);
  for (std::size_t t = 0; t < across; ++t)
    for (std::size_t k = 0; k < samples.size(); ++k)
      tiles[t].push_back(memory.get() + (t * samples.size() + k) * static_cast<std::size_t>(tile_size));
  for (uint32_t row = 0; row < l.height; row += std::min(th, l.height - row)) {
    const uint32_t rows = std::min(th, l.height - row);
    for (std::size_t t = 0; t < across; ++t) {
      for (std::size_t k = 0; k < samples.size(); ++k) {
        if (clear_first) std::memset(tiles[t][k], 0, static_cast<std::size_t>(tile_size));
        if (TIFFReadTile(tif, tiles[t][k], static_cast<uint32_t>(t * tw), row, 0, samples[k]) < 0 || h.errors() > 0) {
          fail();
        }
      }
    }
    const uint32_t band = blocks ? rows : band_rows;
    for (uint32_t r = 0; r < rows; r += band) {
      const uint32_t n = std::min(band, rows - r);
      convert(row + r, n, [&](uint32_t* raster_at) {
        for (std::size_t t = 0; t < across; ++t) {
          const uint32_t col = static_cast<uint32_t>(t * tw);
          const uint32_t width = std::min(tw, w - col);
          // A tile cut by the right edge skips the rest of each of its rows.
          put_rows(raster_at + col, col, row + r, width, n, static_cast<int32_t>(tw - width),
                   static_cast<int32_t>(w - width), tiles[t], static_cast<tmsize_t>(r) * tile_row);
        }
      });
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
    const auto tile = uncleared<uint16_t>(static_cast<std::size_t>(TIFFTileSize(tif) / 2 + 1));
    for (int c = 0; c < (separate ? channels : 1); ++c) {
      for (uint32_t ty = 0; ty < l.height; ty += th) {
        for (uint32_t tx = 0; tx < l.width; tx += tw) {
          if (TIFFReadTile(tif, tile.get(), tx, ty, 0, static_cast<uint16_t>(c)) < 0 || h.errors() > 0) fail();
          for (uint32_t y = ty; y < std::min(l.height, ty + th); ++y) {
            uint8_t* d = raw.ptr<uint8_t>(static_cast<int>(y));
            const uint16_t* s = tile.get() + static_cast<std::size_t>(y - ty) * tw * per_pixel;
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
      if (TIFFReadScanline(tif, line.data(), y, static_cast<uint16_t>(c)) < 0 || h.errors() > 0) fail();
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

// A row of tiles is decoded whole before its rows are converted (16-bit
// pictures hold one tile): tiles far larger than the picture (a tile 16
// pixels wide and millions of rows tall on a small picture) would cost
// gigabytes for a few bytes of file. Encoders pad a picture into tiles of
// their usual size (256 to 4096 on a side), so a row of tiles may cost up to
// 256 MiB, or twice the picture's own samples. Sizes whose product does not
// fit in 64 bits are refused too.
void check_tile_size(TIFF* tif) {
  uint32_t width = 0, height = 0, tw = 0, th = 0;
  uint16_t samples = 1, bits = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  if (tw == 0 || th == 0) damaged("invalid tile size");
  const uint64_t per_pixel = std::max<uint64_t>(1, (uint64_t{samples} * bits + 7) / 8);
  const uint64_t across = (uint64_t{width} + tw - 1) / tw;
  const auto tile_row = product({across, tw, th, per_pixel});
  const auto picture = product({width, height, per_pixel, 2});
  const uint64_t allowed = std::max<uint64_t>(uint64_t{256} << 20, picture.value_or(0));
  if (!tile_row || *tile_row > allowed) damaged("tiles too large for the picture");
}

// Every strip (or tile) lies whole in the file: a file cut short, or one
// whose strip claims more bytes than follow it, is refused before any pixel
// memory is taken.
void check_strips(TIFF* tif, std::size_t size) {
  const bool tiled = TIFFIsTiled(tif) != 0;
  const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (tiled) check_tile_size(tif);
  for (uint32_t i = 0; i < count; ++i) {
    int missing = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &missing);
    const uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, i, &missing);
    if (missing != 0 || bytes == 0 || offset > size || bytes > size - offset) {
      damaged(std::string(tiled ? "tile " : "strip ") + std::to_string(i) + " is cut short");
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

Decoded decode_tiff(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory) {
  MemoryFile file{data, nullptr, size, 0};
  Handle h(&file, "r");
  TIFF* tif = h.get();
  if (tif == nullptr) damaged(h.error());
  const Layout l = read_layout(tif, h);
  host_check_size(l.width, l.height);
  if (l.sample_format != SAMPLEFORMAT_UINT && l.sample_format != SAMPLEFORMAT_VOID) {
    damaged("unsupported sample format");
  }
  check_strips(tif, size);
  h.clear_errors();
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
    // Rows stored upright go straight into the caller's memory.
    const bool upright = l.orientation < ORIENTATION_TOPRIGHT || l.orientation > ORIENTATION_LEFTBOT;
    stored = upright ? new_pixels(static_cast<int>(l.height), static_cast<int>(l.width), CV_8UC(out_channels), memory)
                     : cv::Mat(static_cast<int>(l.height), static_cast<int>(l.width), CV_8UC(out_channels));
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

extern "C" __attribute__((visibility("default"))) const zantrel::imaging::detail::ModuleCodec*
zantrel_imaging_tiff_codec(const zantrel::imaging::detail::ModuleHost* host) {
  using namespace zantrel::imaging::detail;
  static const ModuleCodec codec{probe_tiff, decode_tiff, encode_tiff};
  g_host = host;
  return &codec;
}
