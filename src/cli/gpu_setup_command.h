#pragma once
// `za-anpr gpu-setup [cuda|gpu|directml|cpu]`: puts the ONNX Runtime variant
// of one accelerator into the runtime store and takes the other variants
// out, through the package installer (za-anpr-pkg) only: refuse a target
// this system cannot run, install the new variant, check in a fresh process
// (za-anpr-ort-check) that the runtime loads, only then remove the others;
// when the check fails, remove the new variant again and install the CPU one.
// Ends with the provider verification.
#include <filesystem>
#include <string>

#include "cli/command.h"

namespace zantrel::cli {

// Every outcome, refusals and failures included, is printed and the command
// returns; only a program that cannot be started escapes (OsError).
void cmd_gpu_setup(const Namespace& args);

const Command& gpu_setup_command();

struct TargetSupport {
  bool supported = true;
  std::string reason_if_not;
};

// Whether `target` can be installed on the system `os` ("Linux", "Darwin",
// "Windows", as the platform names it) and the machine architecture
// `machine` (any case).
TargetSupport gpu_target_supported(const std::string& target, const std::string& os, const std::string& machine);
// The same for this machine.
TargetSupport gpu_target_supported(const std::string& target);

// Reports whether the runtime that a new process would load now offers the
// provider `target` needs (read apart from any runtime this process holds),
// with the CUDA runtime version for CUDA targets, then how to use the back
// end.
void verify_provider(const std::string& target);

// The load check: za-anpr-ort-check beside the running program.
std::filesystem::path ort_check_program();

}  // namespace zantrel::cli
