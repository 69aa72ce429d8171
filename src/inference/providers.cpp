/*
 * Maps a back-end name to an ordered list of ONNX Runtime execution providers, and narrows a
 * requested list to those the loaded runtime offers, always ending with CPU.
 */
#include "inference/providers.h"

#include <algorithm>

namespace zantrel::inference {
namespace {

constexpr const char* kCpu = "CPUExecutionProvider";
constexpr const char* kCuda = "CUDAExecutionProvider";
constexpr const char* kDml = "DmlExecutionProvider";

}  // namespace

std::vector<std::string> providers_for(std::string_view backend) {
  if (backend == "cpu") return {kCpu};
  if (backend == "cuda") return {kCuda, kCpu};
  if (backend == "dml") return {kDml, kCpu};
  // Unknown names, "auto" among them, try CUDA, then DirectML, then CPU.
  return {kCuda, kDml, kCpu};
}

std::vector<std::string> usable_providers(const std::vector<std::string>& requested,
                                          const std::vector<std::string>& offered) {
  std::vector<std::string> out;
  for (const auto& name : requested) {
    // A requested CPU entry is dropped here and re-added once at the end, so it never appears
    // twice or before an accelerator.
    if (name == kCpu) continue;
    if (std::find(offered.begin(), offered.end(), name) != offered.end()) out.push_back(name);
  }
  out.emplace_back(kCpu);
  return out;
}

}  // namespace zantrel::inference
