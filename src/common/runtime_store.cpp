/*
 * Locates runtimes in the user's runtime folder, one subfolder per name, and reads which one is
 * active. A runtime counts as installed only when its library exists and METADATA gives both a
 * name and a version.
 */
#include "common/runtime_store.h"

#include <fstream>

#include "common/errors.h"
#include "common/user_folders.h"

namespace zantrel::runtime_store {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  // The length spans the first to the last non-blank character: "  ab \n" gives "ab".
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

fs::path store_dir() { return user_folders::runtimes(); }

bool valid_name(std::string_view name) {
  // Names are 1 to 64 characters: lowercase letters and digits anywhere, and '.', '_' or '-'
  // anywhere but first; "v1.2-x" passes, "-x" and "A1" fail.
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

fs::path runtime_dir(const std::string& name) { return store_dir() / name; }
fs::path library_of(const std::string& name) { return runtime_dir(name) / "lib" / kLibraryName; }
fs::path metadata_of(const std::string& name) { return runtime_dir(name) / "METADATA"; }
fs::path active_file() { return store_dir() / "active"; }

std::optional<Metadata> installed(const std::string& name) {
  // The name is checked before it joins a path, so no name holding '/' or starting with '.'
  // reaches the disk.
  if (!valid_name(name)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(library_of(name), ec)) return std::nullopt;
  std::ifstream in(metadata_of(name));
  if (!in) return std::nullopt;
  Metadata m;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    // Lines without a colon are skipped, other keys are ignored, and a repeated key keeps its last
    // value.
    if (colon == std::string::npos) continue;
    const std::string key = trim(line.substr(0, colon));
    if (key == "Name") m.name = trim(line.substr(colon + 1));
    if (key == "Version") m.version = trim(line.substr(colon + 1));
  }
  if (m.name.empty() || m.version.empty()) return std::nullopt;
  return m;
}

std::optional<std::string> active_name() {
  try {
    std::ifstream in(active_file());
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    line = trim(line);
    if (!valid_name(line)) return std::nullopt;
    return line;
  } catch (const RuntimeError&) {
    return std::nullopt;  // no home folder
  }
}

std::optional<fs::path> active_library() {
  const auto name = active_name();
  if (!name) return std::nullopt;
  std::error_code ec;
  const fs::path lib = library_of(*name);
  // Unlike installed, this checks only the library file, not METADATA.
  if (!fs::is_regular_file(lib, ec)) return std::nullopt;
  return lib;
}

}  // namespace zantrel::runtime_store
