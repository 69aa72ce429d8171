#pragma once
// `za-anpr mmc-setup`: prepares the on-device vehicle-attribute back end:
// the model-hub client, the two model files and a working llama-server.
// The work is done by vehicle_attr_local; this command orders the steps,
// passes the options on and reports each step on standard output.
#include "cli/command.h"

namespace zantrel::cli {

// Every failure of a step is reported as lines and ends the command
// normally (status 0); a failed llama-server installation lets it go on to
// the not-ready block.
void cmd_mmc_setup(const Namespace& args);

const Command& mmc_setup_command();

}  // namespace zantrel::cli
