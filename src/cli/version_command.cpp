/*
 * Provides the version subcommand: version_text joins a fixed prefix with package_version,
 * cmd_version prints it, and version_command returns its constant Command row.
 */
#include "cli/version_command.h"

#include "common/console.h"
#include "common/version.h"

namespace zantrel::cli {

std::string version_text() { return std::string("Zantrel ANPR CLI v") + package_version(); }

void cmd_version(const Namespace&) { print_line(version_text()); }

const Command& version_command() {
  static constexpr Command row{.name = "version", .help = "Show version information", .run = cmd_version};
  return row;
}

}  // namespace zantrel::cli
