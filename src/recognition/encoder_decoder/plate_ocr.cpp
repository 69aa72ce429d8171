/*
 * Builds the user-facing encoder-decoder recogniser. It fetches the four model files for a named
 * model through the model cache, reads their bytes, hands them to a za_anpr_r engine in the
 * engine's own input order, and then forwards predict calls to that engine. Every failure it lets
 * out is a ValueError with a short fixed text. When a failed construction is pinned on one input,
 * that cached file is discarded.
 */
#include "recognition/encoder_decoder/plate_ocr.h"

#include <cstdlib>

#include "common/console.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/stopwatch.h"
#include "common/text_format.h"
#include "models/anpr_models.h"

namespace zantrel::plate_ocr {

namespace {

// A downloaded file that cannot be read is refused with the same text as a failed download, so the
// caller cannot tell the two apart.
std::string read_bytes(const std::string& path) {
  try {
    return read_file(path);
  } catch (const FileError&) {
    throw ValueError("Model access denied");
  }
}

}  // namespace

za_anpr_ocr::za_anpr_ocr(const std::optional<std::string>& ocr_model_version) {
  // The same level is also passed to the engine as its verbose argument, so the engine prints its
  // own lines at level 1 or more.
  const int level = verbosity_level();
  const bool verbose = level >= 1;
  if (verbose) {
    detail::print_ocr("Initializing Zantrel ANPR OCR");
    detail::print_ocr("Model: " + ocr_model_version.value_or("None"));
    detail::print_ocr("Downloading OCR models...");
  }
  Stopwatch watch;
  models::OcrModelFiles files;
  try {
    files = models::download_anpr_ocr_model(ocr_model_version.value_or(""));
  } catch (const models::ModelNotFetched& e) {
    throw ValueError("Model access denied: " + e.cause());
  } catch (const ValueError&) {
    throw ValueError("Model access denied");
  }
  // Only four files map onto the engine's four inputs, so any other count is refused before any
  // file is read.
  if (files.size() != 4) throw ValueError("Model access denied");
  if (verbose) detail::print_ocr("Models downloaded in " + format_fixed(watch.seconds(), 2) + " seconds");

  // File order: configure, decoder model, encoder model, preprocessor configuration.
  std::string contents[4];
  for (int i = 0; i < 4; ++i) contents[i] = read_bytes(files[i]);

  if (verbose) detail::print_ocr("Initializing OCR inference engine...");
  watch.restart();
  LoadFailure failure;
  try {
    // The engine takes configuration, preprocessor configuration, encoder, decoder.
    inference = std::make_shared<za_anpr_r>(Source::bytes(std::move(contents[0])), Source::bytes(std::move(contents[3])),
                                            Source::bytes(std::move(contents[2])), Source::bytes(std::move(contents[1])),
                                            level, &failure);
  } catch (...) {
    inference.reset();
    // A cached file that cannot be used is fetched again next time.
    static constexpr int kFileOfInput[] = {0, 3, 2, 1};
    // kFileOfInput maps the engine's input number to the index of the file it came from. For
    // example, failure.input 1 (preprocessor configuration) maps to files[3], and 2 (encoder) maps
    // to files[2]. An input of -1 discards nothing.
    if (failure.input >= 0) models::discard_cached_file(files[kFileOfInput[failure.input]], failure.reason);
    throw ValueError("Model initialization failed");
  }
  if (verbose) {
    detail::print_ocr("Engine initialized in " + format_fixed(watch.seconds(), 2) + " seconds");
    detail::print_ocr("Model ready for inference");
  }
}

PlateReading za_anpr_ocr::predict(const imaging::Picture& plate) {
  if (plate.empty()) throw ValueError("Invalid input");
  // Copying the shared pointer keeps this engine alive for the whole call, even if the owner
  // replaces or clears inference meanwhile.
  const std::shared_ptr<za_anpr_r> engine = inference;  // one snapshot per call
  if (!engine) throw ValueError("Operation failed");
  try {
    return engine->predict(plate);
  } catch (...) {
    throw ValueError("Processing error");
  }
}

}  // namespace zantrel::plate_ocr
