// Opening the TIFF module (see codecs.h), which sits beside this library.
#include <mutex>

#include "common/module.h"
#include "imaging/codecs.h"

namespace zantrel::imaging::detail {

namespace {

// Loading is attempted once per process: g_once guards open_module, g_codec stays null if it
// fails, and g_error then holds the reason tiff_codec reports.
std::once_flag g_once;
const TiffCodec* g_codec = nullptr;
std::string g_error;

// Looks up the entry point of the module beside this library, gives it a host table of callbacks
// and keeps the codec it returns; a RuntimeError leaves g_codec null.
void open_module() {
  using Entry = const TiffCodec* (*)(const TiffHost*);
  try {
    auto entry = reinterpret_cast<Entry>(
        module_symbol(reinterpret_cast<const void*>(&open_module), kTiffModule, kTiffEntryPoint));
    // Static, so the address handed to the entry point stays valid for the rest of the process.
    static const TiffHost host{check_size, put_row};
    g_codec = entry(&host);
  } catch (const RuntimeError& e) {
    g_error = e.what();
  }
}

}  // namespace

bool is_tiff(const uint8_t* data, std::size_t size) {
  // Fewer than four bytes cannot hold the byte-order mark and version.
  if (size < 4) return false;
  // Little-endian "II" has 42 or 43 in its low byte and big-endian "MM" has it in its high byte;
  // 43 marks BigTIFF.
  return (data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
         (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43));
}

const TiffCodec& tiff_codec() {
  std::call_once(g_once, open_module);
  // A failed load is never retried: every later call throws the same message.
  if (g_codec == nullptr) throw ValueError("TIFF support could not be loaded: " + g_error);
  return *g_codec;
}

}  // namespace zantrel::imaging::detail
