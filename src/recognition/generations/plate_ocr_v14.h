#pragma once
// Generation 14 (five sizes, fp32; reads all crops of an image in one call) single-pass plate recogniser.
#include <memory>
#include <optional>
#include <string>

#include "recognition/generations/ocr_v1x_base.h"

namespace zantrel {

using za_anpr_ocr_v14_base = ocr::za_anpr_ocr_v1x_base<14>;

// Builds a generation-14 recogniser (models "pico_fp32", "micro_fp32",
// "small_fp32", "medium_fp32", "large_fp32", optionally prefixed "v14_").
// Throws ValueError "Invalid model: <name>" for any other model name and
// RuntimeError "Load failed (rv14)" when the model cannot be fetched or loaded.
std::unique_ptr<za_anpr_ocr_v14_base> za_anpr_ocr_v14(const std::optional<std::string>& model,
                                                    const std::optional<std::string>& region,
                                                    const std::optional<std::string>& backend = std::string("auto"));

namespace ocr_v14 {
// Normalised region token -> region key of this generation, in table order.
extern const ocr::RegionTable REGION_MAPPING;
}  // namespace ocr_v14

}  // namespace zantrel

extern template class zantrel::ocr::za_anpr_ocr_v1x_base<14>;
