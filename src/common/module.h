#pragma once
// Opening a module that is installed beside one of our libraries, so that a
// feature with heavy dependencies (TIFF, archive extraction, the server
// application) is loaded only by the process that uses it.
//
//   auto entry = reinterpret_cast<Entry>(module_symbol(&some_function, "libx.so", "x_entry"));
//
// `anchor` is the address of anything in the calling library: the module is
// looked for in that library's folder (the build's and the package's lib
// folder alike), by its bare name when the loader cannot tell the folder.
// Throws RuntimeError with the loader's reason when the module cannot be
// opened or lacks the symbol. Modules stay loaded until the process ends.
// Thread-safe.
#include <string>

namespace zantrel {

void* module_symbol(const void* anchor, const std::string& file, const char* symbol);

}  // namespace zantrel
