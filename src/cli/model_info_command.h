#pragma once
// `za-anpr model-info`: the fixed catalogue of models, regions and back ends
// that the `read` options accept.
#include "cli/command.h"

namespace zantrel::cli {

// Prints the catalogue; reads nothing of its arguments.
void cmd_model_info(const Namespace& args);

const Command& model_info_command();

}  // namespace zantrel::cli
