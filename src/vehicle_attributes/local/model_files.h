#pragma once
// The on-device vision-language model's two GGUF files: where they live
// (~/.zantrel/models/vlm), how each is found, checked and, when missing,
// downloaded, and how the folder is measured and removed.
//
// Sources, in order, for a file that is not in the model folder:
//   1. the developer folder ZANTREL_VLM_DEV_DIR (used in place, never written;
//      unset or empty: skipped);
//   2. the model hub at its default endpoint (HF_ENDPOINT when set, else
//      https://huggingface.co);
//   3. the hub mirror ZANTREL_VLM_HF_MIRROR (default https://hf-mirror.com;
//      set but empty: skipped);
//   4. the endpoint the caller gives, when given and not empty;
//   5. the maker's storage ZANTREL_VLM_STORAGE_URL, a base address ending in
//      "/data/vlm/" to which the file name is appended (unset or empty:
//      skipped).
// Every download goes to a temporary name beside the final file, is checked
// (length, and the SHA-256 when one is expected) and only then renamed into
// place, so a failed or interrupted attempt never leaves a file that a later
// call would take for a good one, and never replaces a good one.
//
// All functions are plain blocking calls that keep no state between calls and
// read HOME and the variables above at each call. Any number of threads may
// call them; two downloads of the same file race harmlessly (the last rename
// wins, both copies complete). Nothing here changes the process environment.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"

namespace zantrel::mmc_local {

// The language model and its vision projector, and where the hub keeps them.
inline constexpr std::string_view kLlmFile = "Qwen3VL-2B-Instruct-Q4_K_M.gguf";
inline constexpr std::string_view kMmprojFile = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf";
inline constexpr std::string_view kHfRepo = "Qwen/Qwen3-VL-2B-Instruct-GGUF";
inline constexpr std::string_view kHfRev = "main";
inline constexpr std::string_view kHfDefaultEndpoint = "https://huggingface.co";
inline constexpr std::string_view kHfDefaultMirror = "https://hf-mirror.com";

// ~/.zantrel/models/vlm (HOME read at each call).
std::filesystem::path model_dir();
// The configured sources (see above); none when skipped.
std::optional<std::string> hf_mirror();
std::optional<std::string> s3_base();
std::optional<std::filesystem::path> dev_dir();

// Result of ensure_models.
struct VlmModelFiles {
  std::string llm;     // the language model as resolved (model folder, or the developer folder)
  std::string mmproj;  // the projector as resolved
  std::string dir;     // the model folder, also when a file came from the developer folder
  std::string llm_file;
  std::string mmproj_file;
};

// Result of remove_models and remove_server_bin (common/files.h).
using zantrel::RemovalResult;

// Resolves kLlmFile, then kMmprojFile (no expected digest). The first
// failure ends the call: FileNotFoundError "<file> not found and downloads
// disabled", RuntimeError "could not obtain <file>; place it in <folder>",
// or the OsError of creating the folder or reading a file.
VlmModelFiles ensure_models(const std::optional<std::string>& hf_endpoint = std::nullopt, bool allow_download = true);

// Measures, then deletes the model folder.
RemovalResult remove_models();

// How the command line measures and removes these folders: tree_size and
// remove_path of common/files.h.
inline std::uintmax_t _dir_size(const std::filesystem::path& path) { return tree_size(path); }
inline bool _rm_path(const std::filesystem::path& path) { return remove_path(path); }

// A usable copy of the named file: the model folder's copy when it passes
// _file_ok, else the developer folder's, else (downloads allowed) the first
// source above whose download passes _file_ok. `endpoint` is tried after the
// default hub and the mirror. Errors as for ensure_models; a file that
// cannot be read for its digest throws OsError.
std::string _resolve_file(const std::string& name, const std::optional<std::string>& sha256,
                          const std::optional<std::string>& endpoint, bool allow_download);

// Exists with more than 0 bytes and, when a digest is given (not empty), its
// _sha256 equals it character for character (so only 64 lower-case digits
// can match).
bool _file_ok(const std::filesystem::path& path, const std::optional<std::string>& sha256);

// The file's SHA-256 as 64 lower-case hex digits, read 1 MiB at a time.
// OsError when it cannot be read.
std::string _sha256(const std::filesystem::path& path);

// One attempt from the model hub (`endpoint` when given and not empty, else
// the default one) into dest; false on any failure, with dest as before.
bool _dl_hf(const std::string& name, const std::filesystem::path& dest, const std::optional<std::string>& endpoint);

// One attempt from the maker's storage into dest; false on any failure
// (also when no storage is configured), with dest as before.
bool _dl_s3(const std::string& name, const std::filesystem::path& dest);

// The model-hub client: GET {endpoint}/{repo}/resolve/{revision}/{file},
// redirects followed, written to dest as described above. The endpoint is
// the one given when not empty, else HF_ENDPOINT when set and not empty,
// else kHfDefaultEndpoint. Throws RuntimeError or OsError.
void hub_download(const std::string& repo, const std::string& file, const std::string& revision,
                  const std::filesystem::path& dest, const std::optional<std::string>& endpoint = std::nullopt);

}  // namespace zantrel::mmc_local
