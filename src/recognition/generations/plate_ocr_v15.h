#pragma once
// Generation 15 (five sizes, fp32 and int8) single-pass plate recogniser.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recognition/generations/ocr_v1x_base.h"

namespace zantrel {

namespace ocr {
// The generation's description (names, catalogue, regions, rules).
const Generation& generation_v15();
}  // namespace ocr

class za_anpr_ocr_v15_base : public ocr::za_anpr_ocr_v1x_base {
 public:
  za_anpr_ocr_v15_base(const std::optional<std::string>& model_name, const std::optional<std::string>& region,
                       const std::optional<std::string>& backend = std::string("auto"));

  // Region helpers of this generation.
  static std::string normalize_region_token(std::string_view region);
  static std::string resolve_region(const std::string& token);  // REGION_MAPPING, else the token
  static ocr::NationalMappings normalize_national_mappings(const Json& mappings);
};

// Builds a generation-15 recogniser (models "<size>_fp32" and "<size>_int8"
// for the sizes pico, micro, small, medium, large, optionally prefixed "v15_").
// Throws ValueError "Invalid model: <name>" for any other model name and
// RuntimeError "Load failed (rv15)" when the model cannot be fetched or loaded;
// for a file that cannot be fetched, followed by ": Model file <name> could not
// be fetched: " and why (the HTTP status and address, the connection error).
std::unique_ptr<za_anpr_ocr_v15_base> za_anpr_ocr_v15(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& region,
                                                    const std::optional<std::string>& backend = std::string("auto"));

namespace ocr_v15 {
// Normalised token -> region key of this generation, in table order.
extern const ocr::RegionTable REGION_MAPPING;
}  // namespace ocr_v15

}  // namespace zantrel
