#include "recognition/generations/plate_ocr_v14.h"

#include "models/anpr_models.h"
#include "recognition/generations/ocr_v1x_base_impl.h"
#include "recognition/generations/region_tables.h"

namespace zantrel {

namespace ocr_v14 {
const ocr::RegionTable REGION_MAPPING{ocr::tables::kEarlier};
}  // namespace ocr_v14

namespace ocr {

template <>
struct GenerationTraits<14> {
  static constexpr std::string_view prefix = "v14_";
  static constexpr std::string_view tag = "[OCR-V14] ";
  static constexpr const char* colour = ansi::red;
  static constexpr std::string_view banner = "Initializing Zantrel ANPR OCR V14";
  static constexpr std::string_view constructor_line = "Initializing V14: ";
  static constexpr std::string_view load_failure = "Load failed (rv14)";
  static constexpr std::string_view type_name = "za_anpr_ocr_v14_base";
  static const std::vector<std::string>& model_names() { return models::ocr_v14_models(); }
  static constexpr bool latest_rules = false;
  static RegionTable table() { return ocr_v14::REGION_MAPPING; }
  static std::vector<std::string> download(const std::string& name) { return models::download_anpr_ocr_v14_model(name); }
};

template class za_anpr_ocr_v1x_base<14>;

}  // namespace ocr

std::unique_ptr<za_anpr_ocr_v14_base> za_anpr_ocr_v14(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& region,
                                                    const std::optional<std::string>& backend) {
  return ocr::make_recogniser<14>(model, region, backend);
}

}  // namespace zantrel
