/*
 * Turns a version text into one of three recogniser generations and passes model, region and
 * backend, untouched, to that generation's factory.
 */
#include "recognition/select/plate_ocr_select.h"

#include "common/generation.h"
#include "recognition/generations/plate_ocr_v14.h"
#include "recognition/generations/plate_ocr_v15.h"
#include "recognition/generations/plate_ocr_v16.h"

namespace zantrel {

std::unique_ptr<RegionalOcrModel> za_anpr_ocr(const std::optional<std::string>& model,
                                              const std::optional<std::string>& region,
                                              const std::optional<std::string>& version,
                                              const std::optional<std::string>& backend) {
  // choose_generation reads the version with the any-case selector rule; v16 breaks out of the
  // switch, so the one call after it builds the newest generation.
  switch (choose_generation(version, VersionRule::selector_any_case)) {
    case Generation::v14: return za_anpr_ocr_v14(model, region, backend);
    case Generation::v15: return za_anpr_ocr_v15(model, region, backend);
    case Generation::v16: break;
  }
  return za_anpr_ocr_v16(model, region, backend);
}

}  // namespace zantrel
