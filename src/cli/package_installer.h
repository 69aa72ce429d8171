#pragma once
// The one way the console runs the package installer (za-anpr-pkg): the
// accelerator runtime installer and the on-device model set-up use it.
#include <filesystem>
#include <string>
#include <vector>

namespace zantrel::cli {

// The installer program, as the server upgrade finds it: ZANTREL_INSTALLER
// when set and not empty, else bin/za-anpr-pkg of the release this program
// runs from, else za-anpr-pkg beside the running executable (found through
// /proc/self/exe, so a link to za-anpr still finds the installation it
// belongs to). RuntimeError when the running executable cannot be found.
std::filesystem::path installer_program();

// Runs the installer with `args` (e.g. {"install", "--force-reinstall",
// "onnxruntime-gpu"}) and waits for it, without a time limit. Prints
// "  → " + program + args, joined by blanks, before the run; the installer's
// own output is captured (both pipes drained together), not shown. Exit
// status 0 gives true. Any other ending prints "  ✗ Failed: " + its
// standard error, trimmed, or its trimmed standard output when that is
// empty, uncut, and gives false. A program that cannot be started throws
// the OsError of the start (the console reports it as "Error: ...").
bool run_installer(const std::vector<std::string>& args);

}  // namespace zantrel::cli
