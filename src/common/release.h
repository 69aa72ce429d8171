#pragma once
// Installed releases of this package, the programs they hold, and one run of
// the package installer.
//
//   <prefix>/versions/<version>/            one unpacked release (bin/, lib/, VERSION, ...)
//   <prefix>/current -> versions/<version>  the release in use
//
// The prefix is ~/.zantrel/pkg unless the installer is told another. A
// program that runs from a release installed in a prefix finds that prefix
// through the release it runs from (release_root, version.h); in a build
// tree there is none and the programs sit beside each other. Only
// za-anpr-pkg writes a prefix; the functions here only read.
//
// All functions may be called from any thread; none keeps state.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"

namespace zantrel::release {

inline constexpr const char* kInstallerName = "za-anpr-pkg";
#ifdef _WIN32
inline constexpr const char* kServerProgramName = "za-anpr-server.exe";
#else
inline constexpr const char* kServerProgramName = "za-anpr-server";
#endif

// ~/.zantrel/pkg (RuntimeError when no home folder is known).
std::filesystem::path default_prefix();

std::filesystem::path versions_dir(const std::filesystem::path& prefix);  // <prefix>/versions
std::filesystem::path current_dir(const std::filesystem::path& prefix);   // <prefix>/current
// What `current` points at for `version`, relative to the prefix
// (versions/<version>), so a prefix can be moved as a whole.
std::filesystem::path current_target(const std::string& version);

// The prefix of a release folder <prefix>/versions/<version>; none for a
// release unpacked anywhere else.
std::optional<std::filesystem::path> prefix_of(const std::filesystem::path& release);

// The prefix the running release is installed in, else default_prefix().
std::filesystem::path package_prefix();

// The version of the release <prefix>/current points at; none when there is
// none or it has no VERSION.
std::optional<std::string> current_version(const std::filesystem::path& prefix);

// The version a program running from `release` reports as installed: that
// of <prefix>/current when `release` lies in a prefix that has one (read
// anew, so an upgrade shows at once), else that of `release` itself;
// "unknown" when the file is missing. None (a build tree): the version
// compiled in.
std::string installed_version_of(const std::optional<std::filesystem::path>& release);

// The running executable (through /proc/self/exe, so a link to a program
// still finds the installation it belongs to). RuntimeError when it cannot
// be found.
std::filesystem::path running_program();

// The installer: ZANTREL_INSTALLER when set and not empty; else
// bin/za-anpr-pkg of the release this program runs from; else za-anpr-pkg
// beside the running program.
std::filesystem::path installer_program();

// The server a background start runs: ZANTREL_SERVER_PROGRAM when set and
// not empty; else, for a release installed in a prefix, the server of
// <prefix>/current when it exists (so after an upgrade the new release
// starts), else that of the release itself; else za-anpr-server beside the
// running program.
std::filesystem::path server_program();

// Runs the installer with `args` (passed as they are, never through a
// shell) and waits for it without a time limit: no input, both output
// streams captured. The caller decides what to show. A program that cannot
// be started throws the OsError of the start.
process::RunResult run_installer(const std::vector<std::string>& args);

}  // namespace zantrel::release
