#pragma once
// What gpu-info and gpu-setup ask of the machine: the operating system, the
// CUDA runtime and TensorRT libraries, and the ONNX Runtime variants in the
// runtime store (common/runtime_store.h), which stand for the installed
// runtime distributions.
//
// Every probe here only reads; none prints. Libraries are opened by name
// through the dynamic loader (so LD_LIBRARY_PATH and the loader cache
// decide), asked one question and closed again.
#include <map>
#include <optional>
#include <string>

namespace zantrel::cli {

// uname(): the system name as the platform reports it ("Linux", "Darwin")
// and the machine architecture ("x86_64", "aarch64"). None when unreadable.
std::optional<std::string> os_name();
std::optional<std::string> machine_name();

// The CUDA runtime's version integer (1000 * major + 10 * minor, 12040 for
// 12.4) from cudaRuntimeGetVersion of `library`. None when the library or the
// function is missing, the call reports an error, or the integer is not
// positive: a version that was not obtained is never shown as "0.0".
std::optional<int> cuda_runtime_version(const char* library = "libcudart.so");

// " (CUDA 12.4)" for 12040; "" for none.
std::string cuda_version_text(std::optional<int> version);

// TensorRT's version text ("10.0.1", "8.6.1") from getInferLibVersion of
// `library`. None when the library or the function is missing or the number
// is not positive.
std::optional<std::string> tensorrt_version(const char* library = "libnvinfer.so");

// The version number TensorRT reports as text: 8.x encodes
// 1000 * major + 100 * minor + patch, 10.x and later
// 10000 * major + 100 * minor + patch.
std::string tensorrt_version_text(int number);

// The runtime variants: the CPU, CUDA and DirectML builds, in this order.
inline constexpr const char* kRuntimeVariants[] = {"onnxruntime", "onnxruntime-gpu", "onnxruntime-directml"};

// Installed runtimes: lower-cased Name -> Version of every runtime in the
// store whose Name, lower-cased, begins with "onnxruntime". Empty when the
// store cannot be read (no home, no store folder).
std::map<std::string, std::string> installed_runtimes();

// The warning for two runtime variants installed side by side (the CPU one
// with the GPU one, else with the DirectML one); "" when there is none or the
// store cannot be read.
std::string detect_ort_conflict();
// The same test over a given set of lower-cased names.
std::string ort_conflict_of(const std::map<std::string, std::string>& installed);

}  // namespace zantrel::cli
