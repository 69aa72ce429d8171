#include "recognition/select/plate_ocr_select.h"

#include <algorithm>

#include "common/errors.h"
#include "recognition/generations/plate_ocr_v14.h"
#include "recognition/generations/plate_ocr_v15.h"
#include "recognition/generations/plate_ocr_v16.h"

namespace zantrel {

std::unique_ptr<RegionalOcrModel> za_anpr_ocr(const std::optional<std::string>& model,
                                              const std::optional<std::string>& region,
                                              const std::optional<std::string>& version,
                                              const std::optional<std::string>& backend) {
  std::string key = "v16";
  if (version && !version->empty()) {
    // Only ASCII letters can make a valid key, so ASCII lower-casing decides alike.
    key = *version;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  }
  if (key == "v14" || key == "14") return za_anpr_ocr_v14(model, region, backend);
  if (key == "v15" || key == "15") return za_anpr_ocr_v15(model, region, backend);
  if (key == "v16" || key == "16") return za_anpr_ocr_v16(model, region, backend);
  throw ValueError("Invalid version: " + *version + ". Use 'v14', 'v15', or 'v16'");
}

}  // namespace zantrel
