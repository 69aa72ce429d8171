#pragma once
// `za-anpr version`: the version line, which `--version` prints as well.
#include <string>

#include "cli/command.h"

namespace zantrel::cli {

// "Zantrel ANPR CLI v" + package version.
std::string version_text();

// Prints the version line; reads nothing of its arguments.
void cmd_version(const Namespace& args);

const Command& version_command();

}  // namespace zantrel::cli
