/*
 * Keeps one process-wide platform layer behind a mutex: platform() hands out a shared copy of the
 * pointer, install_platform replaces it, and has_tensorrt tests it for null.
 */
#include "detection/backends/tensorrt_layer.h"

#include <mutex>

namespace zantrel::detection::trt {
namespace {

std::mutex g_mutex;
std::shared_ptr<Platform> g_platform;  // none in this build

}  // namespace

std::shared_ptr<Platform> platform() {
  std::lock_guard lock(g_mutex);
  return g_platform;
}

bool has_tensorrt() { return platform() != nullptr; }

void install_platform(std::shared_ptr<Platform> layer) {
  std::lock_guard lock(g_mutex);
  g_platform = std::move(layer);
}

}  // namespace zantrel::detection::trt
