// BMP, read and written here (the format is a header and plain rows).
//
// Read: the Windows headers (40 bytes and the longer V4/V5 forms) and the
// OS/2 12-byte header; 1, 4 and 8 bits with a palette (RLE4 and RLE8 too),
// 16 bits (5-5-5, or 5-6-5 by bit fields), 24 and 32 bits; bottom-up or
// top-down. A palette of greys gives an L picture, any other palette RGB;
// 32 bits with bit fields give RGBA (the fourth byte is alpha), without RGB.
// 16-bit samples are shifted up (their low bits zero). In RLE data, pixels
// skipped by an end of line, a jump or (RLE8) the end of the picture take
// palette colour 0; RLE4 data must reach the last row. Data cut short is an
// error. (These are OpenCV's readings, kept pixel for pixel.)
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "imaging/codecs.h"

namespace zantrel::imaging::detail {

namespace {

constexpr int kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

[[noreturn]] void damaged(const std::string& detail) {
  throw NotAPicture("cannot identify image file: BMP: " + detail);
}

struct Rgb {
  uint8_t b, g, r;
};

struct Header {
  int width = 0;
  int height = 0;        // rows
  bool bottom_up = true;
  int bpp = 0;           // 15 for 16-bit 5-5-5
  int compression = kRgb;
  bool color = true;     // false: a palette of greys only
  std::array<Rgb, 256> palette{};
  std::size_t offset = 0;  // of the pixel data
};

Header read_header(const uint8_t* data, std::size_t size) {
  if (size < 18) damaged("header cut short");
  Header h;
  h.offset = le32(data + 10);
  const uint32_t info_size = le32(data + 14);
  if (info_size >= 36 && info_size <= 1024) {
    if (size < 14 + std::size_t{info_size}) damaged("header cut short");
    const int32_t w = static_cast<int32_t>(le32(data + 18)), hh = static_cast<int32_t>(le32(data + 22));
    h.bpp = le16(data + 28);
    const uint32_t compression = le32(data + 30);
    const uint32_t colors_used = le32(data + 46);
    if (compression > kBitfields) damaged("unknown compression");
    h.compression = static_cast<int>(compression);
    const bool known = ((h.bpp == 1 || h.bpp == 4 || h.bpp == 8 || h.bpp == 24 || h.bpp == 32) && h.compression == kRgb) ||
                       ((h.bpp == 16 || h.bpp == 32) && (h.compression == kRgb || h.compression == kBitfields)) ||
                       (h.bpp == 4 && h.compression == kRle4) || (h.bpp == 8 && h.compression == kRle8);
    if (w <= 0 || hh == 0 || hh == INT32_MIN || !known) damaged("unsupported size or pixel format");
    h.width = w;
    h.height = hh < 0 ? -hh : hh;
    h.bottom_up = hh > 0;
    const std::size_t after = 14 + std::size_t{info_size};
    if (h.bpp <= 8) {
      if (colors_used > 256) damaged("palette too large");
      const std::size_t n = colors_used == 0 ? std::size_t{1} << h.bpp : colors_used;
      if (size < after + n * 4) damaged("palette cut short");
      for (std::size_t i = 0; i < n; ++i) {
        h.palette[i] = {data[after + 4 * i], data[after + 4 * i + 1], data[after + 4 * i + 2]};
      }
    } else if (h.bpp == 16 && h.compression == kBitfields) {
      if (size < after + 12) damaged("bit fields cut short");
      const uint32_t red = le32(data + after), green = le32(data + after + 4), blue = le32(data + after + 8);
      if (blue == 0x1F && green == 0x3E0 && red == 0x7C00) {
        h.bpp = 15;
      } else if (!(blue == 0x1F && green == 0x7E0 && red == 0xF800)) {
        damaged("unsupported bit fields");
      }
    } else if (h.bpp == 16) {
      h.bpp = 15;
    }
  } else if (info_size == 12) {  // OS/2
    if (size < 26) damaged("header cut short");
    h.width = le16(data + 18);
    h.height = le16(data + 20);
    h.bpp = le16(data + 24);
    if (h.width == 0 || h.height == 0 || !(h.bpp == 1 || h.bpp == 4 || h.bpp == 8 || h.bpp == 24 || h.bpp == 32)) {
      damaged("unsupported size or pixel format");
    }
    if (h.bpp <= 8) {
      const std::size_t n = std::size_t{1} << h.bpp;
      if (size < 26 + n * 3) damaged("palette cut short");
      for (std::size_t i = 0; i < n; ++i) h.palette[i] = {data[26 + 3 * i], data[26 + 3 * i + 1], data[26 + 3 * i + 2]};
    }
  } else {
    damaged("unknown header");
  }
  if (h.bpp <= 8) {
    h.color = false;
    for (int i = 0; i < (1 << h.bpp); ++i) {
      const Rgb& c = h.palette[i];
      if (c.b != c.g || c.b != c.r) h.color = true;
    }
  }
  return h;
}

// Writes palette colours and packed rows into output rows of one layout.
class RowWriter {
 public:
  RowWriter(const Header& h, cv::Mat& out, Target target) : h_(h), out_(out) {
    bgr_ = target == Target::Bgr;
    channels_ = out.channels();
  }
  uint8_t* row(int file_row) {
    return out_.ptr<uint8_t>(h_.bottom_up ? h_.height - 1 - file_row : file_row);
  }
  void put(uint8_t* row, int x, const Rgb& c) const {
    uint8_t* d = row + x * channels_;
    if (channels_ == 1) {
      d[0] = c.b;  // a grey palette
    } else if (bgr_) {
      d[0] = c.b, d[1] = c.g, d[2] = c.r;
    } else {
      d[0] = c.r, d[1] = c.g, d[2] = c.b;
      if (channels_ == 4) d[3] = 255;
    }
  }
  int channels() const { return channels_; }
  bool bgr() const { return bgr_; }

 private:
  const Header& h_;
  cv::Mat& out_;
  bool bgr_;
  int channels_;
};

// A plain (uncompressed) row of the file into an output row.
void plain_row(const Header& h, const uint8_t* src, uint8_t* dst, const RowWriter& w) {
  const int width = h.width;
  switch (h.bpp) {
    case 1:
      for (int x = 0; x < width; ++x) w.put(dst, x, h.palette[(src[x >> 3] >> (7 - (x & 7))) & 1]);
      break;
    case 4:
      for (int x = 0; x < width; ++x) w.put(dst, x, h.palette[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]);
      break;
    case 8:
      for (int x = 0; x < width; ++x) w.put(dst, x, h.palette[src[x]]);
      break;
    case 15:
    case 16:
      for (int x = 0; x < width; ++x) {
        const int t = le16(src + 2 * x);
        const Rgb c = h.bpp == 15 ? Rgb{static_cast<uint8_t>((t << 3) & 0xF8), static_cast<uint8_t>((t >> 2) & 0xF8),
                                        static_cast<uint8_t>((t >> 7) & 0xF8)}
                                  : Rgb{static_cast<uint8_t>((t << 3) & 0xF8), static_cast<uint8_t>((t >> 3) & 0xFC),
                                        static_cast<uint8_t>((t >> 8) & 0xF8)};
        w.put(dst, x, c);
      }
      break;
    case 24: put_row(src, Order::Bgr, width, dst, w.bgr() ? Order::Bgr : Order::Rgb); break;
    case 32:
      put_row(src, Order::Bgra, width, dst,
              w.bgr() ? Order::Bgr : w.channels() == 4 ? Order::Rgba : Order::Rgb);
      break;
  }
}

// RLE4 / RLE8 data from `pos`. Runs may not pass the end of a row; a run of
// RLE8 that ends exactly there moves on to the next row (an end-of-line code
// right after it is then skipped); end of line, jump and end of picture fill
// the pixels they pass with palette colour 0. Done when the last row is full
// (or at RLE8's end-of-picture code).
void rle(const Header& h, const uint8_t* data, std::size_t size, std::size_t pos, RowWriter& w) {
  const int width = h.width, height = h.height;
  const bool rle8 = h.compression == kRle8;
  int y = 0, x = 0;
  uint8_t* row = w.row(0);
  auto byte = [&]() -> int {
    if (pos >= size) damaged("pixel data cut short");
    return data[pos++];
  };
  // Fills `count` pixels with colour 0, moving to the next row at each row's
  // end; false once the picture is full.
  auto fill = [&](int64_t count) {
    do {
      const int end = static_cast<int>(std::min<int64_t>(x + count, width));
      count -= end - x;
      for (; x < end; ++x) w.put(row, x, h.palette[0]);
      if (x >= width) {
        x = 0;
        if (++y >= height) return false;
        row = w.row(y);
      }
    } while (count > 0);
    return true;
  };
  bool row_just_ended = false;
  for (;;) {
    const int len = byte();
    const int code = byte();
    if (len != 0) {  // a run of one colour (RLE8) or two alternating (RLE4)
      if (x + len > width) damaged("run past the end of a row");
      if (rle8) {
        const int before = y;
        for (int i = 0; i < len; ++i) w.put(row, x + i, h.palette[code]);
        x += len;
        if (x >= width) {
          x = 0;
          if (++y >= height) return;
          row = w.row(y);
        }
        row_just_ended = y != before;
      } else {
        const Rgb c[2] = {h.palette[code >> 4], h.palette[code & 15]};
        for (int i = 0; i < len; ++i) w.put(row, x + i, c[i & 1]);
        x += len;
      }
    } else if (code > 2) {  // literal pixels, padded to a whole 16-bit word
      if (x + code > width) damaged("run past the end of a row");
      const std::size_t bytes = rle8 ? (code + 1) & ~1 : (((code + 1) >> 1) + 1) & ~1;
      if (size - pos < bytes) damaged("pixel data cut short");
      const uint8_t* src = data + pos;
      for (int i = 0; i < code; ++i) {
        const int index = rle8 ? src[i] : (src[i >> 1] >> ((i & 1) ? 0 : 4)) & 15;
        w.put(row, x + i, h.palette[index]);
      }
      pos += bytes;
      x += code;
      row_just_ended = false;
    } else if (!rle8) {
      // RLE4 as OpenCV reads it: the end codes end the row only, a jump moves
      // along the row (its row count is skipped), so the data must go on to
      // the last row.
      int64_t skip = width - x;
      if (code == 2) {
        skip = byte();
        byte();
      }
      if (!fill(skip)) return;
    } else {  // RLE8: 0 end of line, 1 end of picture, 2 jump
      int64_t skip = width - x;
      int64_t rows = height - y;
      if (code != 0 || !row_just_ended || skip < width) {
        if (code == 2) {
          skip = byte();
          rows = byte();
        }
        if (code != 0) skip += rows * width;
        if (!fill(skip)) return;
      }
      row_just_ended = false;
    }
  }
}

}  // namespace

bool is_bmp(const uint8_t* data, std::size_t size) { return size >= 2 && data[0] == 'B' && data[1] == 'M'; }

ImageHeader probe_bmp(const uint8_t* data, std::size_t size) {
  const Header h = read_header(data, size);
  return {Format::Bmp, h.width, h.height};
}

Decoded decode_bmp(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory) {
  const Header header = read_header(data, size);
  const Header* h = &header;
  check_size(h->width, h->height);
  Decoded out{};
  int channels = 3;
  if (target == Target::Bgr) {
    out.mode = Mode::RGB;
  } else if (!h->color) {
    channels = 1;
    out.mode = Mode::L;
  } else if (h->bpp == 32 && h->compression == kBitfields) {
    channels = 4;
    out.mode = Mode::RGBA;
  } else {
    out.mode = Mode::RGB;
  }
  if (h->offset > size) damaged("pixel data cut short");
  out.pixels = new_pixels(h->height, h->width, CV_8UC(channels), memory);
  RowWriter w(*h, out.pixels, target);
  if (h->compression == kRle4 || h->compression == kRle8) {
    rle(*h, data, size, h->offset, w);
    return out;
  }
  const std::size_t pitch = ((static_cast<std::size_t>(h->width) * (h->bpp == 15 ? 16 : h->bpp) + 7) / 8 + 3) & ~std::size_t{3};
  if ((size - h->offset) / pitch < static_cast<std::size_t>(h->height)) damaged("pixel data cut short");
  for (int y = 0; y < h->height; ++y) plain_row(*h, data + h->offset + y * pitch, w.row(y), w);
  return out;
}

std::string encode_bmp(const cv::Mat& pixels, Order order) {
  // The layout of OpenCV's writer: a 40-byte header, rows bottom-up padded
  // to four bytes, a grey palette for one channel; three and four channels
  // are written as they are (B, G, R(, A) order).
  int channels = 3;
  cv::Mat converted;
  const cv::Mat* src = &pixels;
  switch (order) {
    case Order::Grey: channels = 1; break;
    case Order::Bgr: channels = 3; break;
    case Order::Bgra: channels = 4; break;
    case Order::Rgb:
    case Order::Rgba:
      channels = order == Order::Rgb ? 3 : 4;
      converted.create(pixels.size(), pixels.type());
      for (int y = 0; y < pixels.rows; ++y) {
        put_row(pixels.ptr<uint8_t>(y), order, pixels.cols, converted.ptr<uint8_t>(y),
                order == Order::Rgb ? Order::Bgr : Order::Bgra);
      }
      src = &converted;
      break;
  }
  const int width = pixels.cols, height = pixels.rows;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * channels;
  const std::size_t step = (row_bytes + 3) & ~std::size_t{3};
  const std::size_t palette = channels > 1 ? 0 : 1024;
  const std::size_t header = 14 + 40 + palette;
  const std::size_t total = header + step * height;
  if (total > 0x7FFFFFFF) throw ValueError("picture too large for BMP");
  std::string out(total, '\0');
  auto* d = reinterpret_cast<uint8_t*>(out.data());
  auto put32 = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  d[0] = 'B';
  d[1] = 'M';
  put32(2, static_cast<uint32_t>(total));
  put32(10, static_cast<uint32_t>(header));
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  d[26] = 1;
  d[28] = static_cast<uint8_t>(channels * 8);
  if (channels == 1) {
    for (int i = 0; i < 256; ++i) d[54 + 4 * i] = d[55 + 4 * i] = d[56 + 4 * i] = static_cast<uint8_t>(i);
  }
  for (int y = 0; y < height; ++y) {
    std::memcpy(d + header + step * (height - 1 - y), src->ptr<uint8_t>(y), row_bytes);
  }
  return out;
}

}  // namespace zantrel::imaging::detail
