/*
 * Runs gpu-setup as install, check, then remove. The target picks a runtime package and the
 * provider it must expose, targets the system cannot run are refused, and a package that is
 * already the only variant and the active one is just verified. Otherwise the package is installed
 * (force-reinstalled when present), loaded by a separate check program and rolled back on failure.
 * The other installed variants are uninstalled only after a passing check. verify_provider then
 * probes the runtime library file directly. Every change goes through run_installer.
 */
#include "cli/gpu_setup_command.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "cli/accelerators.h"
#include "cli/package_installer.h"
#include "common/ascii.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/process.h"
#include "common/release.h"
#include "common/runtime_store.h"
#include "common/strings.h"
#include "common/unicode.h"
#include "inference/onnx_runtime.h"

namespace fs = std::filesystem;

namespace zantrel::cli {

namespace {

// A runtime loads in well under a second; a check that hangs counts as failed.
constexpr auto kLoadCheckLimit = std::chrono::seconds(60);
// Cap on how many characters of the check's error text are printed.
constexpr std::size_t kLoadCheckErrorChars = 200;

// "gpu" is another word for "cuda"; every other target, "cpu" included, maps to the CPU package.
std::string target_package(const std::string& target) {
  if (target == "cuda" || target == "gpu") return "onnxruntime-gpu";
  if (target == "directml") return "onnxruntime-directml";
  return "onnxruntime";
}

std::string expected_provider(const std::string& target) {
  if (target == "cuda" || target == "gpu") return "CUDAExecutionProvider";
  if (target == "directml") return "DmlExecutionProvider";
  return "CPUExecutionProvider";
}

// The first `count` characters (not bytes) of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  // ASCII bytes step by one and other lead bytes by the length utf8_decode reports, so "é" counts
  // as one character of two bytes; substr keeps the result within the text.
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n)
    at += static_cast<unsigned char>(text[at]) < 0x80 ? 1 : utf8_decode(text, at).length;
  return text.substr(0, at);
}

void add_gpu_setup_arguments(Parser& p) {
  // An optional positional word, so a bare gpu-setup installs the CUDA runtime, with choices
  // limiting which words are accepted.
  p.add_argument({.dest = "gpu_target",
                  .nargs = Nargs::Optional,
                  .default_value = std::string("cuda"),
                  .choices = {"cuda", "gpu", "directml", "cpu"},
                  .help = "Backend to install (default: cuda)"});
}

// Step 2: a fresh process loads the runtime as every new process now would.
// False after the rollback lines are printed.
bool load_check_passes(const std::string& package) {
  print_line("\n  Step 2: Verifying " + package + " import...");
  // Standard input is null so the check cannot wait on a terminal, and the time limit turns a hang
  // into a failure.
  const process::RunResult check = process::run(
      {ort_check_program().string()}, {.in = process::Stream::null(), .timeout = kLoadCheckLimit});
  if (check.status.success()) {
    print_line("  \u2713 onnxruntime " + unicode_strip(check.out) + " imports OK");
    return true;
  }
  std::string reason = unicode_strip(check.err);
  // A timeout is put in front of any error text, e.g. "the load check did not finish within 60 s:
  // " followed by the check's stderr.
  if (check.timed_out)
    reason = "the load check did not finish within " + std::to_string(kLoadCheckLimit.count()) + " s" +
             (reason.empty() ? "" : ": " + reason);
  print_line("  \u2717 onnxruntime import failed after install:");
  print_line("    " + first_characters(reason, kLoadCheckErrorChars));
  print_line("   Rolling back: removing " + package + " and reinstalling onnxruntime CPU...");
  // The rollback's own results are not checked; the CPU runtime is not reinstalled when it is the
  // package that just failed.
  run_installer({"uninstall", package, "-y"});
  if (package != "onnxruntime") run_installer({"install", "onnxruntime"});
  return false;
}

}  // namespace

TargetSupport gpu_target_supported(const std::string& target, const std::string& os, const std::string& machine) {
  // CUDA is refused on macOS and on ARM Linux; the architecture is lower-cased first, so "ARM64"
  // matches. Windows and other Linux machines pass, DirectML needs Windows, and cpu is always
  // allowed.
  const std::string arch = ascii_lower(machine);
  if (target == "cuda" || target == "gpu") {
    if (os == "Darwin")
      return {false,
              "onnxruntime-gpu (CUDA) is not available on macOS. Apple Silicon/Intel Macs use CPU inference. "
              "Run: za-anpr gpu-setup cpu"};
    if (os == "Linux" && (arch == "aarch64" || arch == "arm64"))
      return {false,
              "onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU inference. "
              "Run: za-anpr gpu-setup cpu"};
    return {};
  }
  if (target == "directml" && os != "Windows")
    return {false, "onnxruntime-directml is Windows-only (detected: " + os + "). Run: za-anpr gpu-setup cpu or cuda."};
  return {};
}

TargetSupport gpu_target_supported(const std::string& target) {
  // An unknown system becomes an empty name: CUDA then passes, while DirectML is refused with an
  // empty "detected" text.
  return gpu_target_supported(target, os_name().value_or(""), machine_name().value_or(""));
}

// Looked up beside the running program, not on the search path.
fs::path ort_check_program() { return release::running_program().parent_path() / "za-anpr-ort-check"; }

void verify_provider(const std::string& target) {
  print_line("\n\U0001F50D Verifying...");
  // Read apart from whatever runtime this process may hold, so the answer is
  // about what is installed now.
  ort::LibraryProbe probe;
  try {
    // A library that cannot be probed ends the verification with one line and no usage hints.
    probe = ort::probe_library(ort::default_library_path());
  } catch (const RuntimeError&) {
    print_line("\u2717 Cannot import onnxruntime after install");
    return;
  }
  const bool cuda = target == "cuda" || target == "gpu";
  const std::string expected = expected_provider(target);
  const std::string providers = join(probe.providers, ", ");
  if (std::find(probe.providers.begin(), probe.providers.end(), expected) != probe.providers.end()) {
    print_line("\u2705 " + expected + " is available!");
    print_line("   Providers: " + providers);
    if (cuda) print_line("   GPU ready" + cuda_version_text(cuda_runtime_version()));
  } else {
    print_line("\u26A0\uFE0F  " + expected + " not found in providers: " + providers);
    if (cuda)
      for (const char* line : {"   Possible causes:", "   \u2022 CUDA toolkit not installed (need CUDA 12.x)",
                               "   \u2022 cuDNN not installed", "   \u2022 CUDA libs not in LD_LIBRARY_PATH",
                               "   Check: nvidia-smi"})
        print_line(line);
  }
  // The printed hint uses "cuda" in place of "gpu".
  const std::string backend = target == "gpu" ? "cuda" : target;
  print_line("\n\u2705 Done. Use --backend " + backend + " to enable:");
  print_line("   za-anpr photo.jpg --backend " + backend);
  print_line("   za-anpr server start  (set backend in server_config.yaml)");
}

void cmd_gpu_setup(const Namespace& args) {
  const std::string target = args.str("gpu_target", "cuda");
  print_line("\nZantrel ANPR \u2014 GPU Setup (" + target + ")");
  print_line(std::string(50, '='));

  const TargetSupport support = gpu_target_supported(target);
  if (!support.supported) {
    print_line("\n\u2717 " + support.reason_if_not);
    return;
  }
  if (const std::string conflict = detect_ort_conflict(); !conflict.empty()) print_line("\n\u26A0\uFE0F  " + conflict);

  const std::map<std::string, std::string> installed = installed_runtimes();
  if (!installed.empty()) {
    print_line("\n\U0001F4E6 Currently installed:");
    for (const auto& [name, version] : installed) print_line("   " + name + " " + version);
  }

  const std::string package = target_package(target);
  // Every other runtime variant that is installed now; these are removed only after the new one
  // passes its check.
  std::vector<std::string> conflicts;
  for (const char* variant : kRuntimeVariants)
    if (variant != package && installed.count(variant)) conflicts.emplace_back(variant);
  // A target that is already present is force-reinstalled in step 1 instead of getting a plain
  // install.
  const bool reinstall = installed.count(package) > 0;

  // Installed alone and the runtime new processes load: nothing to do. (One
  // that is installed but not in use, because `active` was cleared when
  // another runtime was removed, is reinstalled below, which puts it in use.)
  if (conflicts.empty() && reinstall && runtime_store::active_name() == package) {
    print_line("\n\u2705 " + package + " " + installed.at(package) + " already installed, no conflicts.");
    verify_provider(target);
    return;
  }

  print_line("\n\U0001F527 Setting up " + target + " backend...");
  print_line("   (atomic: install new \u2192 verify \u2192 remove old; rollback on failure)");

  print_line("\n  Step 1: " + std::string(reinstall ? "Reinstalling" : "Installing") + " " + package + "...");
  const bool installed_ok = reinstall ? run_installer({"install", "--force-reinstall", package})
                                      : run_installer({"install", package});
  // A failed install happens before any removal, so the earlier runtimes are still in place.
  if (!installed_ok) {
    print_line("\n\u2717 Failed to install " + package + ".");
    print_line("   Environment UNCHANGED \u2014 your previous setup still works.");
    print_line("   Manual retry: za-anpr-pkg install " + package);
    return;
  }

  // On a failed check the rollback has already run, and the conflicting variants stay installed.
  if (!load_check_passes(package)) return;

  if (!conflicts.empty()) {
    print_line("\n  Step 3: Removing conflicting packages...");
    for (const std::string& name : conflicts) {
      print_line("  Uninstalling " + name + "...");
      // A failed removal is reported and the loop goes on; verification still runs afterwards.
      if (!run_installer({"uninstall", name, "-y"})) {
        print_line("  \u26A0\uFE0F  Could not uninstall " + name + " \u2014 but " + package + " is installed and works.");
        print_line("     You may see provider conflicts. Run manually: za-anpr-pkg uninstall " + name + " -y");
      }
    }
  }
  verify_provider(target);
}

const Command& gpu_setup_command() {
  static constexpr Command row{.name = "gpu-setup",
                               .help = "Install/switch GPU backend (cuda, directml, cpu)",
                               .add_arguments = add_gpu_setup_arguments,
                               .run = cmd_gpu_setup};
  return row;
}

}  // namespace zantrel::cli
