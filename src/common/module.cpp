/*
 * Loads a module and returns the address of one of its symbols, throwing RuntimeError when either
 * step fails; no handle is ever closed.
 */
#include "common/module.h"

#include <filesystem>

#include "common/errors.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace zantrel {

void* module_symbol(const void* anchor, const std::string& file, const char* symbol) {
#ifdef _WIN32
  (void)anchor;
  HMODULE handle = ::LoadLibraryA(file.c_str());
  if (handle == nullptr) throw RuntimeError(file + ": cannot be loaded (error " + std::to_string(::GetLastError()) + ")");
  void* entry = reinterpret_cast<void*>(::GetProcAddress(handle, symbol));
#else
  std::string path = file;
  Dl_info info{};
  // When dladdr cannot name the file holding `anchor`, the bare name goes to dlopen, which then
  // searches the loader's usual paths.
  if (::dladdr(anchor, &info) != 0 && info.dli_fname != nullptr)
    path = (std::filesystem::path(info.dli_fname).parent_path() / file).string();
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at a
  // later call; RTLD_LOCAL keeps the module's symbols out of the global namespace.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw RuntimeError(why != nullptr ? why : path + ": cannot be loaded");
  }
  void* entry = ::dlsym(handle, symbol);
#endif
  if (entry == nullptr) throw RuntimeError(file + " has no " + symbol);
  return entry;
}

}  // namespace zantrel
