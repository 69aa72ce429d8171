#include "cli/commands.h"

#include "cli/mmc_backend_command.h"
#include "cli/mmc_setup_command.h"
#include "cli/mmc_uninstall_command.h"
#include "cli/model_info_command.h"
#include "cli/read_command.h"
#include "cli/version_command.h"

namespace zantrel::cli {

std::span<const Command> command_table() {
  // Help order. Families still to come take these places: gpu-info and
  // gpu-setup before model-info; server last.
  static const Command table[] = {
      model_info_command(),
      version_command(),
      mmc_setup_command(),
      mmc_backend_command(),
      mmc_uninstall_command(),
      read_command(),
  };
  return table;
}

const Command* find_command(std::span<const Command> table, std::string_view name) {
  for (const Command& c : table)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace zantrel::cli
