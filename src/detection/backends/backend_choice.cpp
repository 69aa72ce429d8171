/*
 * Turns ONNX Runtime's provider list and the presence of a TensorRT layer into back-end names,
 * then picks one name for a request. detect_available_backends queries the process afresh on each
 * call and feeds available_backends. get_best_backend passes that list to choose_backend, so any
 * unmet request falls back to "cpu" instead of failing.
 */
#include "detection/backends/backend_choice.h"

#include <algorithm>

#include "inference/onnx_runtime.h"
#include "detection/backends/tensorrt_layer.h"

namespace zantrel::detection {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::vector<std::string> available_backends(const std::optional<std::vector<std::string>>& providers,
                                            bool has_tensorrt) {
  std::vector<std::string> out{"cpu"};
  if (!providers) return out;
  if (contains(*providers, "DmlExecutionProvider")) out.emplace_back("dml");
  if (contains(*providers, "CUDAExecutionProvider")) out.emplace_back("cuda");
  // A loaded TensorRT layer takes precedence, so "trt" and "trt_onnx" never appear together. A
  // list holding TensorrtExecutionProvider still yields only "trt" when has_tensorrt is set.
  if (has_tensorrt)
    out.emplace_back("trt");
  else if (contains(*providers, "TensorrtExecutionProvider"))
    out.emplace_back("trt_onnx");
  return out;
}

std::string choose_backend(const std::optional<std::string>& requested, const std::vector<std::string>& available) {
  if (!requested) return "cpu";
  if (*requested == "auto") {
    // cuda is tried before dml, so ["cpu","dml","cuda"] gives "cuda".
    if (contains(available, "cuda")) return "cuda";
    if (contains(available, "dml")) return "dml";
    return "cpu";
  }
  if (contains(available, *requested)) return *requested;
  // For example, "trt" with available ["cpu","trt_onnx"] gives "trt_onnx", and "trt" with
  // ["cpu","cuda"] gives "cpu".
  if (*requested == "trt" && contains(available, "trt_onnx")) return "trt_onnx";
  return "cpu";
}

std::vector<std::string> detect_available_backends() {
  std::optional<std::vector<std::string>> providers;
  try {
    providers = ort::available_providers();
  } catch (...) {
    // No usable runtime: only the CPU name is offered, silently.
  }
  return available_backends(providers, trt::has_tensorrt());
}

std::string get_best_backend(const std::optional<std::string>& requested) {
  return choose_backend(requested, detect_available_backends());
}

}  // namespace zantrel::detection
