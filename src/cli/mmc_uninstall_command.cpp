/*
 * Removes the llama-server folder and, on request, the model folder. The flags choose the targets,
 * and only the targets that exist are listed with their sizes and a total. A confirmation prompt
 * guards the removal unless -y is given. The mmc_local removal calls do the work and report the
 * bytes freed. While the prompt waits it takes over SIGINT, so Ctrl-C refuses instead of ending
 * the program, and afterwards the previous handler and signal mask are restored.
 */
#include "cli/mmc_uninstall_command.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/text_format.h"
#include "common/unicode.h"
#include "vehicle_attributes/local/model_files.h"
#include "vehicle_attributes/local/server_bin.h"

namespace fs = std::filesystem;

namespace zantrel::cli {

namespace {

constexpr const char* kProgramLabel = "llama-server binary";
constexpr const char* kModelLabel = "on-device VLM model";

// A target pairs the label shown to the user with the folder whose existence and size are checked.
struct Target {
  const char* label;
  fs::path path;
};

// Only the handler sets this flag. volatile sig_atomic_t lets the wait loop see the write made
// inside the handler.
volatile std::sig_atomic_t prompt_interrupted = 0;

void on_prompt_interrupt(int) { prompt_interrupted = 1; }

// Writes `prompt` (no line break) and reads one line from standard input
// without its line break (a last line without one counts as well). The end
// of input gives what was read, an empty text when nothing was. Ctrl-C from
// the moment the prompt is written until the answer is read gives an empty
// text: for that time SIGINT only ends the wait instead of the console.
// SIGINT stays blocked outside the wait itself, so one that arrives while the
// prompt is written or between two reads is taken at the next wait, not lost.
std::string ask(std::string_view prompt) {
  // SIGINT is blocked before the handler is swapped in and the prompt is printed. An interrupt in
  // that window stays pending until ppoll unblocks it atomically, instead of reaching the console
  // handler.
  sigset_t sigint, outside;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  ::sigprocmask(SIG_BLOCK, &sigint, &outside);
  struct sigaction interrupt {}, previous {};
  interrupt.sa_handler = on_prompt_interrupt;
  sigemptyset(&interrupt.sa_mask);
  interrupt.sa_flags = 0;  // no SA_RESTART: the wait ends
  ::sigaction(SIGINT, &interrupt, &previous);
  // Cleared on each call so that an interrupt from an earlier prompt does not refuse this one.
  prompt_interrupted = 0;
  print_raw(prompt);

  // The wait mask is the caller's mask minus SIGINT, so any other signals the caller had blocked
  // stay blocked during the wait.
  sigset_t waiting = outside;
  sigdelset(&waiting, SIGINT);
  std::string line;
  for (;;) {
    pollfd in{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    if (::ppoll(&in, 1, nullptr, &waiting) < 0) {
      // An EINTR from some other signal resumes the wait. A SIGINT, or any other poll error, ends
      // the read with whatever has been collected.
      if (errno == EINTR && !prompt_interrupted) continue;
      break;
    }
    char c;
    // One byte at a time means nothing past the newline is taken from standard input.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // Interrupted or would-block reads go back to ppoll rather than ending the line.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read of 0 is the end of input, and the partial line read so far is returned.
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }

  ::sigaction(SIGINT, &previous, nullptr);
  ::sigprocmask(SIG_SETMASK, &outside, nullptr);
  // After an interrupt the partial line is dropped, and the empty answer makes the caller abort.
  return prompt_interrupted ? std::string() : line;
}

void add_mmc_uninstall_arguments(Parser& p) {
  p.add_argument({.flags = {"--all"},
                  .dest = "all",
                  .kind = Kind::Flag,
                  .help = "Also remove the downloaded VLM model (~/.zantrel/models/vlm)"});
  p.add_argument({.flags = {"--models-only"},
                  .dest = "models_only",
                  .kind = Kind::Flag,
                  .help = "Remove only the VLM model, keep the llama-server binary"});
  p.add_argument({.flags = {"-y", "--yes"}, .dest = "yes", .kind = Kind::Flag, .help = "Do not prompt for confirmation"});
}

}  // namespace

// For example 5242880 bytes is 5120 KB, which is not below 1024, so it is divided once more and
// gives "5.0 MB".
std::string _fmt_size(std::uintmax_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  for (const char* unit : {"KB", "MB"}) {
    if (value < 1024) return format_fixed(value, 1) + " " + unit;
    value /= 1024;
  }
  return format_fixed(value, 1) + " GB";
}

void cmd_mmc_uninstall(const Namespace& args) {
  print_line("\nZantrel ANPR \u2014 Local MMC Uninstall");
  print_line(std::string(50, '='));

  // --models-only overrides the default program removal. No flags removes only the program, --all
  // removes both, and --models-only removes only the model, even with --all.
  const bool models_only = args.flag("models_only");
  const bool remove_program = !models_only;
  const bool remove_model = args.flag("all") || models_only;
  std::vector<Target> selected;
  if (remove_program) selected.push_back({kProgramLabel, mmc_local::bin_dir()});
  if (remove_model) selected.push_back({kModelLabel, mmc_local::model_dir()});

  std::vector<Target> present;
  for (const Target& t : selected) {
    std::error_code ec;
    // With the error code, a path that cannot be checked counts as absent and is left out of the
    // listing.
    if (fs::exists(t.path, ec)) present.push_back(t);
  }

  if (present.empty()) {
    print_line("\nNothing to remove \u2014 targets do not exist:");
    for (const Target& t : selected) print_line(std::string("   \u2022 ") + t.label + ": " + t.path.string());
    // The flag hint appears only when the model was not among the targets.
    if (!remove_model)
      print_line("\n(Use --all to also remove the downloaded model, or --models-only to remove just the model.)");
    return;
  }

  print_line("\nWill remove:");
  std::uintmax_t total = 0;
  for (const Target& t : present) {
    // Sizes are measured before the prompt. The freed amounts printed later come from the removal
    // results and can differ.
    const std::uintmax_t size = mmc_local::_dir_size(t.path);
    total += size;
    print_line(std::string("   \u2022 ") + t.label + ": " + t.path.string() + "  (" + _fmt_size(size) + ")");
  }
  print_line("   Total to free: " + _fmt_size(total));

  if (!args.flag("yes")) {
    // The answer is stripped and lowered, so " YES " is accepted while "ye" is refused.
    const std::string answer = unicode_lower(unicode_strip(ask("\nProceed? [y/N] ")));
    if (answer != "y" && answer != "yes") {
      print_line("Aborted. Nothing was removed.");
      return;
    }
  }

  print_line("");
  // The program folder is removed before the model folder.
  if (remove_program) {
    const mmc_local::RemovalResult r = mmc_local::remove_server_bin();
    // A target that existed at listing time but from which nothing was removed is reported as
    // "nothing to remove".
    if (!r.removed.empty())
      print_line("   \u2713 Removed llama-server binary (" + _fmt_size(r.freed_bytes) + " freed)");
    else
      print_line("   \u2022 llama-server binary: nothing to remove");
  }
  if (remove_model) {
    const mmc_local::RemovalResult r = mmc_local::remove_models();
    if (!r.removed.empty())
      print_line("   \u2713 Removed VLM model (" + _fmt_size(r.freed_bytes) + " freed)");
    else
      print_line("   \u2022 VLM model: nothing to remove");
  }

  print_line("\n\u2705 Done.");
  if (!remove_model) print_line("   (Model kept in ~/.zantrel/models/vlm \u2014 use --all to remove it too.)");
  print_line("   Python deps (e.g. huggingface_hub) were left intact.");
  print_line("   Reinstall anytime with: za-anpr mmc-setup");
}

const Command& mmc_uninstall_command() {
  static constexpr Command row{.name = "mmc-uninstall",
                               .help = "Cleanly remove the on-device MMC llama-server and/or model",
                               .reserved_name = false,
                               .add_arguments = add_mmc_uninstall_arguments,
                               .run = cmd_mmc_uninstall};
  return row;
}

}  // namespace zantrel::cli
