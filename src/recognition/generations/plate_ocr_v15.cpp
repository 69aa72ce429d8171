/*
 * Generation 15 of the single-pass plate recogniser, defined wholly by a static Generation record.
 * Apart from its own names, messages, catalogue and downloader, it matches generation 14: it uses
 * the earlier region table and keeps latest_rules off. The class forwards its constructor and
 * region helpers to the shared code with this record. The factory calls announce before
 * make_unique.
 */
#include "recognition/generations/plate_ocr_v15.h"

#include "common/console.h"
#include "models/anpr_models.h"
#include "recognition/generations/region_tables.h"

namespace zantrel {

namespace ocr_v15 {
// Starts from the same kEarlier table as generation 14.
const ocr::RegionTable REGION_MAPPING{ocr::tables::kEarlier};
}  // namespace ocr_v15

namespace ocr {

const Generation& generation_v15() {
  // A function-local static, built once on first use and returned by reference to every caller.
  static const Generation gen{
      "v15_",
      "[OCR-V15] ",
      ansi::cyan,
      "Initializing Zantrel ANPR OCR V15 (2026)",
      "Initializing V15: ",
      "Load failed (rv15)",
      "za_anpr_ocr_v15_base",
      &models::ocr_v15_models,
      &models::download_anpr_ocr_v15_model,
      ocr_v15::REGION_MAPPING,
      /*latest_rules=*/false,
  };
  return gen;
}

}  // namespace ocr

za_anpr_ocr_v15_base::za_anpr_ocr_v15_base(const std::optional<std::string>& model_name,
                                           const std::optional<std::string>& region,
                                           const std::optional<std::string>& backend)
    : za_anpr_ocr_v1x_base(ocr::generation_v15(), model_name, region, backend) {}

std::string za_anpr_ocr_v15_base::normalize_region_token(std::string_view region) {
  return ocr::normalize_region_token(ocr::generation_v15(), region);
}

std::string za_anpr_ocr_v15_base::resolve_region(const std::string& token) {
  return ocr::resolve_region(ocr::generation_v15(), token);
}

ocr::NationalMappings za_anpr_ocr_v15_base::normalize_national_mappings(const Json& mappings) {
  return ocr::normalize_national_mappings(ocr::generation_v15(), mappings);
}

std::unique_ptr<za_anpr_ocr_v15_base> za_anpr_ocr_v15(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& region,
                                                    const std::optional<std::string>& backend) {
  // Announcing first means a failed load still leaves the request on the console.
  ocr::announce(ocr::generation_v15(), model, region, backend);
  return std::make_unique<za_anpr_ocr_v15_base>(model, region, backend);
}

}  // namespace zantrel
