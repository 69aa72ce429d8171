#pragma once
// The detector and recogniser objects that `read` builds for each image.
// (The model files behind them, their cache and catalogues, are models/.)
#include <memory>
#include <string>

#include "pipeline/model_api.h"

namespace zantrel::cli {

// The internal region name ("euplus", "na", "korea", "china", "japan",
// "univ") for a region alias; ValueError "Unsupported region ..." otherwise.
std::string internal_region_for(const std::string& region);

// "v16" builds the generation-16 detector; anything else generation 14.
std::unique_ptr<DetectorModel> make_detector(const std::string& version, const std::string& model,
                                             const std::string& backend);
// "v16" and "v15" build those generations; anything else generation 14.
std::unique_ptr<OcrModel> make_recogniser(const std::string& version, const std::string& model,
                                          const std::string& region, const std::string& backend);

}  // namespace zantrel::cli
