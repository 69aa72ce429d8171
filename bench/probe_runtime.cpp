// Prints what an ONNX Runtime library offers, probed apart from the runtime
// this process uses: probe_runtime <libonnxruntime.so.1>...
#include <cstdio>
#include <exception>

#include "inference/onnx_runtime.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    try {
      const auto probe = zantrel::ort::probe_library(argv[i]);
      std::printf("%s\n  version: %s\n  providers:", argv[i], probe.version.c_str());
      for (const auto& p : probe.providers) std::printf(" %s", p.c_str());
      std::printf("\n");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[i], e.what());
      status = 1;
    }
  }
  return status;
}
