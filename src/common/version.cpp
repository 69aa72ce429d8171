/*
 * Finds the version text of the running program. release_root asks dladdr for the file of this
 * very library and takes the folder two levels up as the release when a VERSION file is there.
 * read_release_version then trims that file's first line, and package_version caches the outcome
 * once, falling back to the compiled-in ZANTREL_VERSION.
 */
#include "common/version.h"

#include <dlfcn.h>

#include "common/files.h"

namespace zantrel {

namespace fs = std::filesystem;

std::optional<std::string> read_release_version(const fs::path& release_root) {
  std::string text;
  try {
    text = read_regular_file_start(release_root / "VERSION", kMaxVersionFileBytes);
  } catch (const FileError&) {
    return std::nullopt;
  }
  // Only the first line counts: "  1.2.3 \r\nmore" gives "1.2.3", while a blank or all-space first
  // line gives none even when later lines hold text.
  const std::string line = text.substr(0, text.find('\n'));
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::nullopt;
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

std::optional<fs::path> release_root() {
  // This library sits in <release>/lib/ (programs find it there through
  // their RUNPATH $ORIGIN/../lib), so the release is its folder's parent.
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&release_root), &info) == 0 || !info.dli_fname) return std::nullopt;
  std::error_code ec;
  const fs::path library = fs::weakly_canonical(fs::path(info.dli_fname), ec);
  if (ec || !library.has_parent_path()) return std::nullopt;
  const fs::path root = library.parent_path().parent_path();
  if (!fs::is_regular_file(root / "VERSION", ec)) return std::nullopt;
  return root;
}

const char* package_version() {
  // The lambda runs on the first call only; the static string keeps the returned pointer valid
  // afterwards.
  static const std::string text = [] {
    if (const auto root = release_root())
      if (auto v = read_release_version(*root)) return *v;
    return std::string(ZANTREL_VERSION);
  }();
  return text.c_str();
}

}  // namespace zantrel
