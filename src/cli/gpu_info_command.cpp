/*
 * Prints the gpu-info report top to bottom: package version, OpenCV version, one line per ONNX
 * Runtime back end, a summary and tips. Each report step catches its own exceptions, prints a
 * verdict line and sets its flag in one shared BackendAvailability, which the summary and tips
 * read afterwards. The provider list is asked for once and handed to the CUDA, DirectML and
 * TensorRT steps, which print "Cannot check" when it is absent.
 */
#include "cli/gpu_info_command.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "cli/accelerators.h"
#include "common/console.h"
#include "common/version.h"
#include "inference/onnx_runtime.h"

namespace zantrel::cli {

namespace {

const std::string kRule(40, '-');

// The runtime's provider list; none when the runtime cannot be loaded or
// asked.
std::optional<std::vector<std::string>> runtime_providers() {
  // Any exception, whether from loading or from asking, becomes none, so callers can tell "cannot
  // ask" apart from an empty list.
  try {
    ort::ensure_loaded();
    return ort::available_providers();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool offers(const std::vector<std::string>& providers, const char* name) {
  return std::find(providers.begin(), providers.end(), name) != providers.end();
}

// CPU counts as ready as soon as the runtime loads, without consulting the provider list; a
// failing version query only drops the version from the line.
void report_cpu(BackendAvailability& ready) {
  try {
    ort::ensure_loaded();
  } catch (const std::exception&) {
    print_line("\u274C CPU (ONNX Runtime not installed)");
    return;
  }
  ready.cpu = true;
  std::string version;
  try {
    version = " " + ort::version();
  } catch (const std::exception&) {
  }
  print_line("\u2705 CPU (ONNX Runtime" + version + ")");
}

void report_cuda(BackendAvailability& ready, const std::optional<std::vector<std::string>>& providers) {
  if (!providers) {
    print_line("\u274C CUDA (Cannot check)");
    return;
  }
  if (!offers(*providers, "CUDAExecutionProvider")) {
    print_line("\u274C CUDA (Not available)");
    return;
  }
  ready.cuda = true;
  // There is no PyTorch to ask here, so the CUDA runtime library itself tells
  // its version.
  print_line("\u2705 CUDA" + cuda_version_text(cuda_runtime_version()) + " (GPU acceleration available)");
}

// The operating system is checked before the providers, so a non-Windows machine gets the
// Windows-only warning even when the runtime cannot be asked; the flag then stays false.
void report_directml(BackendAvailability& ready, const std::optional<std::string>& os,
                     const std::optional<std::vector<std::string>>& providers) {
  if (!os) {
    print_line("\u274C DirectML (Cannot check)");
    return;
  }
  if (*os != "Windows") {
    print_line("\u26A0\uFE0F  DirectML (Windows only)");
    return;
  }
  if (!providers) {
    print_line("\u274C DirectML (Cannot check)");
    return;
  }
  if (offers(*providers, "DmlExecutionProvider")) {
    ready.directml = true;
    print_line("\u2705 DirectML (Windows GPU acceleration)");
  } else {
    print_line("\u274C DirectML (Not available on Windows)");
  }
}

void report_tensorrt(BackendAvailability& ready, const std::optional<std::vector<std::string>>& providers) {
  if (!providers) {
    print_line("\u274C TensorRT (Cannot check)");
    return;
  }
  if (offers(*providers, "TensorrtExecutionProvider")) {
    ready.tensorrt = true;
    if (const auto version = tensorrt_version())
      print_line("\u2705 TensorRT " + *version + " (NVIDIA optimization)");
    else
      print_line("\u2705 TensorRT (NVIDIA optimization)");
    return;
  }
  // A TensorRT version found on the system while the runtime lacks the provider adds the install
  // hint.
  print_line("\u274C TensorRT (Not available)");
  if (const auto version = tensorrt_version()) {
    print_line("   \u26A0\uFE0F  TensorRT " + *version + " installed but not in ONNX Runtime");
    print_line("   \U0001F4A1 Install: za-anpr-pkg install onnxruntime-gpu");
  }
}

}  // namespace

void cmd_gpu_info(const Namespace&) {
  print_line("Zantrel ANPR System Information");
  print_line(std::string(50, '='));
  print_line(std::string("\n\U0001F4E6 Package Version: ") + package_version());

  print_line("\n\U0001F4CA Image Backend:");
  print_line(kRule);
  std::string image_library = "OpenCV: installed";
  try {
    image_library = "OpenCV: " + cv::getVersionString();
  } catch (const std::exception&) {
  }
  print_line(image_library);

  print_line("\n\U0001F680 Model Backend Support (V14\u2013V16):");
  print_line(kRule);
  BackendAvailability ready;
  const std::optional<std::string> os = os_name();
  report_cpu(ready);
  // Queried after report_cpu, which loads the runtime itself and reports a load failure on its own
  // line.
  const auto providers = runtime_providers();
  report_cuda(ready, providers);
  report_directml(ready, os, providers);
  report_tensorrt(ready, providers);

  print_line("\n\U0001F4CB Summary:");
  print_line(kRule);
  print_line("Available models: V16 (recommended), V15, V14");
  std::string backends;
  // Names of the set flags, in fixed order and comma-separated: CPU and CUDA ready gives "cpu,
  // cuda".
  for (const auto& [name, flag] : {std::pair{"cpu", ready.cpu}, std::pair{"cuda", ready.cuda},
                                   std::pair{"directml", ready.directml}, std::pair{"tensorrt", ready.tensorrt}})
    if (flag) backends += (backends.empty() ? "" : ", ") + std::string(name);
  if (!backends.empty())
    print_line("Backends ready: " + backends);
  else
    print_line("\u26A0\uFE0F  No backends available - install onnxruntime");

  print_line("\n\U0001F4A1 Tips:");
  if (!ready.cpu) print_line("\u2022 Install onnxruntime: za-anpr-pkg install onnxruntime");
  if (const std::string conflict = detect_ort_conflict(); !conflict.empty()) {
    print_line("\u26A0\uFE0F  " + conflict);
    print_line("   Fix: za-anpr gpu-setup cuda");
  }
  // An unknown system compares unequal to "Windows", so the DirectML tip is left out.
  if (os == "Windows" && !ready.directml) print_line("\u2022 For DirectML: za-anpr gpu-setup directml");
}

const Command& gpu_info_command() {
  // No add_arguments: the sub-command takes no options of its own.
  static constexpr Command row{.name = "gpu-info", .help = "Display GPU/CUDA information", .run = cmd_gpu_info};
  return row;
}

}  // namespace zantrel::cli
