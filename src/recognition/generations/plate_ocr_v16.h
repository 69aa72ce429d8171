#pragma once
// Generation 16 (fp32, int8) single-pass plate recogniser.
#include <memory>
#include <optional>
#include <string>

#include "recognition/generations/ocr_v1x_base.h"

namespace zantrel {

using za_anpr_ocr_v16_base = ocr::za_anpr_ocr_v1x_base<16>;

// Builds a generation-16 recogniser (models "fp32" and "int8", optionally
// prefixed "v16_").
// Throws ValueError "Invalid model: <name>" for any other model name and
// RuntimeError "Load failed (rv16)" when the model cannot be fetched or loaded.
std::unique_ptr<za_anpr_ocr_v16_base> za_anpr_ocr_v16(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& region,
                                                    const std::optional<std::string>& backend = std::string("auto"));

namespace ocr_v16 {
// Normalised region token -> region key of this generation, in table order.
extern const ocr::RegionTable REGION_MAPPING;
}  // namespace ocr_v16

}  // namespace zantrel

extern template class zantrel::ocr::za_anpr_ocr_v1x_base<16>;
