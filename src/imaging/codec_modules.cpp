// Opening the codec modules (see codecs.h), which sit beside this library,
// and the signatures that tell their formats without opening them.
#include <cstring>
#include <mutex>

#include "common/module.h"
#include "imaging/codecs.h"

namespace zantrel::imaging::detail {

namespace {

const ModuleHost kHost{check_size, put_row};

// One module: opened on the first call, once; a failure is kept and
// reported to every caller.
class CodecModule {
 public:
  CodecModule(const char* file, const char* entry, const char* format) : file_(file), entry_(entry), format_(format) {}

  const ModuleCodec& codec() {
    std::call_once(once_, [this] { open(); });
    if (codec_ == nullptr) throw ValueError(std::string(format_) + " support could not be loaded: " + error_);
    return *codec_;
  }

 private:
  void open() {
    using Entry = const ModuleCodec* (*)(const ModuleHost*);
    try {
      auto entry = reinterpret_cast<Entry>(module_symbol(reinterpret_cast<const void*>(&kHost), file_, entry_));
      codec_ = entry(&kHost);
    } catch (const RuntimeError& e) {
      error_ = e.what();
    }
  }

  const char* file_;
  const char* entry_;
  const char* format_;
  std::once_flag once_;
  const ModuleCodec* codec_ = nullptr;
  std::string error_;
};

CodecModule g_tiff("libzantrel_imaging_tiff.so", "zantrel_imaging_tiff_codec", "TIFF");
CodecModule g_webp("libzantrel_imaging_webp.so", "zantrel_imaging_webp_codec", "WebP");
CodecModule g_gif("libzantrel_imaging_gif.so", "zantrel_imaging_gif_codec", "GIF");

}  // namespace

bool is_tiff(const uint8_t* data, std::size_t size) {
  if (size < 4) return false;
  return (data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
         (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43));
}

// A RIFF container of WebP: "RIFF", its length, "WEBP".
bool is_webp(const uint8_t* data, std::size_t size) {
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

bool is_gif(const uint8_t* data, std::size_t size) {
  return size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
}

const ModuleCodec& tiff_codec() { return g_tiff.codec(); }
const ModuleCodec& webp_codec() { return g_webp.codec(); }
const ModuleCodec& gif_codec() { return g_gif.codec(); }

}  // namespace zantrel::imaging::detail
