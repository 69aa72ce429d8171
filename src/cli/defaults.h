#pragma once
// The defaults of `za-anpr read`: the argument tree offers them, the
// per-image recognition falls back on them, and the help texts name them.
// The model catalogue (`model-info`) marks the same names as "(default)".

namespace zantrel::cli::defaults {

inline constexpr const char* kDetectorModel = "640p_fp32";
inline constexpr const char* kOcrModel = "fp32";
inline constexpr const char* kRegion = "univ";
// Detector and recogniser generation.
inline constexpr const char* kGeneration = "v16";
inline constexpr const char* kBackend = "cpu";
// Minimum recognition confidence, a fraction.
inline constexpr double kConfidence = 0.5;
// ONNX Runtime intra-op threads of the console, at most (fewer when the
// process may use fewer processors; ZANTREL_ORT_THREADS overrides it).
// docs/performance.md has the figures behind the choice.
inline constexpr int kOrtThreads = 8;

}  // namespace zantrel::cli::defaults
