/*
 * Echoes and runs the package installer, turning its exit into true or into a one-line failure
 * reason.
 */
#include "cli/package_installer.h"

#include "common/console.h"
#include "common/process.h"
#include "common/release.h"
#include "common/strings.h"
#include "common/unicode.h"

namespace zantrel::cli {

bool run_installer(const std::vector<std::string>& args) {
  // The echoed line is assembled here from installer_program, while the run itself goes through
  // release::run_installer with the same arguments.
  std::vector<std::string> command{release::installer_program().string()};
  command.insert(command.end(), args.begin(), args.end());
  print_line("  \u2192 " + join(command, " "));

  const process::RunResult result = release::run_installer(args);
  if (result.status.success()) return true;
  // Standard error is preferred, and standard output is used only when the error output is blank.
  std::string reason = unicode_strip(result.err);
  if (reason.empty()) reason = unicode_strip(result.out);
  print_line("  \u2717 Failed: " + reason);
  return false;
}

}  // namespace zantrel::cli
