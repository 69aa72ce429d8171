/*
 * Generation 16 of the plate recogniser, the one that switches to the latest rules. Its static
 * Generation record points at the kLatest region table and sets latest_rules, unlike generations
 * 14 and 15. Everything else follows the shared pattern: the constructor, the three static region
 * helpers and the factory hand this record to za_anpr_ocr_v1x_base or the ocr free functions.
 */
#include "recognition/generations/plate_ocr_v16.h"

#include "common/console.h"
#include "models/anpr_models.h"
#include "recognition/generations/region_tables.h"

namespace zantrel {

namespace ocr_v16 {
// kLatest rather than kEarlier, so region tokens may resolve differently from generations 14 and
// 15.
const ocr::RegionTable REGION_MAPPING{ocr::tables::kLatest};
}  // namespace ocr_v16

namespace ocr {

const Generation& generation_v16() {
  // Built once on first call; latest_rules is true here and false in generations 14 and 15.
  static const Generation gen{
      "v16_",
      "[OCR-V16] ",
      ansi::cyan,
      "Initializing Zantrel ANPR OCR V16 (2026)",
      "Initializing V16: ",
      "Load failed (rv16)",
      "za_anpr_ocr_v16_base",
      &models::ocr_v16_models,
      &models::download_anpr_ocr_v16_model,
      ocr_v16::REGION_MAPPING,
      /*latest_rules=*/true,
  };
  return gen;
}

}  // namespace ocr

za_anpr_ocr_v16_base::za_anpr_ocr_v16_base(const std::optional<std::string>& model_name,
                                           const std::optional<std::string>& region,
                                           const std::optional<std::string>& backend)
    : za_anpr_ocr_v1x_base(ocr::generation_v16(), model_name, region, backend) {}

std::string za_anpr_ocr_v16_base::normalize_region_token(std::string_view region) {
  return ocr::normalize_region_token(ocr::generation_v16(), region);
}

std::string za_anpr_ocr_v16_base::resolve_region(const std::string& token) {
  return ocr::resolve_region(ocr::generation_v16(), token);
}

ocr::NationalMappings za_anpr_ocr_v16_base::normalize_national_mappings(const Json& mappings) {
  return ocr::normalize_national_mappings(ocr::generation_v16(), mappings);
}

std::unique_ptr<za_anpr_ocr_v16_base> za_anpr_ocr_v16(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& region,
                                                    const std::optional<std::string>& backend) {
  ocr::announce(ocr::generation_v16(), model, region, backend);
  return std::make_unique<za_anpr_ocr_v16_base>(model, region, backend);
}

}  // namespace zantrel
