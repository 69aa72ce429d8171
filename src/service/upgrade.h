#pragma once
// Package upgrade with a verification server: upgrades the installed
// package to its newest release while a running server keeps serving, proves
// the new release on the next port, then moves the server over to it.
#include <optional>
#include <string>

namespace zantrel::service {

// host/port: the running server's address (none: the settings' values);
// pip_args: extra installer arguments, split at runs of white space.
// Returns whether the upgrade (and, with a server running, the swap) succeeded.
bool upgrade_server(const std::optional<std::string>& host = std::nullopt, std::optional<int> port = std::nullopt,
                    const std::optional<std::string>& pip_args = std::nullopt);

}  // namespace zantrel::service
