#pragma once
// How the console shows a run of the package installer (za-anpr-pkg): the
// accelerator runtime installer and the on-device model set-up use it. The
// program and the run itself are release::installer_program and
// release::run_installer (common/release.h).
#include <string>
#include <vector>

namespace zantrel::cli {

// Runs the installer with `args` (e.g. {"install", "--force-reinstall",
// "onnxruntime-gpu"}) and waits for it, without a time limit. Prints
// "  → " + program + args, joined by blanks, before the run; the installer's
// own output is captured, not shown. Exit status 0 gives true. Any other
// ending prints "  ✗ Failed: " + its standard error, trimmed, or its
// trimmed standard output when that is empty, uncut, and gives false. A
// program that cannot be started throws the OsError of the start (the
// console reports it as "Error: ...").
bool run_installer(const std::vector<std::string>& args);

}  // namespace zantrel::cli
