#pragma once
// `za-anpr mmc-uninstall [--all | --models-only] [-y]`: removes what
// mmc-setup installed: the llama-server builds under ~/.zantrel/bin and, on
// request, the on-device model under ~/.zantrel/models/vlm. Lists what goes
// with sizes and asks before removing, unless told not to.
#include <cstdint>
#include <string>

#include "cli/command.h"

namespace zantrel::cli {

// A byte count with its unit: "0 B" .. "1023 B", then the exact quotient by
// 1024 with one decimal in KB, MB, or (however large) GB: 1536 gives
// "1.5 KB", 1048575 gives "1024.0 KB", 2 TiB gives "2048.0 GB".
std::string _fmt_size(std::uintmax_t bytes);

// Only "y" or "yes" (any case, surrounding blanks ignored) at the prompt
// removes; the end of standard input and Ctrl-C while it waits refuse. A
// removal that fails leaves the command (status 1) with what was already
// removed gone.
void cmd_mmc_uninstall(const Namespace& args);

const Command& mmc_uninstall_command();

}  // namespace zantrel::cli
