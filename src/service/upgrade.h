#pragma once
// Package upgrade with a verification server: upgrades the installed
// package to its newest release while a running server keeps serving, proves
// the new release on the next port, then moves the server over to it.
//
// The package installer is za-anpr-pkg, run by release::run_installer
// (common/release.h). The package prefix is the one the running release is
// installed in, else ~/.zantrel/pkg (release::package_prefix); the new
// version is read from <prefix>/current after the installer has run, and
// the servers started afterwards run the server of <prefix>/current
// (release::server_program).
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
#include <optional>
#include <string>

namespace zantrel::service {

// host/port: the running server's address (none, empty or 0: the settings'
// values); pip_args: extra installer arguments, split at runs of white space.
// Returns whether the upgrade (and, with a server running, the swap) succeeded.
bool upgrade_server(const std::optional<std::string>& host = std::nullopt, std::optional<int> port = std::nullopt,
                    const std::optional<std::string>& pip_args = std::nullopt);

}  // namespace zantrel::service
