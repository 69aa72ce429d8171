#pragma once
// The thirteen ANPR_ variables the settings read, for tests that run with
// none of them in force.
namespace zantrel::testkit {

inline constexpr const char* kAnprVariables[] = {
    "ANPR_HOST",        "ANPR_PORT",        "ANPR_THREADS",   "ANPR_DETECTOR_VERSION", "ANPR_DETECTOR",
    "ANPR_OCR_VERSION", "ANPR_OCR",         "ANPR_REGION",    "ANPR_BACKEND",          "ANPR_CONFIDENCE",
    "ANPR_MMC_ENABLED", "ANPR_MMC_BACKEND", "ANPR_MMC_SECRET",
};

}  // namespace zantrel::testkit
