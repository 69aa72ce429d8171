#pragma once
// Model files: the per-user model cache (~/.zantrel/zantrel_anpr_data), the
// download of model files from the model service with an update check and an
// offline fallback, the model-name catalogues of every detector and
// recogniser family, and the download entry points that turn a model name
// into local files.
//
// The model service's base address comes from the environment variable
// ZANTREL_MODEL_BASE_URL; a request address is that base followed directly by
// the remote file name (e.g. "https://host/models/" + "v16/zantrel_anpr_d_v16_640p_fp32.dat").
//
// Console: tagged "[DOWNLOAD] " lines in bright cyan when ZANTREL_VERBOSE is 1
// or more; a progress line on standard output for every download whatever
// the verbosity. ZANTREL_ANPR_SKIP_UPDATE other than 0 reuses a cached copy
// without asking the service.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/errors.h"

namespace zantrel::models {

// Local paths of a recogniser's files, in fixed order: configure, decoder
// model, encoder model, preprocessor configuration for the encoder-decoder
// recogniser; model, then configuration for generations 14, 15 and 16.
using OcrModelFiles = std::vector<std::string>;

// ---- Download entry points --------------------------------------------------
// Each tests the name against its family's catalogue, fetches the family's
// files through the cache and returns the local path(s). Every failure (empty
// or unknown name, a file not obtained, any error inside) throws
// zantrel::ValueError with the entry's fixed text, shown after each entry;
// for a file not obtained it is a ModelNotFetched, which says why.

// A download entry's failure to obtain a file: what() is the entry's fixed
// text, cause() the line written to standard error for the first file not
// obtained ("Model file <name> could not be fetched: 404 Client Error for
// url: <address>", ...), for the loaders to put in their own errors.
class ModelNotFetched : public ValueError {
 public:
  ModelNotFetched(const std::string& message, std::string cause) : ValueError(message), cause_(std::move(cause)) {}
  const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

std::string download_anpr_detector_model(const std::string& file_name);      // "Operation failed (dadm)"
std::string download_anpr_detector_v14_model(const std::string& model_name); // "Download failed (dadmv14)"
std::string download_anpr_detector_v16_model(const std::string& model_name); // "Download failed (dadmv16)"
OcrModelFiles download_anpr_ocr_model(const std::string& file_name);         // "Operation failed (daom)"
OcrModelFiles download_anpr_ocr_v14_model(const std::string& model_name);    // "Download failed (daomv14)"
OcrModelFiles download_anpr_ocr_v15_model(const std::string& model_name);    // "Download failed (daomv15)"
OcrModelFiles download_anpr_ocr_v16_model(const std::string& model_name);    // "Download failed (daomv16)"

// ---- Model-name catalogues ----------------------------------------------------
// Exact names (same case, whole text) each entry point accepts. None holds a
// TensorRT engine name.
const std::vector<std::string>& detector_models();      // legacy detector (v10, v11, v13), 13 names
const std::vector<std::string>& ocr_models();           // encoder-decoder recogniser, 22 names
const std::vector<std::string>& detector_v14_models();  // generation-14 detector, 20 names
const std::vector<std::string>& ocr_v14_models();       // generation-14 recogniser, 5 names
const std::vector<std::string>& ocr_v15_models();       // generation-15 recogniser, 10 names
const std::vector<std::string>& detector_v16_models();  // generation-16 detector, 2 names
const std::vector<std::string>& ocr_v16_models();       // generation-16 recogniser, 2 names

// ---- Internal twins -----------------------------------------------------------
// Same argument as their entry point; they apply the entry's prefix/suffix
// removals, test the catalogue and fetch every file, and answer any failure
// with an empty result (empty text, empty list) instead of throwing, except
// for failures that escape internal_download_file.
std::string internal_download_anpr_detector_model(const std::string& file_name);
std::string internal_download_anpr_detector_model_v14(const std::string& model_name);
std::string internal_download_anpr_detector_v16_model(const std::string& model_name);
OcrModelFiles internal_download_anpr_ocr_model(const std::string& file_name);
OcrModelFiles internal_download_anpr_ocr_v14_model(const std::string& model_name);
OcrModelFiles internal_download_anpr_ocr_v15_model(const std::string& model_name);
OcrModelFiles internal_download_anpr_ocr_v16_model(const std::string& model_name);

// ---- Model cache ------------------------------------------------------------------

// The cache directory ~/.zantrel/zantrel_anpr_data, created (with parents)
// on every call. Failing to create it throws (std::filesystem::filesystem_error).
std::string get_data_dir();

// Fetches one file by its remote name (a plain name or "folder/name") into the
// cache, or reuses the cached copy. Returns the local path, or "" when the file
// cannot be obtained or the name is empty (or absolute, or climbs out of the
// cache with ".."). Network and file failures of the fetch are answered with a
// result; a cache directory that cannot be created and a ZANTREL_VERBOSE or
// ZANTREL_ANPR_SKIP_UPDATE value outside the 32-bit range throw.
// A download goes to a temporary file beside the local path, is checked
// against the announced length and renamed into place before its
// ".last_modified" companion is written, so an interrupted transfer never
// replaces a good copy and concurrent fetches of one file cannot corrupt it.
// When the download answer announces no length, the length the header-only
// request announced is the one checked, and the transfer stops as soon as it
// goes past it. Every download is held to download_limits(). Before a
// download, partial files that processes no longer running left beside the
// local path ("<name>.part-<pid>-<n>", after an interrupted run) are removed.
// A file that cannot be obtained gets one line on standard error, whatever
// the verbosity: "Model file <name> could not be fetched[ from <address>]: "
// + the cause (the HTTP status and address, the connection error, the check
// that failed), or what to set when no model service is configured. With
// `failure`, that line is also put there.
std::string internal_download_file(const std::string& file_name, std::string* failure = nullptr);

// Limits every model download is held to; a download past one fails as a
// download error (the cached copy, if any, is kept).
struct DownloadLimits {
  // Largest model file accepted, announced or received: 2 GiB - 1 byte, the
  // largest size the cache's 32-bit size checks can handle.
  int64_t max_bytes = 2147483647;
  // A transfer that moves fewer than low_speed_bytes per second over a whole
  // low_speed_window (1 KiB/s over 60 s) has stalled: it fails even while a
  // byte still arrives now and then, which the 30 s idle limit alone allows.
  int64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_window{60};
};
DownloadLimits download_limits();
// Replaces the limits for the whole process (for tests, which lower them).
void set_download_limits(const DownloadLimits& limits);

// A cached model file that could not be loaded (cut short, damaged, not a
// model of its kind): removes it and its ".last_modified" stamp, so that the
// next use fetches it again instead of failing on it for ever, and says which
// file and why in a line on standard error, whatever the verbosity.
// Only files inside the cache directory are touched; any other path (a
// caller's own file, "") is left alone. Never throws.
void discard_cached_file(const std::string& path, std::string_view reason) noexcept;

// The "[DOWNLOAD] " line printer of one internal_download_file call: prints
// ESC "[96m[DOWNLOAD] " + message + ESC "[0m" (without the two escapes
// when NO_COLOR is set and not empty) and a line feed on standard output
// when verbosity (ZANTREL_VERBOSE as read at the start of that call) is 1 or
// more; otherwise prints nothing.
void print_download(int verbosity, std::string_view message);

// One download progress line (common/console.h), drawn for every download
// whatever the verbosity.
using ProgressBar = zantrel::ProgressBar;

}  // namespace zantrel::models
