// Model-name catalogues and the download entry points of every detector and
// recogniser family.
#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/errors.h"
#include "models/anpr_models.h"

namespace zantrel::models {

// Each catalogue is a function-local static, built on its first call and returned by reference.
// Lookups use std::find, so the order of the names does not matter.
const std::vector<std::string>& detector_models() {
  static const std::vector<std::string> names = {
      "v10_nano", "v10_small", "v10_middle", "v10_large", "v10_xlarge", "v11_nano",  "v11_small",
      "v11_middle", "v11_large", "v13_nano", "v13_small", "v13_middle", "v13_large"};
  return names;
}

const std::vector<std::string>& ocr_models() {
  static const std::vector<std::string> names = {
      "eu",         "kr",       "euplus",   "univ",        "v11_eu",    "v11_kr",   "v11_euplus", "v11_univ",
      "v11_cn",     "v11_jp",   "v13_univ", "v13_euplus",  "v13_eu",    "v13_kr",   "v13_cn",     "test",
      "test_eu",    "test_kr",  "test_euplus", "test_univ", "test_cn",  "test_jp"};
  return names;
}

// These names carry neither "v14_" nor ".dat". kDetectorV14 strips both, so
// "v14_pico_320p_fp32.dat" and "pico_320p_fp32" both match here.
const std::vector<std::string>& detector_v14_models() {
  static const std::vector<std::string> names = {
      "pico_320p_fp32",   "pico_320p_fp16",   "micro_320p_fp32",  "micro_320p_fp16",  "small_320p_fp32",
      "small_320p_fp16",  "medium_320p_fp32", "medium_320p_fp16", "large_320p_fp32",  "large_320p_fp16",
      "pico_640p_fp32",   "pico_640p_fp16",   "micro_640p_fp32",  "micro_640p_fp16",  "small_640p_fp32",
      "small_640p_fp16",  "medium_640p_fp32", "medium_640p_fp16", "large_640p_fp32",  "large_640p_fp16"};
  return names;
}

const std::vector<std::string>& ocr_v14_models() {
  static const std::vector<std::string> names = {"pico_fp32", "micro_fp32", "small_fp32", "medium_fp32",
                                                 "large_fp32"};
  return names;
}

// The v14 and v15 lists share names such as "pico_fp32". They stay apart because each Family
// points at its own catalogue.
const std::vector<std::string>& ocr_v15_models() {
  static const std::vector<std::string> names = {"pico_fp32",  "pico_int8",   "micro_fp32", "micro_int8",
                                                 "small_fp32", "small_int8",  "medium_fp32", "medium_int8",
                                                 "large_fp32", "large_int8"};
  return names;
}

const std::vector<std::string>& detector_v16_models() {
  static const std::vector<std::string> names = {"320p_fp32", "640p_fp32"};
  return names;
}

// kOcrV16 strips "v16_" first, so "v16_int8" matches "int8" here.
const std::vector<std::string>& ocr_v16_models() {
  static const std::vector<std::string> names = {"fp32", "int8"};
  return names;
}

namespace {

// One family: its catalogue, the removals before the catalogue test and the
// remote file names (prefix + name + suffix, in fetch order).
struct Family {
  // A function pointer rather than a vector, so a catalogue is built only when a lookup first
  // reaches it.
  const std::vector<std::string>& (*catalogue)();
  std::string_view strip_prefix;  // removed once from the front, when present
  std::string_view strip_suffix;  // then removed once from the end, when present
  // This may include a remote folder, as "v15/" and "v16/" do.
  std::string_view remote_prefix;
  // Each suffix gives one remote file. Their order is the order of the returned paths.
  std::vector<std::string_view> suffixes;
};

// One file: "v11_small" fetches "zantrel_anpr_d_v11_small.dat".
const Family kDetector{detector_models, "", "", "zantrel_anpr_d_", {".dat"}};
// Four files, returned in this order: configure, decoder, encoder, preprocessor config.
const Family kOcr{ocr_models,
                  "",
                  "",
                  "zantrel_anpr_r_",
                  {"_configure.dat", "_decoder_model.dat", "_encoder_model.dat", "_preprocessor_config.dat"}};
const Family kDetectorV14{detector_v14_models, "v14_", ".dat", "zantrel_anpr_d_v14_", {".dat"}};
const Family kOcrV14{ocr_v14_models, "", "", "zantrel_anpr_r_v14_", {".dat", "_config.dat"}};
const Family kOcrV15{ocr_v15_models, "", "", "v15/zantrel_anpr_r_v15_", {".dat", "_config.dat"}};
const Family kDetectorV16{detector_v16_models, "v16_", ".dat", "v16/zantrel_anpr_d_v16_", {".dat"}};
// Only the prefix is stripped: "v16_fp32" fetches "v16/zantrel_anpr_r_v16_fp32.dat" and
// "..._fp32_config.dat", but "v16_fp32.dat" is not in the catalogue.
const Family kOcrV16{ocr_v16_models, "v16_", "", "v16/zantrel_anpr_r_v16_", {".dat", "_config.dat"}};

// The catalogue name after the family's removals, or "" when the name is
// empty or not in the catalogue.
std::string catalogue_name(const Family& family, std::string name) {
  if (name.empty()) return "";
  // The prefix comes off before the suffix, each at most once, so "v14_v14_x" keeps one "v14_".
  if (!family.strip_prefix.empty() && name.starts_with(family.strip_prefix))
    name.erase(0, family.strip_prefix.size());
  if (!family.strip_suffix.empty() && name.ends_with(family.strip_suffix))
    name.erase(name.size() - family.strip_suffix.size());
  const auto& names = family.catalogue();
  // An exact, case-sensitive match against the catalogue after the removals.
  if (std::find(names.begin(), names.end(), name) == names.end()) return "";
  return name;
}

// Fetches every file of the family; a file not obtained does not stop the
// later ones, but makes the whole result empty (and, with `failure`, puts
// there why the first of them was not obtained).
std::vector<std::string> fetch_all(const Family& family, const std::string& model_name,
                                   std::string* failure = nullptr) {
  // An unknown or empty name returns before any download and leaves `failure` untouched.
  const std::string name = catalogue_name(family, model_name);
  if (name.empty()) return {};
  std::vector<std::string> paths;
  bool complete = true;
  // The loop goes on past a failure, so every file of the family is attempted.
  for (const auto suffix : family.suffixes) {
    std::string remote(family.remote_prefix);
    remote += name;
    remote += suffix;
    std::string why;
    std::string path = internal_download_file(remote, &why);
    if (path.empty()) {
      // `complete` is still true only at the first failure, so later reasons never overwrite the
      // first one.
      if (complete && failure) *failure = std::move(why);
      complete = false;
    }
    // Empty paths are pushed too, but a single one makes the whole result empty below.
    paths.push_back(std::move(path));
  }
  if (!complete) return {};
  return paths;
}

std::string fetch_one(const Family& family, const std::string& model_name) {
  std::vector<std::string> paths = fetch_all(family, model_name);
  // For single-file families. The reason for a failure is not asked for, so an empty string is all
  // the caller sees.
  return paths.empty() ? std::string() : std::move(paths.front());
}

// The public face of a twin: an empty result or any error becomes the entry's
// ValueError, which carries nothing of its cause but a file not obtained
// (ModelNotFetched).
template <typename Result>
Result guarded(const Family& family, const std::string& name, const char* message) {
  std::vector<std::string> paths;
  std::string failure;
  try {
    // Any exception from a download or a lookup is replaced by the entry's ValueError, and its
    // cause is dropped.
    paths = fetch_all(family, name, &failure);
  } catch (...) {
    throw ValueError(message);
  }
  if (paths.empty()) {
    // An empty `failure` means an unknown name, or a download that failed without giving a reason;
    // both become ValueError.
    if (!failure.empty()) throw ModelNotFetched(message, std::move(failure));
    throw ValueError(message);
  }
  // Picked at compile time. The single-file entries take the first path, and the others take the
  // whole list.
  if constexpr (std::is_same_v<Result, std::string>) {
    return std::move(paths.front());
  } else {
    return paths;
  }
}

}  // namespace

// The internal entries catch nothing. An empty result means an unknown name or a file not
// obtained, and exceptions from the download pass through.
std::string internal_download_anpr_detector_model(const std::string& file_name) {
  return fetch_one(kDetector, file_name);
}
std::string internal_download_anpr_detector_model_v14(const std::string& model_name) {
  return fetch_one(kDetectorV14, model_name);
}
std::string internal_download_anpr_detector_v16_model(const std::string& model_name) {
  return fetch_one(kDetectorV16, model_name);
}
OcrModelFiles internal_download_anpr_ocr_model(const std::string& file_name) { return fetch_all(kOcr, file_name); }
OcrModelFiles internal_download_anpr_ocr_v14_model(const std::string& model_name) {
  return fetch_all(kOcrV14, model_name);
}
OcrModelFiles internal_download_anpr_ocr_v15_model(const std::string& model_name) {
  return fetch_all(kOcrV15, model_name);
}
OcrModelFiles internal_download_anpr_ocr_v16_model(const std::string& model_name) {
  return fetch_all(kOcrV16, model_name);
}

// The same families, through guarded: the failure throws, and each entry's own message tells which
// one was called.
std::string download_anpr_detector_model(const std::string& file_name) {
  return guarded<std::string>(kDetector, file_name, "Operation failed (dadm)");
}
std::string download_anpr_detector_v14_model(const std::string& model_name) {
  return guarded<std::string>(kDetectorV14, model_name, "Download failed (dadmv14)");
}
std::string download_anpr_detector_v16_model(const std::string& model_name) {
  return guarded<std::string>(kDetectorV16, model_name, "Download failed (dadmv16)");
}
OcrModelFiles download_anpr_ocr_model(const std::string& file_name) {
  return guarded<OcrModelFiles>(kOcr, file_name, "Operation failed (daom)");
}
OcrModelFiles download_anpr_ocr_v14_model(const std::string& model_name) {
  return guarded<OcrModelFiles>(kOcrV14, model_name, "Download failed (daomv14)");
}
OcrModelFiles download_anpr_ocr_v15_model(const std::string& model_name) {
  return guarded<OcrModelFiles>(kOcrV15, model_name, "Download failed (daomv15)");
}
OcrModelFiles download_anpr_ocr_v16_model(const std::string& model_name) {
  return guarded<OcrModelFiles>(kOcrV16, model_name, "Download failed (daomv16)");
}

}  // namespace zantrel::models
