// WebP through libwebp, built as a module of its own that the picture layer
// opens on first use (see codecs.h).
//
// Lossy and lossless pictures, with or without alpha: RGB, or RGBA when the
// file says it has alpha (colours as stored, not premultiplied). Of an
// animation, the first frame as it shows on the canvas. The canvas size from
// the header is checked against the pixel limit before anything is decoded;
// still pictures are decoded straight into the caller's rows. Any decoder
// failure (data cut short, a corrupt stream) fails the picture.
#include <webp/decode.h>
#include <webp/demux.h>

#include <new>
#include <string>

#include "imaging/codecs.h"

namespace zantrel::imaging::detail {

namespace {

const ModuleHost* g_host = nullptr;  // set once by the entry point, before any use

[[noreturn]] void damaged(const std::string& detail) {
  throw NotAPicture("cannot identify image file: WebP: " + detail);
}

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "corrupt data";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "data cut short";
    default: return "unreadable data";
  }
}

WebPBitstreamFeatures features_of(const uint8_t* data, std::size_t size) {
  WebPBitstreamFeatures f{};
  const VP8StatusCode status = WebPGetFeatures(data, size, &f);
  if (status == VP8_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != VP8_STATUS_OK) damaged(status_text(status));
  if (f.width <= 0 || f.height <= 0) damaged("invalid image size");
  return f;
}

ImageHeader probe_webp(const uint8_t* data, std::size_t size) {
  const WebPBitstreamFeatures f = features_of(data, size);
  return {Format::Webp, f.width, f.height};
}

// The first frame of an animation, composed on the canvas by libwebp's
// animation decoder (which holds the canvas itself), copied row by row.
void first_frame(const uint8_t* data, std::size_t size, cv::Mat& out, Order to) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) damaged("library version mismatch");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData bytes{data, size};
  struct Decoder {
    WebPAnimDecoder* d;
    ~Decoder() { WebPAnimDecoderDelete(d); }
  } decoder{WebPAnimDecoderNew(&bytes, &options)};
  if (decoder.d == nullptr) damaged("unreadable animation");
  WebPAnimInfo info{};
  if (!WebPAnimDecoderGetInfo(decoder.d, &info)) damaged("unreadable animation");
  if (static_cast<int>(info.canvas_width) != out.cols || static_cast<int>(info.canvas_height) != out.rows) {
    damaged("animation canvas differs from the header");
  }
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.d, &canvas, &timestamp)) damaged("corrupt first frame");
  const std::size_t stride = static_cast<std::size_t>(out.cols) * 4;
  for (int y = 0; y < out.rows; ++y) g_host->put_row(canvas + stride * y, Order::Rgba, out.cols, out.ptr<uint8_t>(y), to);
}

Decoded decode_webp(const uint8_t* data, std::size_t size, Target target, PixelMemory* memory) {
  const WebPBitstreamFeatures f = features_of(data, size);
  g_host->check_size(f.width, f.height);
  Decoded out{};
  const bool alpha = target == Target::Picture && f.has_alpha;
  out.mode = alpha ? Mode::RGBA : Mode::RGB;
  out.pixels = new_pixels(f.height, f.width, alpha ? CV_8UC4 : CV_8UC3, memory);
  const Order to = target == Target::Bgr ? Order::Bgr : alpha ? Order::Rgba : Order::Rgb;
  if (f.has_animation) {
    first_frame(data, size, out.pixels, to);
    return out;
  }
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) damaged("library version mismatch");
  config.output.colorspace = to == Order::Bgr ? MODE_BGR : to == Order::Rgba ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.pixels.data;
  config.output.u.RGBA.stride = static_cast<int>(out.pixels.step);
  config.output.u.RGBA.size = out.pixels.step * static_cast<std::size_t>(out.pixels.rows);
  const VP8StatusCode status = WebPDecode(data, size, &config);
  WebPFreeDecBuffer(&config.output);  // frees nothing of external memory
  if (status == VP8_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
  if (status != VP8_STATUS_OK) damaged(status_text(status));
  return out;
}

}  // namespace

}  // namespace zantrel::imaging::detail

extern "C" __attribute__((visibility("default"))) const zantrel::imaging::detail::ModuleCodec*
zantrel_imaging_webp_codec(const zantrel::imaging::detail::ModuleHost* host) {
  using namespace zantrel::imaging::detail;
  static const ModuleCodec codec{probe_webp, decode_webp, nullptr};
  g_host = host;
  return &codec;
}
