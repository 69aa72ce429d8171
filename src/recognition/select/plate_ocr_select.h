#pragma once
// Builds the single-pass recogniser of a generation chosen by a version text.
#include <memory>
#include <optional>
#include <string>

#include "pipeline/model_api.h"

namespace zantrel {

// version "v14"/"14", "v15"/"15" or "v16"/"16" in any letter case; no value
// or "" means "v16". Model, region and backend pass on unchanged to the
// generation's factory, whose failures reach the caller as they are. Any
// other version: ValueError "Invalid version: <version>. Use 'v14', 'v15', or 'v16'".
std::unique_ptr<RegionalOcrModel> za_anpr_ocr(const std::optional<std::string>& model,
                                              const std::optional<std::string>& region,
                                              const std::optional<std::string>& version = std::string("v16"),
                                              const std::optional<std::string>& backend = std::string("auto"));

}  // namespace zantrel
