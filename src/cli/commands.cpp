/*
 * Copies each family's row into one static table, built once on the first call and kept for the
 * program's life, and finds rows in it by sub-command word.
 */
#include "cli/commands.h"

#include "cli/gpu_info_command.h"
#include "cli/gpu_setup_command.h"
#include "cli/mmc_backend_command.h"
#include "cli/mmc_setup_command.h"
#include "cli/mmc_uninstall_command.h"
#include "cli/model_info_command.h"
#include "cli/read_command.h"
#include "cli/server_command.h"
#include "cli/version_command.h"

namespace zantrel::cli {

std::span<const Command> command_table() {
  // Help order.
  static const Command table[] = {
      gpu_info_command(),
      gpu_setup_command(),
      model_info_command(),
      version_command(),
      mmc_setup_command(),
      mmc_backend_command(),
      mmc_uninstall_command(),
      read_command(),
      server_command(),
  };
  return table;
}

// Linear scan with an exact, case-sensitive match; the first matching row wins, and an unknown
// word yields null.
const Command* find_command(std::span<const Command> table, std::string_view name) {
  for (const Command& c : table)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace zantrel::cli
