#pragma once
// Which back end a generation-14/16 detector runs on.
//
// Back-end names: "cpu", "cuda", "dml", "trt" (a TensorRT engine through the
// TensorRT platform layer) and "trt_onnx" (ONNX Runtime offers its TensorRT
// provider while TensorRT itself is not loaded: runs on the CPU provider);
// "auto" is a request only.
#include <optional>
#include <string>
#include <vector>

namespace zantrel::detection {

// The back ends a provider list offers, in the fixed order "cpu", "dml",
// "cuda", then "trt" (when has_tensorrt) or "trt_onnx" (when the list holds
// "TensorrtExecutionProvider"). An absent list (the provider query failed)
// gives ["cpu"].
std::vector<std::string> available_backends(const std::optional<std::vector<std::string>>& providers,
                                            bool has_tensorrt);

// The back end to use for a request, given what is available: "auto" takes
// "cuda", else "dml", else "cpu" (never "trt"/"trt_onnx"); an available name
// is taken as is; "trt" falls back to "trt_onnx" when that is available;
// everything else (unknown names, other case, absent) gives "cpu". Never fails.
std::string choose_backend(const std::optional<std::string>& requested, const std::vector<std::string>& available);

// The same two steps on what this process offers: ONNX Runtime's provider
// list (asked afresh on every call; a failure of the query counts as no
// list) and whether a TensorRT platform layer is installed.
std::vector<std::string> detect_available_backends();
std::string get_best_backend(const std::optional<std::string>& requested);

}  // namespace zantrel::detection
