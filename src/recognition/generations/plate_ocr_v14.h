#pragma once
// Generation 14 (five sizes, fp32; reads all crops of an image in one call) single-pass plate recogniser.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "recognition/generations/ocr_v1x_base.h"

namespace zantrel {

namespace ocr {
// The generation's description (names, catalogue, regions, rules).
const Generation& generation_v14();
}  // namespace ocr

class za_anpr_ocr_v14_base : public ocr::za_anpr_ocr_v1x_base {
 public:
  za_anpr_ocr_v14_base(const std::optional<std::string>& model_name, const std::optional<std::string>& region,
                       const std::optional<std::string>& backend = std::string("auto"));

  // Region helpers of this generation.
  static std::string normalize_region_token(std::string_view region);
  static std::string resolve_region(const std::string& token);  // REGION_MAPPING, else the token
  static ocr::NationalMappings normalize_national_mappings(const Json& mappings);
};

// Builds a generation-14 recogniser (models "pico_fp32", "micro_fp32",
// "small_fp32", "medium_fp32", "large_fp32", optionally prefixed "v14_").
// Throws ValueError "Invalid model: <name>" for any other model name and
// RuntimeError "Load failed (rv14)" when the model cannot be fetched or loaded;
// for a file that cannot be fetched, followed by ": Model file <name> could not
// be fetched: " and why (the HTTP status and address, the connection error).
std::unique_ptr<za_anpr_ocr_v14_base> za_anpr_ocr_v14(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& region,
                                                    const std::optional<std::string>& backend = std::string("auto"));

namespace ocr_v14 {
// Normalised token -> region key of this generation, in table order.
extern const ocr::RegionTable REGION_MAPPING;
}  // namespace ocr_v14

}  // namespace zantrel
