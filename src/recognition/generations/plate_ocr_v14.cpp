/*
 * Describes plate-recognition generation 14 through one static Generation record and binds it to
 * the shared v1x code. The record holds the model prefix, console prefix and colour, messages,
 * class name, model catalogue, downloader, region table and rule flag. The constructor and the
 * three static region helpers pass it to za_anpr_ocr_v1x_base or the ocr free functions. The
 * factory announces the request before it constructs the object.
 */
#include "recognition/generations/plate_ocr_v14.h"

#include "common/console.h"
#include "models/anpr_models.h"
#include "recognition/generations/region_tables.h"

namespace zantrel {

namespace ocr_v14 {
// Built from the earlier shared table, as in generation 15.
const ocr::RegionTable REGION_MAPPING{ocr::tables::kEarlier};
}  // namespace ocr_v14

namespace ocr {

const Generation& generation_v14() {
  // Built once on first call and shared by reference; latest_rules is off here.
  static const Generation gen{
      "v14_",
      "[OCR-V14] ",
      ansi::red,
      "Initializing Zantrel ANPR OCR V14",
      "Initializing V14: ",
      "Load failed (rv14)",
      "za_anpr_ocr_v14_base",
      &models::ocr_v14_models,
      &models::download_anpr_ocr_v14_model,
      ocr_v14::REGION_MAPPING,
      /*latest_rules=*/false,
  };
  return gen;
}

}  // namespace ocr

za_anpr_ocr_v14_base::za_anpr_ocr_v14_base(const std::optional<std::string>& model_name,
                                           const std::optional<std::string>& region,
                                           const std::optional<std::string>& backend)
    : za_anpr_ocr_v1x_base(ocr::generation_v14(), model_name, region, backend) {}

std::string za_anpr_ocr_v14_base::normalize_region_token(std::string_view region) {
  return ocr::normalize_region_token(ocr::generation_v14(), region);
}

std::string za_anpr_ocr_v14_base::resolve_region(const std::string& token) {
  return ocr::resolve_region(ocr::generation_v14(), token);
}

ocr::NationalMappings za_anpr_ocr_v14_base::normalize_national_mappings(const Json& mappings) {
  return ocr::normalize_national_mappings(ocr::generation_v14(), mappings);
}

std::unique_ptr<za_anpr_ocr_v14_base> za_anpr_ocr_v14(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& region,
                                                    const std::optional<std::string>& backend) {
  // announce runs before make_unique, so the request is reported even if the constructor then
  // throws.
  ocr::announce(ocr::generation_v14(), model, region, backend);
  return std::make_unique<za_anpr_ocr_v14_base>(model, region, backend);
}

}  // namespace zantrel
