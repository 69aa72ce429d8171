// za-anpr-ort-check: loads ONNX Runtime the way every new process of this
// package does (ZANTREL_ORT_LIBRARY, else the active runtime of the store,
// else the bundled one, else the system's), asks it for its version and its
// providers, prints the version and exits 0. When the runtime cannot be
// loaded or used it prints the reason on standard error and exits 1.
//
// `za-anpr gpu-setup` runs it as a child after installing a runtime, so a
// runtime that would break every later start is found (and rolled back)
// before anything else is removed.
#include <cstdio>
#include <exception>
#include <string>

#include "inference/onnx_runtime.h"

int main(int argc, char**) {
  if (argc > 1) {
    std::fputs("usage: za-anpr-ort-check\n", stderr);
    return 2;
  }
  try {
    zantrel::ort::ensure_loaded();
    const std::string version = zantrel::ort::version();
    zantrel::ort::available_providers();
    std::printf("%s\n", version.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
