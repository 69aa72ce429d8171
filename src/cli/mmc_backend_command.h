#pragma once
// `za-anpr mmc-backend [cloud|local]`: shows the vehicle-attribute back end
// of the settings file, or writes a new one there and asks a running server
// to switch at once (PUT /api/mmc/backend).
#include "cli/command.h"

namespace zantrel::cli {

// Settings that cannot be loaded or saved fail the command (the save
// refuses to replace a settings file that failed to load); the live switch
// never does: its outcome is one line.
void cmd_mmc_backend(const Namespace& args);

const Command& mmc_backend_command();

}  // namespace zantrel::cli
