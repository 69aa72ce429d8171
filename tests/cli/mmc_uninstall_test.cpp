// `za-anpr mmc-uninstall`: what it selects, lists, asks and removes in a
// temporary HOME; the prompt through the real program's standard input.
#include "cli/mmc_uninstall_command.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "console_run.h"
#include "fixtures/temp_home.h"
#include "vehicle_attributes/local/model_files.h"
#include "vehicle_attributes/local/server_bin.h"

namespace zantrel::cli {
namespace {

namespace fs = std::filesystem;
using cli::test::console;
using cli::test::program;

// _fmt_size steps up by 1024 per unit as far as GB and prints one decimal; the unit is chosen on
// the exact quotient before rounding, so 1048575 bytes is 1023.999 KB, shown as "1024.0 KB" rather
// than "1.0 MB", and 2 TiB stays 2048.0 GB.
TEST(FmtSize, UnitsAndTheExactQuotient) {
  const std::pair<std::uintmax_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // below 1024 KB before rounding
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {2199023255552, "2048.0 GB"},  // 2 TiB: no unit beyond GB
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(_fmt_size(bytes), text) << bytes;
}

// Printed by every run before any listing or message.
const std::string kHeader = "\nZantrel ANPR \u2014 Local MMC Uninstall\n" + std::string(50, '=') + "\n";
// Printed without a trailing newline, so the expected outputs continue straight after it.
const std::string kPrompt = "\nProceed? [y/N] ";
const std::string kAborted = "Aborted. Nothing was removed.\n";
const std::string kClosing =
    "   Python deps (e.g. huggingface_hub) were left intact.\n   Reinstall anytime with: za-anpr mmc-setup\n";
// Printed after Done only when the model folder was not selected for removal.
const std::string kModelKept = "   (Model kept in ~/.zantrel/models/vlm \u2014 use --all to remove it too.)\n";

// A fresh temporary home per test places bin_dir and model_dir under it; scratch is a separate
// folder, used as the real program's working directory and as a link target outside the home.
struct Uninstall : ::testing::Test {
  testkit::TempHome home;
  testkit::TempDir scratch;

  fs::path bin() const { return mmc_local::bin_dir(); }
  fs::path models() const { return mmc_local::model_dir(); }
  // 1536 bytes of builds, 2048 bytes of model.
  void place_bin() const {
    // 1024 bytes of server plus 512 of marker give 1536 bytes, listed as 1.5 KB, so the marker
    // lies inside bin_dir; the models give 2000 + 48 = 2048 bytes, listed as 2.0 KB.
    testkit::write_file(bin() / "llama-b1-cpu" / "bin" / "llama-server", std::string(1024, 'x'));
    testkit::write_file(mmc_local::bin_marker(), std::string(512, 'p'));
  }
  void place_models() const {
    testkit::write_file(models() / mmc_local::kLlmFile, std::string(2000, 'm'));
    testkit::write_file(models() / mmc_local::kMmprojFile, std::string(48, 'j'));
  }
  std::string bin_line() const { return "   \u2022 llama-server binary: " + bin().string(); }
  std::string model_line() const { return "   \u2022 on-device VLM model: " + models().string(); }
};

TEST_F(Uninstall, SelectionListingAndRemoval) {
  // Each case gives the options, which targets exist beforehand, the text expected after the
  // header and which folders remain; every run passes --yes, so no prompt appears.
  struct Case {
    std::vector<std::string> options;
    bool bin_present, models_present;
    std::string out;  // after the header
    bool bin_left, models_left;
  };
  const std::string removed_bin = "   \u2713 Removed llama-server binary (1.5 KB freed)\n";
  const std::string removed_models = "   \u2713 Removed VLM model (2.0 KB freed)\n";
  // Without options only the binary goes; --all adds the model (1.5 + 2.0 = 3.5 KB in all);
  // --models-only removes just the model, even together with --all; a missing binary under --all
  // is reported as nothing to remove during removal, and with no existing target the run stops
  // after naming the targets.
  const std::vector<Case> cases = {
      {{}, true, true,
       "\nWill remove:\n" + bin_line() + "  (1.5 KB)\n   Total to free: 1.5 KB\n\n" + removed_bin + "\n\u2705 Done.\n" +
           kModelKept + kClosing,
       false, true},
      {{"--all"}, true, true,
       "\nWill remove:\n" + bin_line() + "  (1.5 KB)\n" + model_line() + "  (2.0 KB)\n   Total to free: 3.5 KB\n\n" +
           removed_bin + removed_models + "\n\u2705 Done.\n" + kClosing,
       false, false},
      {{"--models-only"}, true, true,
       "\nWill remove:\n" + model_line() + "  (2.0 KB)\n   Total to free: 2.0 KB\n\n" + removed_models +
           "\n\u2705 Done.\n" + kClosing,
       true, false},
      {{"--all", "--models-only"}, true, true,
       "\nWill remove:\n" + model_line() + "  (2.0 KB)\n   Total to free: 2.0 KB\n\n" + removed_models +
           "\n\u2705 Done.\n" + kClosing,
       true, false},
      {{"--all"}, false, true,
       "\nWill remove:\n" + model_line() + "  (2.0 KB)\n   Total to free: 2.0 KB\n\n" +
           "   \u2022 llama-server binary: nothing to remove\n" + removed_models + "\n\u2705 Done.\n" + kClosing,
       false, false},
      {{}, false, true,
       "\nNothing to remove \u2014 targets do not exist:\n" + bin_line() +
           "\n\n(Use --all to also remove the downloaded model, or --models-only to remove just the model.)\n",
       false, true},
      {{"--all"}, false, false,
       "\nNothing to remove \u2014 targets do not exist:\n" + bin_line() + "\n" + model_line() + "\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options) + (c.bin_present ? " bin" : "") + (c.models_present ? " models" : ""));
    // Removing the whole .zantrel folder resets both targets, so each case starts only from what
    // it places.
    fs::remove_all(home.zantrel_dir());
    if (c.bin_present) place_bin();
    if (c.models_present) place_models();
    std::vector<std::string> args{"mmc-uninstall", "--yes"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const test::Ran r = console(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeader + c.out);
    EXPECT_EQ(fs::exists(bin()), c.bin_left);
    EXPECT_EQ(fs::exists(models()), c.models_left);
  }
}

TEST_F(Uninstall, EmptyFolderAndABrokenLink) {
  // An empty bin_dir still exists and so is a target: it is listed at 0 B and removed.
  fs::create_directories(bin());
  const test::Ran r = console({"mmc-uninstall", "-y"});
  EXPECT_EQ(r.out, kHeader + "\nWill remove:\n" + bin_line() + "  (0 B)\n   Total to free: 0 B\n\n" +
                       "   \u2713 Removed llama-server binary (0 B freed)\n\n\u2705 Done.\n" + kModelKept + kClosing);

  // A link whose target is gone is not a target; the removal still reports
  // on it (nothing to remove) when it comes to it.
  fs::create_directories(bin().parent_path());
  // bin_dir becomes a dangling link into scratch; the listing treats it as absent, so the run
  // stops at Nothing to remove.
  fs::create_symlink(scratch / "gone", bin());
  const test::Ran link = console({"mmc-uninstall", "-y"});
  EXPECT_TRUE(link.out.starts_with(kHeader + "\nNothing to remove")) << link.out;
}

// Answers at the prompt, through the real program.
TEST_F(Uninstall, OnlyYesRemoves) {
  // In interactive runs the listing ends with the prompt, and the answer is read from the
  // program's standard input.
  const std::string listing =
      kHeader + "\nWill remove:\n" + bin_line() + "  (1.5 KB)\n   Total to free: 1.5 KB\n" + kPrompt;
  const std::string accepted = "\n   \u2713 Removed llama-server binary (1.5 KB freed)\n\n\u2705 Done.\n" + kModelKept + kClosing;
  // Accepted: y or yes in any case, with surrounding blanks and a CR or LF stripped, even without
  // a final newline. Everything else refuses, including empty input and a yes on the second line,
  // because only the first line is read.
  const std::pair<std::string, bool> answers[] = {
      {"y\n", true},   {" YES \n", true}, {"Y", true},  {"yes\r\n", true},   {"\tyes\n", true},
      {"n\n", false},  {"ye\n", false},   {"\n", false}, {"yes please\n", false}, {"", false},
      {"nope\ny\n", false},
  };
  for (const auto& [input, accepts] : answers) {
    SCOPED_TRACE("answer " + ::testing::PrintToString(input));
    // Placed again on every pass, because an accepted answer removes it.
    place_bin();
    const test::Ran r = program({"mmc-uninstall"}, input, scratch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, listing + (accepts ? accepted : kAborted));
    EXPECT_NE(fs::exists(bin()), accepts);
  }

  // --yes asks nothing and does not look at the input.
  place_bin();
  // The n on standard input is ignored: --yes goes straight from the listing to the removal, and
  // no prompt appears in the output.
  const test::Ran yes = program({"mmc-uninstall", "--yes"}, "n\n", scratch);
  EXPECT_EQ(yes.out, kHeader + "\nWill remove:\n" + bin_line() + "  (1.5 KB)\n   Total to free: 1.5 KB\n" + accepted);
  EXPECT_FALSE(fs::exists(bin()));
}

TEST_F(Uninstall, ClosedInputAndCtrlCAtThePromptRefuse) {
  place_bin();
  const std::string listing =
      kHeader + "\nWill remove:\n" + bin_line() + "  (1.5 KB)\n   Total to free: 1.5 KB\n" + kPrompt;

  // Standard input closed altogether.
  const process::RunResult closed = process::run(
      {"/bin/sh", "-c", "exec \"$0\" mmc-uninstall 0<&-", ZANTREL_CLI_PATH}, {.timeout = std::chrono::seconds(60)});
  EXPECT_FALSE(closed.timed_out);
  EXPECT_EQ(closed.status.returncode, 0);
  EXPECT_EQ(closed.out, listing + kAborted);
  EXPECT_TRUE(fs::exists(bin()));

  // Ctrl-C while the prompt waits: refused, status 0, not "Operation cancelled".
  process::Child child = process::spawn({ZANTREL_CLI_PATH, "mmc-uninstall"},
                                        {.in = process::Stream::pipe(), .out = process::Stream::pipe()});
  std::string out;
  // Waits at most 100 ms for output and appends what one read returns; it returns false on
  // timeout, end of file or a read error, which also ends the drain loop below.
  const auto read_some = [&] {
    pollfd p{.fd = child.stdout_fd(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n > 0) out.append(buf, n);
    return n > 0;
  };
  // Reads until the prompt has appeared, for at most 30 seconds, so SIGINT arrives while the
  // program waits for an answer and not earlier.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!out.ends_with(kPrompt) && std::chrono::steady_clock::now() < deadline) read_some();
  ASSERT_TRUE(out.ends_with(kPrompt)) << out;
  ASSERT_TRUE(child.signal(SIGINT));
  const auto status = child.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  // After the program has exited, drains what is left in the pipe, so the whole output, including
  // the Aborted line, can be compared.
  while (read_some()) {
  }
  // An interrupt at the prompt counts as a refusal: status 0 and the usual abort line, with the
  // binary left in place.
  EXPECT_EQ(status->returncode, 0);
  EXPECT_EQ(out, listing + kAborted);
  EXPECT_TRUE(fs::exists(bin()));
}

}  // namespace
}  // namespace zantrel::cli
