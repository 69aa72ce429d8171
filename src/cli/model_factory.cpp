#include "cli/model_factory.h"

#include "common/generation.h"
#include "detection/v14/detector_v14.h"
#include "detection/v16/detector_v16.h"
#include "recognition/regions/region_names.h"
#include "recognition/select/plate_ocr_select.h"

namespace zantrel::cli {

std::string internal_region_for(const std::string& region) { return regions::to_internal_region(region); }

std::unique_ptr<DetectorModel> make_detector(const std::string& version, const std::string& model,
                                             const std::string& backend) {
  if (choose_generation(version, VersionRule::detector_exact_else_v14) == Generation::v16)
    return za_anpr_detector_v16(model, backend);
  return za_anpr_detector_v14(model, backend);
}

std::unique_ptr<OcrModel> make_recogniser(const std::string& version, const std::string& model,
                                          const std::string& region, const std::string& backend) {
  // The library's selector reads its text by a looser rule (any case, "" for
  // v16, other texts refused); only the three names the console's rule
  // gives reach it.
  const Generation generation = choose_generation(version, VersionRule::recogniser_exact_else_v14);
  return za_anpr_ocr(model, region, std::string(generation_name(generation)), backend);
}

}  // namespace zantrel::cli
