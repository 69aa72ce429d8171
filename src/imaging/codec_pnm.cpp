// PNM (Netpbm's PBM, PGM and PPM), read here: the format is a text header
// and plain rows.
//
// P1 and P4 are bitmaps (1 is black), P2 and P5 grey, P3 and P6 RGB; P1-P3
// hold their samples as decimal text, P4-P6 as bytes (two per sample, high
// byte first, when the maximum value is above 255). The header is the magic
// number, width, height and (but for bitmaps) the maximum value 1..65535,
// separated by white space and comments ("#" to the end of the line); one
// white-space byte ends it. Bitmaps and grey pictures are L, colour RGB.
// Samples become 8 bits: a maximum of 255 keeps them, 65535 keeps their high
// byte (as 16-bit PNG and TIFF samples do), any other maximum scales them to
// 0..255 (rounded). Only the first picture of a file is read.
//
// Damage fails the picture: raw data shorter than the picture (checked from
// the header, before any pixel memory is taken), text samples that are not
// numbers or run out, and samples above the maximum value.
#include <array>
#include <vector>

#include "imaging/codecs.h"

namespace zantrel::imaging::detail {

namespace {

[[noreturn]] void damaged(const std::string& detail) {
  throw NotAPicture("cannot identify image file: PNM: " + detail);
}

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Reads the text parts of a file: numbers between white space and comments.
class Text {
 public:
  Text(const uint8_t* data, std::size_t size, std::size_t pos) : data_(data), size_(size), pos_(pos) {}

  // Skips white space and comments; false at the end of the data.
  bool skip() {
    while (pos_ < size_) {
      if (data_[pos_] == '#') {
        while (pos_ < size_ && data_[pos_] != '\n' && data_[pos_] != '\r') ++pos_;
      } else if (is_space(data_[pos_])) {
        ++pos_;
      } else {
        return true;
      }
    }
    return false;
  }

  // The next decimal number, at most `most`; `what` names it in errors.
  uint32_t number(uint32_t most, const char* what) {
    if (!skip()) damaged(std::string(what) + " missing");
    if (!is_digit(data_[pos_])) damaged(std::string(what) + " is not a number");
    uint64_t v = 0;
    while (pos_ < size_ && is_digit(data_[pos_])) {
      v = v * 10 + (data_[pos_++] - '0');
      if (v > most) damaged(std::string(what) + " out of range");
    }
    return static_cast<uint32_t>(v);
  }

  // The next bitmap digit of plain PBM ('0' or '1', white space optional).
  uint8_t bit() {
    if (!skip()) damaged("pixel data cut short");
    const uint8_t c = data_[pos_++];
    if (c != '0' && c != '1') damaged("bitmap pixel is not 0 or 1");
    return c == '1';
  }

  std::size_t pos() const { return pos_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_;
};

struct Header {
  int kind = 0;  // 1..6
  int width = 0, height = 0;
  uint32_t maxval = 1;
  std::size_t offset = 0;  // of the pixel data
  bool bitmap() const { return kind == 1 || kind == 4; }
  bool colour() const { return kind == 3 || kind == 6; }
  bool raw() const { return kind >= 4; }
  int channels() const { return colour() ? 3 : 1; }
};

Header read_header(const uint8_t* data, std::size_t size) {
  Header h;
  h.kind = data[1] - '0';
  Text text(data, size, 2);
  // Sizes beyond what the picture layer could hold are refused here;
  // check_size applies the pixel limit.
  h.width = static_cast<int>(text.number(0x7FFFFFFF, "width"));
  h.height = static_cast<int>(text.number(0x7FFFFFFF, "height"));
  if (!h.bitmap()) {
    h.maxval = text.number(65535, "maximum value");
    if (h.maxval == 0) damaged("maximum value out of range");
  }
  if (h.width == 0 || h.height == 0) damaged("empty picture");
  // One white-space byte ends the header.
  h.offset = text.pos();
  if (h.offset >= size) damaged("pixel data cut short");
  if (!is_space(data[h.offset])) damaged("no white space after the header");
  h.offset += 1;
  return h;
}

// 8-bit values of the samples 0..maxval.
class Scale {
 public:
  explicit Scale(uint32_t maxval) : maxval_(maxval) {}
  uint8_t operator()(uint32_t v) const {
    if (v > maxval_) damaged("sample above the maximum value");
    if (maxval_ == 255) return static_cast<uint8_t>(v);
    if (maxval_ == 65535) return static_cast<uint8_t>(v >> 8);
    return static_cast<uint8_t>((v * 255 + maxval_ / 2) / maxval_);
  }

 private:
  uint32_t maxval_;
};

}  // namespace

bool is_pnm(const uint8_t* data, std::size_t size) {
  return size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '6' && (is_space(data[2]) || data[2] == '#');
}

ImageHeader probe_pnm(const uint8_t* data, std::size_t size) {
  const Header h = read_header(data, size);
  return {Format::Pnm, h.width, h.height};
}

Decoded decode_pnm(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory) {
  const Header h = read_header(data, size);
  check_size(h.width, h.height);
  const std::size_t width = static_cast<std::size_t>(h.width), height = static_cast<std::size_t>(h.height);
  const std::size_t samples = width * static_cast<std::size_t>(h.channels());
  const std::size_t bytes_per_sample = h.maxval > 255 ? 2 : 1;
  const std::size_t row_bytes = h.kind == 4 ? (width + 7) / 8 : samples * bytes_per_sample;
  // The least data the picture can be (within the pixel limit, no overflow):
  // every raw row, or a character a pixel of plain PBM, or a digit a sample
  // and white space between them in plain PGM and PPM.
  const std::size_t least = h.raw() ? row_bytes * height : h.bitmap() ? width * height : 2 * samples * height - 1;
  if (size - h.offset < least) damaged("pixel data cut short");

  Decoded out{};
  const Order from = h.colour() ? Order::Rgb : Order::Grey;
  Order to = from;
  int channels = h.channels();
  if (target == Target::Bgr) {
    out.mode = Mode::RGB;
    to = Order::Bgr;
    channels = 3;
  } else {
    out.mode = h.colour() ? Mode::RGB : Mode::L;
  }
  out.pixels = new_pixels(h.height, h.width, CV_8UC(channels), memory);

  const uint8_t* src = data + h.offset;
  const bool as_is = h.raw() && h.kind != 4 && h.maxval == 255;
  std::vector<uint8_t> row(as_is ? 0 : samples);
  const Scale scale(h.maxval);
  Text text(data, size, h.offset);
  for (std::size_t y = 0; y < height; ++y) {
    uint8_t* dst = out.pixels.ptr<uint8_t>(static_cast<int>(y));
    const uint8_t* samples_row = row.data();
    if (as_is) {
      samples_row = src + y * row_bytes;
    } else if (h.kind == 4) {
      const uint8_t* bits = src + y * row_bytes;
      for (std::size_t x = 0; x < width; ++x) row[x] = (bits[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
    } else if (h.raw()) {
      const uint8_t* s = src + y * row_bytes;
      if (bytes_per_sample == 1) {
        for (std::size_t i = 0; i < samples; ++i) row[i] = scale(s[i]);
      } else {
        for (std::size_t i = 0; i < samples; ++i) row[i] = scale((uint32_t{s[2 * i]} << 8) | s[2 * i + 1]);
      }
    } else if (h.bitmap()) {
      for (std::size_t x = 0; x < width; ++x) row[x] = text.bit() ? 0 : 255;
    } else {
      for (std::size_t i = 0; i < samples; ++i) row[i] = scale(text.number(65535, "sample"));
    }
    put_row(samples_row, from, h.width, dst, to);
  }
  return out;
}

}  // namespace zantrel::imaging::detail
