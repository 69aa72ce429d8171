// The package-installer runner: the line it shows, what it reports of a
// failed run, and where it finds the installer.
#include "cli/package_installer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/errors.h"
#include "common/json.h"
#include "common/release.h"
#include "console_run.h"
#include "fixtures/errors.h"
#include "fixtures/fake_installer.h"
#include "fixtures/temp_home.h"

namespace zantrel::cli {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
namespace fake = testkit::fake_installer;

struct Outcome {
  bool ok;
  std::string printed;
};

// Runs the installer while gtest captures standard output, and returns the result together with
// everything printed, including the command line shown.
Outcome run_captured(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  const bool ok = run_installer(args);
  return {ok, testing::internal::GetCapturedStdout()};
}

TEST(PackageInstaller, ReportsTheRunAndWhatAFailureSaid) {
  testkit::TempDir dir;
  const std::string program = testkit::fake_installer_path().string();
  // ZANTREL_INSTALLER points the runner at the fake installer; kRecord names a file to which the
  // fake appends one line per call.
  ScopedEnv installer("ZANTREL_INSTALLER", program);
  ScopedEnv record(fake::kRecord, (dir / "calls").string());
  // Before each run the runner prints this arrow line with the installer path and the arguments,
  // whatever the outcome.
  const std::string shown = "  \u2192 " + program + " install --force-reinstall onnxruntime-gpu\n";
  const std::string long_text(20000, 'x');

  // Per case the fake gets its exit status, stdout and stderr, and nullopt leaves a variable
  // unset. On failure the runner prints stderr if it holds non-blank text, otherwise stdout,
  // trimmed of surrounding whitespace and never shortened; on success it prints none of the
  // output.
  struct Case {
    std::string name;
    std::optional<std::string> exit, out, err;
    bool ok;
    std::string failure;  // the line after the command line, if any
  } cases[] = {
      {"success, output not shown", "0", "Installed\n", "note\n", true, ""},
      {"stderr wins, trimmed", "1", "some progress\n", "\n  ERROR: no feed  \n\n", false, "  \u2717 Failed: ERROR: no feed\n"},
      {"only stdout", "3", "\t collected output \n", std::nullopt, false, "  \u2717 Failed: collected output\n"},
      {"blank stderr counts as empty", "1", "out text", " \n\t", false, "  \u2717 Failed: out text\n"},
      {"neither", "2", std::nullopt, std::nullopt, false, "  \u2717 Failed: \n"},
      {"long text uncut", "1", std::nullopt, long_text, false, "  \u2717 Failed: " + long_text + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv status(fake::kExit, c.exit), out(fake::kStdout, c.out), err(fake::kStderr, c.err);
    const Outcome o = run_captured({"install", "--force-reinstall", "onnxruntime-gpu"});
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.printed, shown + c.failure);
  }
  // Arguments reach the installer as given, one run per call.
  const std::string calls = testkit::read_file(dir / "calls");
  // The first record is the JSON list of the arguments, so they reached the installer unchanged;
  // six newlines mean one call per case.
  EXPECT_EQ(calls.substr(0, calls.find('\n')), R"(["install", "--force-reinstall", "onnxruntime-gpu"])");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 6);
}

TEST(PackageInstaller, DefaultsToTheInstallerBesideTheRunningProgram) {
  testkit::TempHome home;
  // With no setting, the installer is za-anpr-pkg in the folder of the running test program, found
  // through /proc/self/exe.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "za-anpr-pkg";
  {
    ScopedEnv unset("ZANTREL_INSTALLER", std::nullopt);
    EXPECT_EQ(release::installer_program(), beside);
  }
  // An empty value is treated as unset and gives the same default.
  ScopedEnv empty_means_unset("ZANTREL_INSTALLER", "");
  EXPECT_EQ(release::installer_program(), beside);

  Outcome o = run_captured({"--version"});
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.printed, "  \u2192 " + beside.string() + " --version\n");

  // A usage error of the real installer (status 2) shows its message.
  o = run_captured({"install"});
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.printed.find("\n  \u2717 Failed: usage: za-anpr-pkg install"), std::string::npos) << o.printed;
  EXPECT_TRUE(o.printed.ends_with("za-anpr-pkg: error: install takes one NAME\n")) << o.printed;
}

TEST(PackageInstaller, AProgramThatCannotStartIsAnError) {
  testkit::TempDir dir;
  ScopedEnv installer("ZANTREL_INSTALLER", (dir / "no-such-installer").string());
  testing::internal::CaptureStdout();
  // failure_of catches what run_installer throws: a program that cannot start raises
  // FileNotFoundError instead of returning false, and the arrow line is already printed.
  const testkit::Failure f = testkit::failure_of([] { run_installer({"list"}); });
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.kind, "FileNotFoundError");
  EXPECT_NE(f.message.find("No such file or directory"), std::string::npos) << f.message;
  EXPECT_EQ(printed, "  \u2192 " + (dir / "no-such-installer").string() + " list\n");
}

}  // namespace
}  // namespace zantrel::cli
