#pragma once
// The ONNX Runtime store: runtimes installed by za-anpr-pkg, one folder each,
// and the name of the one in use.
//
//   ~/.zantrel/runtimes/<name>/lib/libonnxruntime.so.1
//   ~/.zantrel/runtimes/<name>/METADATA     "Name: <name>\nVersion: <version>\n"
//   ~/.zantrel/runtimes/active              "<name>\n"
//
// A runtime folder appears whole (it is renamed into place) and `active` is
// replaced by a rename, so a reader sees a complete runtime or none. Names
// are lower case: letters, digits, '.', '_' and '-', starting with a letter
// or digit. Folders starting with '.' are the installer's work in progress.
// Functions here only read; za-anpr-pkg is the only writer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zantrel::runtime_store {

inline constexpr const char* kLibraryName = "libonnxruntime.so.1";

// ~/.zantrel/runtimes (RuntimeError when no home folder is known).
std::filesystem::path store_dir();

bool valid_name(std::string_view name);

std::filesystem::path runtime_dir(const std::string& name);
std::filesystem::path library_of(const std::string& name);   // <dir>/lib/libonnxruntime.so.1
std::filesystem::path metadata_of(const std::string& name);  // <dir>/METADATA
std::filesystem::path active_file();

struct Metadata {
  std::string name;
  std::string version;
};

// The METADATA of an installed runtime; none when the runtime (its library
// or its METADATA) is missing or the file lacks Name or Version.
std::optional<Metadata> installed(const std::string& name);

// The name in `active` when it is a valid name; none otherwise.
std::optional<std::string> active_name();

// The library of the active runtime when it exists; none otherwise (no home,
// no `active`, or it names a runtime that is not installed).
std::optional<std::filesystem::path> active_library();

}  // namespace zantrel::runtime_store
