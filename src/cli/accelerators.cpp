/*
 * Answers the gpu-info and gpu-setup questions by reading uname, by opening a shared library
 * through the dynamic loader for each library probe, and by listing the runtime store. os_name and
 * machine_name each call uname_of_system afresh. OpenLibrary ties each loaded library to a single
 * probe, so the handle is closed when that function returns. installed_runtimes walks the store
 * folder and keeps only lower-cased names that begin with onnxruntime. detect_ort_conflict hands
 * that map to ort_conflict_of, which applies the rule to any given map.
 */
#include "cli/accelerators.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <filesystem>

#include "common/runtime_store.h"
#include "common/unicode.h"

namespace fs = std::filesystem;

namespace zantrel::cli {

namespace {

// A nonzero return from uname yields none rather than a struct whose zero-initialised fields are
// empty strings.
std::optional<utsname> uname_of_system() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return u;
}

// A library opened for one question, closed when it goes.
class OpenLibrary {
 public:
  // RTLD_NOW resolves every symbol at open, so a library with unmet dependencies fails here and
  // leaves handle_ null. RTLD_LOCAL keeps its symbols out of the global namespace for later loads.
  explicit OpenLibrary(const char* name) : handle_(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
  ~OpenLibrary() {
    if (handle_) ::dlclose(handle_);
  }
  // Copying is deleted so two objects never dlclose the same handle.
  OpenLibrary(const OpenLibrary&) = delete;
  OpenLibrary& operator=(const OpenLibrary&) = delete;

  template <typename Function>
  Function find(const char* symbol) const {
    // Null both when the library did not open and when dlsym finds no such symbol, so callers test
    // a single pointer.
    return handle_ ? reinterpret_cast<Function>(::dlsym(handle_, symbol)) : nullptr;
  }

 private:
  // Null when dlopen failed; every member checks it before use.
  void* handle_;
};

}  // namespace

std::optional<std::string> os_name() {
  const auto u = uname_of_system();
  if (!u) return std::nullopt;
  return std::string(u->sysname);
}

std::optional<std::string> machine_name() {
  const auto u = uname_of_system();
  if (!u) return std::nullopt;
  return std::string(u->machine);
}

std::optional<int> cuda_runtime_version(const char* library) {
  // The library stays open until the function returns, so the pointer found in it is called while
  // its code is still loaded.
  const OpenLibrary cudart(library);
  // cudaError_t cudaRuntimeGetVersion(int*): 0 is cudaSuccess.
  using GetVersion = int (*)(int*);
  const auto get_version = cudart.find<GetVersion>("cudaRuntimeGetVersion");
  if (!get_version) return std::nullopt;
  int version = 0;
  if (get_version(&version) != 0 || version <= 0) return std::nullopt;
  return version;
}

std::string cuda_version_text(std::optional<int> version) {
  if (!version) return "";
  // Example: 11080 gives 11080 / 1000 = 11 and 11080 % 1000 / 10 = 8, so " (CUDA 11.8)". Any ones
  // digit is dropped.
  return " (CUDA " + std::to_string(*version / 1000) + "." + std::to_string(*version % 1000 / 10) + ")";
}

std::optional<std::string> tensorrt_version(const char* library) {
  const OpenLibrary nvinfer(library);
  using GetVersion = int (*)();
  const auto get_version = nvinfer.find<GetVersion>("getInferLibVersion");
  if (!get_version) return std::nullopt;
  const int number = get_version();
  if (number <= 0) return std::nullopt;
  return tensorrt_version_text(number);
}

std::string tensorrt_version_text(int number) {
  // Examples: 100300 is wide: 100300 / 10000 = 10, 1003 % 100 = 3 and 0, giving "10.3.0". 8503 is
  // narrow: 8, 85 % 10 = 5 and 3, giving "8.5.3", so a narrow minor is one digit.
  const bool wide = number >= 100000;  // 10.x and later
  const int major = wide ? number / 10000 : number / 1000;
  const int minor = wide ? number / 100 % 100 : number / 100 % 10;
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(number % 100);
}

std::map<std::string, std::string> installed_runtimes() {
  std::map<std::string, std::string> found;
  try {
    // With ec, a missing store folder makes the loop see no entries instead of throwing. The try
    // still catches what store_dir, the iteration or the metadata reads throw.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime_store::store_dir(), ec)) {
      const std::string folder = entry.path().filename().string();
      if (!runtime_store::valid_name(folder)) continue;  // work in progress, `active`
      const auto meta = runtime_store::installed(folder);
      if (!meta) continue;
      // The map is keyed by the lower-cased Name from the metadata, not by the folder, so two
      // folders with the same lowered Name leave one entry.
      const std::string name = unicode_lower(meta->name);
      if (name.rfind("onnxruntime", 0) == 0) found[name] = meta->version;
    }
  } catch (const std::exception&) {
    return {};  // no home folder, or the store vanished while it was read
  }
  return found;
}

std::string ort_conflict_of(const std::map<std::string, std::string>& installed) {
  // Only the CPU runtime next to another variant counts: gpu with directml alone gives no warning,
  // and with all three installed only the GPU message is returned.
  if (!installed.count("onnxruntime")) return "";
  if (installed.count("onnxruntime-gpu"))
    return "Both onnxruntime (CPU) and onnxruntime-gpu are installed \u2014 GPU provider may be hidden";
  if (installed.count("onnxruntime-directml"))
    return "Both onnxruntime (CPU) and onnxruntime-directml are installed \u2014 DirectML provider may be hidden";
  return "";
}

std::string detect_ort_conflict() { return ort_conflict_of(installed_runtimes()); }

}  // namespace zantrel::cli
