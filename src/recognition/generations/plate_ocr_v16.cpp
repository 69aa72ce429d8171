#include "recognition/generations/plate_ocr_v16.h"

#include "models/anpr_models.h"
#include "recognition/generations/ocr_v1x_base_impl.h"
#include "recognition/generations/ocr_warnings.h"
#include "recognition/generations/region_tables.h"

namespace zantrel {

namespace ocr_v16 {
const ocr::RegionTable REGION_MAPPING{ocr::tables::kLatest};
}  // namespace ocr_v16

namespace ocr {

template <>
struct GenerationTraits<16> {
  static constexpr std::string_view prefix = "v16_";
  static constexpr std::string_view tag = "[OCR-V16] ";
  static constexpr const char* colour = ansi::cyan;
  static constexpr std::string_view banner = "Initializing Zantrel ANPR OCR V16 (2026)";
  static constexpr std::string_view constructor_line = "Initializing V16: ";
  static constexpr std::string_view load_failure = "Load failed (rv16)";
  static constexpr std::string_view type_name = "za_anpr_ocr_v16_base";
  static const std::vector<std::string>& model_names() { return models::ocr_v16_models(); }
  static constexpr bool latest_rules = true;
  static RegionTable table() { return ocr_v16::REGION_MAPPING; }
  static std::vector<std::string> download(const std::string& name) { return models::download_anpr_ocr_v16_model(name); }
  static void warn(const std::string& category, const std::string& text) { ocr::warn(category, text); }
};

template class za_anpr_ocr_v1x_base<16>;

}  // namespace ocr

std::unique_ptr<za_anpr_ocr_v16_base> za_anpr_ocr_v16(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& region,
                                                    const std::optional<std::string>& backend) {
  return ocr::make_recogniser<16>(model, region, backend);
}

}  // namespace zantrel
