#include "cli/model_factory.h"

#include "detection/v14/detector_v14.h"
#include "detection/v16/detector_v16.h"
#include "recognition/generations/plate_ocr_v14.h"
#include "recognition/generations/plate_ocr_v15.h"
#include "recognition/generations/plate_ocr_v16.h"
#include "recognition/regions/region_names.h"

namespace zantrel::cli {

std::string internal_region_for(const std::string& region) { return regions::to_internal_region(region); }

std::unique_ptr<DetectorModel> make_detector(const std::string& version, const std::string& model,
                                             const std::string& backend) {
  if (version == "v16") return za_anpr_detector_v16(model, backend);
  return za_anpr_detector_v14(model, backend);
}

std::unique_ptr<OcrModel> make_recogniser(const std::string& version, const std::string& model,
                                          const std::string& region, const std::string& backend) {
  if (version == "v16") return za_anpr_ocr_v16(model, region, backend);
  if (version == "v15") return za_anpr_ocr_v15(model, region, backend);
  return za_anpr_ocr_v14(model, region, backend);
}

}  // namespace zantrel::cli
