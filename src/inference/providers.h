#pragma once
// The execution providers a back end asks ONNX Runtime for, in one table.
#include <string>
#include <string_view>
#include <vector>

namespace zantrel::inference {

// The providers a back-end name asks for, in order of priority:
//   "cpu"  -> CPU
//   "cuda" -> CUDA, CPU
//   "dml"  -> DirectML, CPU
//   any other name ("auto") -> CUDA, DirectML, CPU
// A session skips the ones the runtime does not offer (usable_providers).
std::vector<std::string> providers_for(std::string_view backend);

// Of the requested providers, those on offer, in the requested order; the CPU
// provider always comes last, as the fallback.
std::vector<std::string> usable_providers(const std::vector<std::string>& requested,
                                          const std::vector<std::string>& offered);

}  // namespace zantrel::inference
