#include "recognition/generations/plate_ocr_v15.h"

#include "models/anpr_models.h"
#include "recognition/generations/ocr_v1x_base_impl.h"
#include "recognition/generations/region_tables.h"

namespace zantrel {

namespace ocr_v15 {
const ocr::RegionTable REGION_MAPPING{ocr::tables::kEarlier};
}  // namespace ocr_v15

namespace ocr {

template <>
struct GenerationTraits<15> {
  static constexpr std::string_view prefix = "v15_";
  static constexpr std::string_view tag = "[OCR-V15] ";
  static constexpr const char* colour = ansi::cyan;
  static constexpr std::string_view banner = "Initializing Zantrel ANPR OCR V15 (2026)";
  static constexpr std::string_view constructor_line = "Initializing V15: ";
  static constexpr std::string_view load_failure = "Load failed (rv15)";
  static constexpr std::string_view type_name = "za_anpr_ocr_v15_base";
  static const std::vector<std::string>& model_names() { return models::ocr_v15_models(); }
  static constexpr bool latest_rules = false;
  static RegionTable table() { return ocr_v15::REGION_MAPPING; }
  static std::vector<std::string> download(const std::string& name) { return models::download_anpr_ocr_v15_model(name); }
};

template class za_anpr_ocr_v1x_base<15>;

}  // namespace ocr

std::unique_ptr<za_anpr_ocr_v15_base> za_anpr_ocr_v15(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& region,
                                                    const std::optional<std::string>& backend) {
  return ocr::make_recogniser<15>(model, region, backend);
}

}  // namespace zantrel
