#pragma once
// za_anpr_r: the encoder-decoder plate recogniser engine. It holds the
// recogniser configuration, the tokenizer, the image preparation and the
// encoder and decoder sessions, and reads a plate picture by greedy decoding
// (predict) or beam search (predict_beam).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "pipeline/model_api.h"
#include "imaging/picture.h"
#include "recognition/encoder_decoder/custom_tokenizer.h"
#include "recognition/encoder_decoder/dot_map.h"
#include "recognition/image_prep/custom_image_processor.h"

namespace zantrel::ort {
struct Session;
}  // namespace zantrel::ort

namespace zantrel::plate_ocr {

// The engine's own failures carry an upper-case code as their message
// ("MODEL_LOAD_FAILED", "INVALID_INPUT_IMAGE", "PROCESSING_FAILED", ...) and
// the general kind name "Exception".
class EngineError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "Exception"; }
};

// A configuration or model file, given by its path or by its content.
// The default is empty content.
struct Source {
  bool is_path = false;
  std::string value;  // the path text, or the bytes

  static Source path(const std::filesystem::path& p) { return Source{true, p.string()}; }
  static Source bytes(std::string b) { return Source{false, std::move(b)}; }
};

using SessionPtr = std::shared_ptr<ort::Session>;

// Which constructor input a failed construction could not use, for a caller
// that keeps its inputs as files: 0 configuration, 1 preprocessor
// configuration, 2 encoder, 3 decoder, or -1 when the cause lies elsewhere
// (a runtime that cannot be loaded); and the cause's text.
struct LoadFailure {
  int input = -1;
  std::string reason;
};

class za_anpr_r {
 public:
  // Reads the configuration (VoCab, max_seq_length), builds the tokenizer and
  // the image preparation, then both sessions. Configuration, tokenizer and
  // image-preparation failures pass unchanged (KeyError naming a missing
  // key, ValueError, TypeError); a session that cannot be created throws
  // EngineError "MODEL_LOAD_FAILED". verbose >= 1 prints two "[OCR] " lines.
  // When given, `failure` is filled before a failure passes.
  za_anpr_r(const Source& cfg_path_byte, const Source& feature_extractor_path_byte, const Source& encoder_path_byte,
            const Source& decoder_path_byte, int verbose = 0, LoadFailure* failure = nullptr);

  // Parses a YAML document from a file or from bytes into a DotMap.
  DotMap ut_load_yaml(const Source& source) const;

  // (encoder session, decoder session) on the CUDA, DirectML and CPU
  // providers the runtime offers; EngineError "MODEL_LOAD_FAILED" on failure.
  std::pair<SessionPtr, SessionPtr> load_model(const Source& encoder_path_byte, const Source& decoder_path_byte,
                                               LoadFailure* failure = nullptr) const;

  // Greedy reading; an empty picture throws ValueError "Invalid input".
  PlateReading infer_image_to_text(const imaging::Picture& image) const;

  // Greedy decoding: confidence = 100 x the product of the chosen
  // probabilities, truncated. An empty picture (no pixels) counts as no image
  // and throws EngineError "INVALID_INPUT_IMAGE"; any other failure throws
  // EngineError "PROCESSING_FAILED".
  PlateReading predict(const imaging::Picture& image) const;

  // Beam search of width cfg.num_beams; same failures as predict.
  PlateReading predict_beam(const imaging::Picture& image) const;

  // Public fields; each may be replaced or cleared, and every call reads them
  // afresh.
  std::optional<DotMap> cfg;
  std::shared_ptr<CustomTokenizer> custom_tokenizer;
  std::shared_ptr<image_prep::CustomImageProcessor> feature_extractor2;
  SessionPtr encoder_session;
  SessionPtr decoder_session;
};

// Internal pieces, declared here for the tests.
namespace detail {

// One row of the beam search: its valid ids (begin id first), its score (the
// sum of the probabilities its ids were chosen with) and, for the reported
// confidence, the product of those probabilities up to its first end id.
struct BeamRow {
  std::vector<int64_t> ids;
  float score = 0.0f;
  float product = 1.0f;
  bool ended = false;
};

// One beam step: row b (probabilities probs[b]) offers its W most probable
// ids as candidates (score + probability), and the W best of all candidates
// become the new rows, ascending by score (the last row holds the best).
// Ties: the lower id counts as more probable, the earlier candidate as
// better. Throws when W exceeds the number of probabilities.
std::vector<BeamRow> beam_step(const std::vector<BeamRow>& rows, const std::vector<std::vector<float>>& probs,
                               int64_t eos_id);

// The row with the largest score; the lowest row number among equals.
std::size_t best_row(const std::vector<BeamRow>& rows);

// One red "[OCR] " line on standard output.
void print_ocr(std::string_view message);

}  // namespace detail

}  // namespace zantrel::plate_ocr
