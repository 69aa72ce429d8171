#pragma once
// Session settings of the ONNX Runtime back ends of the generation-14/16
// detectors.
#include <string>

#include "inference/onnx_runtime.h"
#include "detection/backends/plate_detector.h"

namespace zantrel::detection {

// Providers in order of priority (CPU, or CUDA / DirectML then CPU) and the
// graph optimisation: every optimisation off for fp16 models of generations
// that ask for it, the runtime's defaults otherwise.
ort::SessionConfig onnx_session_config(const Generation& gen, OnnxBackend backend, const std::string& precision);

}  // namespace zantrel::detection
