#include "cli/model_factory.h"

#include "detection/v14/detector_v14.h"
#include "detection/v16/detector_v16.h"
#include "recognition/regions/region_names.h"
#include "recognition/select/plate_ocr_select.h"

namespace zantrel::cli {

std::string internal_region_for(const std::string& region) { return regions::to_internal_region(region); }

std::unique_ptr<DetectorModel> make_detector(const std::string& version, const std::string& model,
                                             const std::string& backend) {
  if (version == "v16") return za_anpr_detector_v16(model, backend);
  return za_anpr_detector_v14(model, backend);
}

std::unique_ptr<OcrModel> make_recogniser(const std::string& version, const std::string& model,
                                          const std::string& region, const std::string& backend) {
  // The library's selector also takes "16", "V16" and the like, takes "" for
  // generation 16 and refuses other texts; the console builds generation 14
  // for every version but "v16" and "v15". Only those three names reach it.
  const std::string generation = version == "v16" || version == "v15" ? version : "v14";
  return za_anpr_ocr(model, region, generation, backend);
}

}  // namespace zantrel::cli
