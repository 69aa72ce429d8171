#pragma once
// za_anpr_ocr: the encoder-decoder plate recogniser as users construct it:
// a model name in, its four model files fetched through the model cache, an
// engine built from them, and predict() on one plate picture.
//
// Failures reach the caller as ValueError with a short text:
//   construction: "Model access denied" (unknown model name, failed download,
//                 a downloaded file that cannot be read; after a failed
//                 download followed by ": Model file <name> could not be
//                 fetched: " and why),
//                 "Model initialization failed" (the engine could not be built);
//   predict:      "Invalid input" (empty picture), "Operation failed" (no
//                 engine), "Processing error" (the engine failed).
// With ZANTREL_VERBOSE 1 or more, construction prints red "[OCR] " lines.
#include <memory>
#include <optional>
#include <string>

#include "pipeline/model_api.h"
#include "recognition/encoder_decoder/engine.h"

namespace zantrel::plate_ocr {

class za_anpr_ocr : public OcrModel {
 public:
  // ocr_model_version: a name of the encoder-decoder catalogue (nullopt
  // counts as no name and is refused like an unknown one).
  explicit za_anpr_ocr(const std::optional<std::string>& ocr_model_version);

  // Greedy reading of one plate picture (text, percent 0..100).
  PlateReading predict(const imaging::Picture& plate) override;
  std::string type_name() const override { return "za_anpr_ocr"; }

  // The engine; may be replaced or cleared by the owner.
  std::shared_ptr<za_anpr_r> inference;
};

}  // namespace zantrel::plate_ocr
