#pragma once
// What za-anpr-pkg does: install and upgrade this package into a prefix, and
// install, remove and list runtimes of the ONNX Runtime store.
//
// Package prefix: the release layout of common/release.h (default
// ~/.zantrel/pkg); `current` is switched by renaming a new link over it.
// Releases are never deleted: the running and the previous version stay.
//
// Every change is staged under a name starting with '.' in the same folder,
// checked, and renamed into place; a failure removes the staged files and
// leaves the prefix and the store as they were. One installer at a time
// changes a prefix or the store (a lock file in each).
//
// Progress and results are printed on standard output; failures throw
// InstallError (or ArchiveError) whose message is the reason.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zantrel::installer {

inline constexpr const char* kPackageName = "zantrel-anpr";

// Where one runtime comes from when no runtime feed is set: an npm package
// (fetched with `npm pack`, which checks the package's integrity, and no
// script of it run), the library inside it, and the SHA-256 that library
// must have.
struct RuntimeSource {
  std::string_view name;      // store name, e.g. "onnxruntime-gpu"
  std::string_view version;   // ONNX Runtime version of the library
  std::string_view npm_spec;  // e.g. "onnxruntime-node@1.30.0"
  std::string_view member;    // path of the library in the npm archive
  std::string_view sha256;    // of the library
};

// The pinned runtimes, in the order "onnxruntime" (CPU), "onnxruntime-gpu".
const std::vector<RuntimeSource>& runtime_sources();
const RuntimeSource* find_runtime_source(std::string_view name);

// `install [--upgrade] [--force-reinstall] zantrel-anpr` from the feed in
// ZANTREL_RELEASE_FEED: without --upgrade an installed package is left as
// it is; with it, the newest release of the feed is installed when it is
// newer than the current one. --force-reinstall fetches the newest release
// again whatever is installed. Every outcome ends with the line "Programs:
// <prefix>/current/bin (add it to PATH: ...)". The release archive unpacks
// to at most `max_unpacked_bytes` (0: net::default_unpack_limit of its
// size), never more than the space free; beyond it the install fails and
// changes nothing.
void install_package(const std::filesystem::path& prefix, bool upgrade, bool force,
                     std::uint64_t max_unpacked_bytes = 0);

// `install [--force-reinstall] <runtime>`: from ZANTREL_RUNTIME_FEED when set
// (<feed>/<runtime>/index.json, the newest release, the file being the
// library itself), else from the pinned npm package; the runtime becomes the
// active one. Already installed: made active, nothing fetched (unless forced).
// The npm archive is unpacked within `max_unpacked_bytes` as above.
void install_runtime(const std::string& name, bool force, std::uint64_t max_unpacked_bytes = 0);

// `uninstall <runtime>`: removes it from the store and clears `active` when
// it named it. Returns false (after a warning on standard error) when it was
// not installed.
bool uninstall_runtime(const std::string& name);

// `list`: "zantrel-anpr <version>" when the prefix holds a release, then
// "<runtime> <version>" for each runtime of the store, by name.
std::vector<std::string> list_installed(const std::filesystem::path& prefix);

}  // namespace zantrel::installer
