#pragma once
// Package upgrade with a verification server: upgrades the installed
// package to its newest release while a running server keeps serving, proves
// the new release on the next port, then moves the server over to it.
//
// The package installer is za-anpr-pkg (see installer_program), run with
// both pipes captured and its arguments passed as they are, never through
// a shell. The package prefix is the one the running release is installed
// in (<prefix>/versions/<version>), else ~/.zantrel/pkg; the new version is
// read from <prefix>/current/VERSION after the installer has run, and the
// servers started afterwards run <prefix>/current/bin/za-anpr-server.
//
// Five steps, printed on standard output: 1 the package (and the
// accelerator runtime variant restored), 2 a verification server of the new
// release on port + 1, 3 its health, 4 the swap (verification and old
// server terminated, the new release started in the background on the real
// port), 5 the check on the real port. Without a running server only the
// package is upgraded.
//
// Safety rules beyond the plain steps:
// - port + 1 must be free before the verification server is launched, and
//   the process answering there must be that server or one of its
//   descendants; otherwise nothing is swapped and the old server is left
//   alone.
// - The old server is signalled only while it still owns the real port.
// - A verification server launched here never outlives an early end of the
//   upgrade: a failure, an exception, or SIGINT, SIGTERM or SIGHUP while it
//   runs (the signal then goes on to the disposition in force before).
//
// Blocks the caller's thread (the installer runs without a time limit).
// While a verification server runs, the process's handlers of SIGINT,
// SIGTERM and SIGHUP are replaced; run one upgrade at a time per process.
// Settings errors, and an installer that cannot be started, reach the
// caller.
#include <filesystem>
#include <optional>
#include <string>

namespace zantrel::service {

// host/port: the running server's address (none, empty or 0: the settings'
// values); pip_args: extra installer arguments, split at runs of white space.
// Returns whether the upgrade (and, with a server running, the swap) succeeded.
bool upgrade_server(const std::optional<std::string>& host = std::nullopt, std::optional<int> port = std::nullopt,
                    const std::optional<std::string>& pip_args = std::nullopt);

// The installer program: ZANTREL_INSTALLER when set and not empty; else
// bin/za-anpr-pkg of the release this program runs from; else za-anpr-pkg
// beside the running program.
std::filesystem::path installer_program();

// The prefix the upgrade installs into (see above).
std::filesystem::path package_prefix();

}  // namespace zantrel::service
