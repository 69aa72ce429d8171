#include "cli/package_installer.h"

#include <cstdlib>

#include "common/console.h"
#include "common/errors.h"
#include "common/process.h"
#include "common/unicode.h"
#include "service/upgrade.h"

namespace fs = std::filesystem;

namespace zantrel::cli {

fs::path installer_program() { return service::installer_program(); }

bool run_installer(const std::vector<std::string>& args) {
  std::vector<std::string> command{installer_program().string()};
  command.insert(command.end(), args.begin(), args.end());
  std::string shown = "  \u2192";
  for (const std::string& part : command) shown += " " + part;
  print_line(shown);

  const process::RunResult result = process::run(command);
  if (result.status.success()) return true;
  std::string reason = unicode_strip(result.err);
  if (reason.empty()) reason = unicode_strip(result.out);
  print_line("  \u2717 Failed: " + reason);
  return false;
}

}  // namespace zantrel::cli
