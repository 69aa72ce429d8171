// Finding and opening the TIFF module (see codecs.h): it sits beside this
// library, whose own path the dynamic loader tells.
#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "imaging/codecs.h"

namespace zantrel::imaging::detail {

namespace {

std::once_flag g_once;
const TiffCodec* g_codec = nullptr;
std::string g_error;

void open_module() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&open_module), &info) == 0 || info.dli_fname == nullptr) {
    g_error = "the picture library's own path is unknown";
    return;
  }
  const std::string path = (std::filesystem::path(info.dli_fname).parent_path() / kTiffModule).string();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    g_error = why != nullptr ? why : path + ": cannot be opened";
    return;
  }
  using Entry = const TiffCodec* (*)(const TiffHost*);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kTiffEntryPoint));
  if (entry == nullptr) {
    g_error = path + " has no " + kTiffEntryPoint;
    return;
  }
  static const TiffHost host{check_size, put_row};
  g_codec = entry(&host);
}

}  // namespace

bool is_tiff(const uint8_t* data, std::size_t size) {
  if (size < 4) return false;
  return (data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
         (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43));
}

const TiffCodec& tiff_codec() {
  std::call_once(g_once, open_module);
  if (g_codec == nullptr) throw ValueError("TIFF support could not be loaded: " + g_error);
  return *g_codec;
}

}  // namespace zantrel::imaging::detail
