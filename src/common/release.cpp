/*
 * Finds installed releases and their programs by composing paths on the prefix layout, and runs
 * the installer. Program lookups try an environment override first, then the release this program
 * runs from (release_root), then the folder of the running executable. The disk checks here turn
 * filesystem errors into false, while running_program throws when the executable cannot be
 * located.
 */
#include "common/release.h"

#include <cstdlib>

#include "common/errors.h"
#include "common/user_folders.h"
#include "common/version.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zantrel::release {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> configured(const char* variable) {
  const char* value = std::getenv(variable);
  // An unset and an empty variable both count as not configured, so an empty override falls
  // through to the next choice.
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

bool present(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns a failing check, such as a denied permission, into false instead
  // of an exception.
  return fs::exists(path, ec);
}

}  // namespace

fs::path default_prefix() { return user_folders::packages(); }

fs::path versions_dir(const fs::path& prefix) { return prefix / "versions"; }

fs::path current_dir(const fs::path& prefix) { return prefix / "current"; }

fs::path current_target(const std::string& version) { return fs::path("versions") / version; }

std::optional<fs::path> prefix_of(const fs::path& release) {
  // Only the parent folder's name is checked: /p/versions/1.2 gives /p, while /p/other/1.2 gives
  // none.
  if (release.parent_path().filename() != "versions") return std::nullopt;
  return release.parent_path().parent_path();
}

fs::path package_prefix() {
  if (const auto root = release_root())
    if (auto prefix = prefix_of(*root)) return *prefix;
  return default_prefix();
}

std::optional<std::string> current_version(const fs::path& prefix) {
  std::error_code ec;
  if (!fs::is_directory(current_dir(prefix), ec)) return std::nullopt;
  return read_release_version(current_dir(prefix));
}

std::string installed_version_of(const std::optional<fs::path>& release) {
  if (!release) return ZANTREL_VERSION;
  fs::path root = *release;
  if (const auto prefix = prefix_of(root); prefix && present(current_dir(*prefix))) root = current_dir(*prefix);
  return read_release_version(root).value_or("unknown");
}

fs::path running_program() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A result that fills the whole buffer may have been cut short, so it fails just as zero does.
  if (n == 0 || n >= buffer.size()) throw RuntimeError("cannot find the running program");
  buffer.resize(n);
  return fs::path(buffer);
#else
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw RuntimeError("cannot find the running program: " + ec.message());
  return self;
#endif
}

fs::path installer_program() {
  if (auto program = configured("ZANTREL_INSTALLER")) return *program;
  if (const auto root = release_root()) return *root / "bin" / kInstallerName;
  return running_program().parent_path() / kInstallerName;
}

fs::path server_program() {
  if (auto program = configured("ZANTREL_SERVER_PROGRAM")) return *program;
  if (const auto root = release_root()) {
    if (const auto prefix = prefix_of(*root)) {
      fs::path current = current_dir(*prefix) / "bin" / kServerProgramName;
      // The current release's server is taken only if it exists; otherwise the release's own bin
      // path is returned without checking it.
      if (present(current)) return current;
    }
    return *root / "bin" / kServerProgramName;
  }
  return running_program().parent_path() / kServerProgramName;
}

process::RunResult run_installer(const std::vector<std::string>& args) {
  std::vector<std::string> argv{installer_program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::run(argv, {.in = process::Stream::null()});
}

}  // namespace zantrel::release
