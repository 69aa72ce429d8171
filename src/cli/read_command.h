#pragma once
// `za-anpr read`: plates from local image files, printed per image, with
// optional annotated copies and one JSON results file.
#include <opencv2/core.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "cli/command.h"
#include "common/errors.h"
#include "common/json.h"
#include "pipeline/model_api.h"

namespace zantrel::cli {

// Image suffixes the command reads (lower case, with the dot).
extern const std::set<std::string> ALLOWED_IMAGE_EXTENSIONS;

// Runs the command. Throws CommandExit{1} when no input yields an image,
// when a --json or --output target is one of the input images (refused
// before anything is read or written), and at the end when not a single
// image could be read or a requested output (an annotated copy, the JSON
// file) could not be written; each of those says its path and reason on
// standard error. An --output value ending in a path separator names a
// folder, created when missing, that receives "detected_" + each image's
// file name.
void cmd_read(const Namespace& args);

const Command& read_command();

// Absolute path with links and dot components resolved, or none for a
// missing path or a file with another suffix.
std::optional<std::filesystem::path> validate_file_path(const std::string& input);

// A failure of one image as the console reports it: what() is the short
// text of the image's result line ("Unsupported region ...", "Model download
// failed.", "Failed to process image. Please check your configuration.");
// cause() is the underlying failure's text.
class ImageFailure : public ValueError {
 public:
  ImageFailure(const std::string& text, std::string cause) : ValueError(text), cause_(std::move(cause)) {}
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

// The detector and recogniser of one `read` run. The options are the same
// for every image of a run, so the models are built once, at the first
// image, and reused; a failure to build them is kept and reported again for
// every later image (nothing is fetched or built twice). Single-threaded.
class ReadModels {
 public:
  explicit ReadModels(const Namespace& args);

  // The plates of one picture (a BGR array) as console records {"ocr_text",
  // "ocr_conf", "bbox", "bbox_conf"} with fractional confidences. Builds the
  // models first when needed. Throws ImageFailure.
  Json recognise(const cv::Mat& bgr);

  // Builds the models unless they exist; throws the (kept) ImageFailure.
  void ensure_built();

 private:
  std::string detector_model_, ocr_model_, region_, ocr_version_, detector_version_, backend_;
  std::unique_ptr<DetectorModel> detector_;
  std::unique_ptr<OcrModel> recogniser_;
  std::unique_ptr<ImageFailure> build_failure_;
};

// The picture of an image file as the recognition wants it (BGR). A file
// that cannot be read or decoded throws ImageFailure with the fallback text.
cv::Mat load_for_recognition(const std::filesystem::path& image);

// The console's intra-op thread count: defaults::kOrtThreads, or fewer when
// the process may run on fewer processors.
int console_ort_threads();

// The console's runtime threads, set before its first model is built:
// console_ort_threads() (ZANTREL_ORT_THREADS overrides it) for every ONNX
// Runtime session, and OpenCV's picture work on the calling thread.
void use_console_threads();

// Reads one image with models built for the call; returns the plates as
// console records. Failures are reported with a short text (ImageFailure).
Json process_image(const std::string& image_path, const Namespace& args);

// Confidence as a fraction: integers and real numbers above 1 are percents
// and are divided by 100.
Json normalise_confidence(const Json& value);

// Saves a BGR picture in the format its suffix names. Throws ValueError
// ("unknown file extension: ...", "cannot write <path>: <reason>").
void save_image(const std::filesystem::path& path, const cv::Mat& bgr);

}  // namespace zantrel::cli
