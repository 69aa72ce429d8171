// GIF through giflib, built as a module of its own that the picture layer
// opens on first use (see codecs.h).
//
// The first frame only: the records up to its image descriptor are read (the
// graphic control block before it gives its transparent colour), its rows
// decoded (interlaced ones into their places), and nothing after it. The
// picture is the logical screen, grown to hold the frame when the frame
// reaches beyond it; what the frame does not cover takes the screen's
// background colour. Colours come from the frame's own colour table or the
// global one (indices beyond the table are black). A frame with a transparent
// colour gives an RGBA picture whose transparent pixels (and the background
// around the frame) have alpha 0, like a PNG palette with transparency;
// otherwise RGB. The size is checked against the pixel limit before any pixel
// memory is taken; rows go straight into the caller's array. Data cut short
// or corrupt fails the picture at once.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "imaging/codecs.h"

namespace zantrel::imaging::detail {

namespace {

const ModuleHost* g_host = nullptr;  // set once by the entry point, before any use

[[noreturn]] void damaged(const std::string& detail) {
  throw NotAPicture("cannot identify image file: GIF: " + detail);
}

[[noreturn]] void failed(int error) {
  if (error == D_GIF_ERR_NOT_ENOUGH_MEM) throw std::bad_alloc();
  if (error == D_GIF_ERR_READ_FAILED) damaged("data cut short");
  const char* text = GifErrorString(error);
  damaged(text != nullptr ? text : "unreadable data");
}

struct Reader {
  const uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

int read_bytes(GifFileType* gif, GifByteType* out, int count) {
  auto* r = static_cast<Reader*>(gif->UserData);
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(count, 0)), r->size - r->pos);
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

// An open file and its first frame's descriptor.
class GifFile {
 public:
  GifFile(const uint8_t* data, std::size_t size) : reader_{data, size, 0} {
    int error = 0;
    gif_ = DGifOpen(&reader_, read_bytes, &error);
    if (gif_ == nullptr) failed(error);
  }
  ~GifFile() {
    int error = 0;
    DGifCloseFile(gif_, &error);
  }
  GifFile(const GifFile&) = delete;
  GifFile& operator=(const GifFile&) = delete;

  // Reads up to the first frame's image descriptor; the graphic control
  // block nearest before it gives the transparent colour.
  void find_first_frame() {
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_, &type) == GIF_ERROR) failed(gif_->Error);
      if (type == IMAGE_DESC_RECORD_TYPE) {
        if (DGifGetImageDesc(gif_) == GIF_ERROR) failed(gif_->Error);
        frame_ = gif_->Image;
        if (frame_.Width <= 0 || frame_.Height <= 0) damaged("empty frame");
        return;
      }
      if (type != EXTENSION_RECORD_TYPE) damaged("no picture");
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) failed(gif_->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock control{};
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent_ = control.TransparentColor;
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) failed(gif_->Error);
      }
    }
  }

  // The picture's size: the screen, grown to hold the frame.
  int width() const { return std::max(gif_->SWidth, frame_.Left + frame_.Width); }
  int height() const { return std::max(gif_->SHeight, frame_.Top + frame_.Height); }

  GifFileType* get() const { return gif_; }
  const GifImageDesc& frame() const { return frame_; }
  int transparent() const { return transparent_; }

 private:
  Reader reader_;
  GifFileType* gif_ = nullptr;
  GifImageDesc frame_{};
  int transparent_ = NO_TRANSPARENT_COLOR;
};

ImageHeader probe_gif(const uint8_t* data, std::size_t size) {
  GifFile file(data, size);
  file.find_first_frame();
  return {Format::Gif, file.width(), file.height()};
}

// One pixel of a palette colour in the target's order.
struct Writer {
  Order to;
  int channels;
  void put(uint8_t* d, const GifColorType& c, bool clear) const {
    if (to == Order::Bgr) {
      d[0] = c.Blue, d[1] = c.Green, d[2] = c.Red;
    } else {
      d[0] = c.Red, d[1] = c.Green, d[2] = c.Blue;
      if (channels == 4) d[3] = clear ? 0 : 255;
    }
  }
};

Decoded decode_gif(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory) {
  GifFile file(data, size);
  file.find_first_frame();
  const int width = file.width(), height = file.height();
  g_host->check_size(width, height);
  GifFileType* gif = file.get();
  const GifImageDesc& frame = file.frame();
  const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (map == nullptr) damaged("no colour table");
  std::array<GifColorType, 256> palette{};  // indices beyond the table: black
  std::copy_n(map->Colors, std::clamp(map->ColorCount, 0, 256), palette.begin());
  const int transparent = file.transparent();

  Decoded out{};
  const bool alpha = target == Target::Picture && transparent != NO_TRANSPARENT_COLOR;
  out.mode = alpha ? Mode::RGBA : Mode::RGB;
  const Writer w{target == Target::Bgr ? Order::Bgr : alpha ? Order::Rgba : Order::Rgb, alpha ? 4 : 3};
  out.pixels = new_pixels(height, width, CV_8UC(w.channels), memory);

  // Around a frame smaller than the picture: the background colour.
  if (frame.Left > 0 || frame.Top > 0 || frame.Width < width || frame.Height < height) {
    GifColorType background{0, 0, 0};
    if (gif->SColorMap != nullptr && gif->SBackGroundColor < gif->SColorMap->ColorCount) {
      background = gif->SColorMap->Colors[gif->SBackGroundColor];
    }
    const bool clear = transparent != NO_TRANSPARENT_COLOR;
    for (int y = 0; y < height; ++y) {
      uint8_t* d = out.pixels.ptr<uint8_t>(y);
      const bool in_rows = y >= frame.Top && y < frame.Top + frame.Height;
      for (int x = 0; x < width; ++x) {
        if (in_rows && x == frame.Left) x += frame.Width;
        if (x < width) w.put(d + x * w.channels, background, clear);
      }
    }
  }

  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  auto read_row = [&](int y) {
    if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) failed(gif->Error);
    uint8_t* d = out.pixels.ptr<uint8_t>(frame.Top + y) + static_cast<std::size_t>(frame.Left) * w.channels;
    for (int x = 0; x < frame.Width; ++x, d += w.channels) w.put(d, palette[line[x]], line[x] == transparent);
  };
  if (frame.Interlace) {
    static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = kStart[pass]; y < frame.Height; y += kStep[pass]) read_row(y);
  } else {
    for (int y = 0; y < frame.Height; ++y) read_row(y);
  }
  return out;
}

}  // namespace

}  // namespace zantrel::imaging::detail

extern "C" __attribute__((visibility("default"))) const zantrel::imaging::detail::ModuleCodec*
zantrel_imaging_gif_codec(const zantrel::imaging::detail::ModuleHost* host) {
  using namespace zantrel::imaging::detail;
  static const ModuleCodec codec{probe_gif, decode_gif, nullptr};
  g_host = host;
  return &codec;
}
