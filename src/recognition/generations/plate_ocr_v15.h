#pragma once
// Generation 15 (five sizes, fp32 and int8) single-pass plate recogniser.
#include <memory>
#include <optional>
#include <string>

#include "recognition/generations/ocr_v1x_base.h"

namespace zantrel {

using za_anpr_ocr_v15_base = ocr::za_anpr_ocr_v1x_base<15>;

// Builds a generation-15 recogniser (models "<size>_fp32" and "<size>_int8"
// for the sizes pico, micro, small, medium, large, optionally prefixed "v15_").
// Throws ValueError "Invalid model: <name>" for any other model name and
// RuntimeError "Load failed (rv15)" when the model cannot be fetched or loaded.
std::unique_ptr<za_anpr_ocr_v15_base> za_anpr_ocr_v15(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& region,
                                                    const std::optional<std::string>& backend = std::string("auto"));

namespace ocr_v15 {
// Normalised region token -> region key of this generation, in table order.
extern const ocr::RegionTable REGION_MAPPING;
}  // namespace ocr_v15

}  // namespace zantrel

extern template class zantrel::ocr::za_anpr_ocr_v1x_base<15>;
