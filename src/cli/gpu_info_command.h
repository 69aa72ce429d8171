#pragma once
// `za-anpr gpu-info`: a fixed-layout report of the installation: package
// version, image library, which ONNX Runtime back ends this machine can use
// (CPU, CUDA, DirectML, TensorRT), a summary and tips. Changes nothing.
#include "cli/command.h"

namespace zantrel::cli {

// The report's flags, every one false until its back-end step sets it.
struct BackendAvailability {
  bool cpu = false;
  bool cuda = false;
  bool directml = false;
  bool tensorrt = false;
};

// Prints the report. Each back-end step keeps its own failures to itself.
void cmd_gpu_info(const Namespace& args);

const Command& gpu_info_command();

}  // namespace zantrel::cli
