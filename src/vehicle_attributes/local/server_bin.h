#pragma once
// Which llama-server program the on-device back end runs: lookup, the start
// probe, installation of a prebuilt release of llama.cpp into ~/.zantrel/bin
// (registered in the marker file llama_server_path.txt), and removal.
//
// Configuration (read at each call):
//   ZANTREL_LLAMA_SERVER        a program to use before any other (when it exists)
//   ZANTREL_LLAMA_RELEASE_API   the release service's address, to which
//                               "/repos/ggml-org/llama.cpp/releases/latest" is
//                               appended (default https://api.github.com)
//   ZANTREL_LLAMA_DOWNLOAD_BASE the download host, to which
//                               "/ggml-org/llama.cpp/releases/download" is
//                               appended (default https://github.com)
//   ZANTREL_LLAMA_SOURCE_BUILD  a source-built llama-server, the last place
//                               looked (unset or empty: skipped)
// The release query and the archive are fetched over https only (plain http
// is allowed to a loopback address), and a redirect never leaves https.
// When the latest-release answer gives an asset's SHA-256, the archive is
// checked against it.
//
// Every function blocks the calling thread and keeps no state in memory;
// what lasts is on disk. Two installations into the same folder at once are
// not coordinated beyond this: every file they replace is replaced whole,
// and the last marker written wins.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vehicle_attributes/local/model_files.h"

namespace zantrel::mmc_local {

// The name handed to the process start when nothing was found.
inline constexpr std::string_view kServerName = "llama-server";

// ~/.zantrel/bin and its marker file (HOME read at each call).
std::filesystem::path bin_dir();
std::filesystem::path bin_marker();
// The release query's and the downloads' addresses (see above).
std::string llama_api_latest();
std::string llama_dl_base();
std::optional<std::filesystem::path> source_build_path();

// Result of download_server_bin.
struct LlamaServerInstall {
  std::string path;                // full path of the program
  std::string variant;             // "existing", or the variant installed ("cpu", "vulkan", "cuda", "metal", ...)
  std::optional<std::string> tag;  // the release installed; none for "existing"
  std::string note;                // "already available" for "existing", else the asset's note
};

// The program to run: `override_bin` when not empty (untested); else
// ZANTREL_LLAMA_SERVER when set, not empty and existing; else the marker's
// content (white space stripped) when not empty and existing; else the first
// executable "llama-server" along PATH; else the source-build path when it
// exists; else the bare name "llama-server". Never throws for a missing or
// unreadable marker.
std::string find_server_bin(const std::optional<std::string>& override_bin = std::nullopt);
std::string _find_server_bin(const std::optional<std::string>& override_bin);

// Installs a prebuilt llama-server and registers it. Unless `force`, a
// program that the lookup finds (other than the bare name), that exists and
// passes the start probe is returned as "existing" without any download.
// "auto" is "vulkan" on Linux with an NVIDIA GPU (nvidia-smi on PATH), else
// "cpu"; "cuda" on Windows with one, else "cpu"; "metal" elsewhere; "cpu" is
// tried after "vulkan" on Linux and after "cuda" on Windows. An empty or
// missing tag means the latest release. Each candidate unpacks into
// bin_dir()/llama-<tag>-<variant> (an existing folder is reused unless
// `force`); a failed download or unpacking leaves no folder behind, and with
// `force` an installed folder is replaced only by one whose program passes
// the probe. Throws ValueError for a tag or variant that is not
// [A-Za-z0-9][A-Za-z0-9._-]*; the release query's errors and the OsError of
// creating bin_dir() as they are; RuntimeError "could not obtain
// llama-server (<system>/<arch>); build from source and set
// ZANTREL_LLAMA_SERVER. Details: <v>: <reason>; ..." when every candidate
// fails.
LlamaServerInstall download_server_bin(const std::string& variant = "auto",
                                       const std::optional<std::string>& tag = std::nullopt, bool force = false);
// The same for the platform `os_arch` ((system, arch) as _os_arch names
// them) in place of this machine's.
LlamaServerInstall download_server_bin(const std::pair<std::string, std::string>& os_arch, const std::string& variant,
                                       const std::optional<std::string>& tag = std::nullopt, bool force = false);

// Runs `program --version` (output captured, at most 64 KiB kept per stream)
// and gives true when it exits 0 or its stdout followed by its stderr,
// lower-cased, contains "version". A child still running at the time limit
// is killed (with anything it started in its session) and reaped. Never
// throws.
bool _server_bin_runs(const std::string& program,
                      std::chrono::duration<double> timeout = std::chrono::seconds(30));

// Measures, then deletes bin_dir() (marker and installations).
RemovalResult remove_server_bin();

// (system, arch): the operating system's name lower-cased ("linux",
// "darwin", "windows", ...), and the machine lower-cased with x86_64/amd64
// as "x64" and aarch64/arm64 as "arm64".
std::pair<std::string, std::string> _os_arch();
// The same mapping from the raw names.
std::pair<std::string, std::string> os_arch_from(std::string_view system, std::string_view machine);

// Whether "nvidia-smi" is on PATH (not run).
bool _gpu_present();

// (archive name or none, note) for a release tag, system, arch and variant.
std::pair<std::optional<std::string>, std::string> _llama_asset(const std::string& tag, const std::string& s,
                                                                const std::string& arch, const std::string& variant);

// tag_name of the latest-release answer (one GET, 30 s). RuntimeError for a
// failed exchange or an error status, ValueError for a body that is not
// JSON or a tag that is not [A-Za-z0-9][A-Za-z0-9._-]*, KeyError 'tag_name'
// when it is missing.
std::string _resolve_latest_llama_tag();

// Downloads `url` (the archive name is its last path component) and, for a
// name ending in ".tar.gz", ".tgz" or ".zip", unpacks it into dest_dir under
// net::ExtractPolicy::cleaning (net/archive.h); other names are not
// unpacked. The archive is checked against `sha256` when given. dest_dir gets the contents only
// when everything succeeded (an existing dest_dir is replaced then); on
// failure nothing of the attempt is left, and the error is thrown. The
// archive file itself is never kept.
void _download_extract(const std::string& url, const std::filesystem::path& dest_dir,
                       const std::optional<std::string>& sha256 = std::nullopt);

// Walks root top-down, depth first (a folder's files before its subfolders,
// each subfolder's whole tree before the next one's, entries in the file
// system's order, unreadable and linked folders not entered) and returns the
// first non-folder named `name`, or else `name`.exe, of the first folder on
// that walk that has one: a match in a folder beats its subfolders', but a
// deep one under an earlier subfolder beats a shallow one under a later
// (d1/x/y/llama-server before s1/llama-server); none when there is none (or
// no root).
std::optional<std::string> _find_in_tree(const std::filesystem::path& root, const std::string& name);

// The first executable non-folder called `name` along PATH, or none.
std::optional<std::string> which(const std::string& name);

}  // namespace zantrel::mmc_local
