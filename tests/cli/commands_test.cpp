// The command table drives the entry: help order and listing, the implied
// read, and the guarded dispatch with its exit statuses.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/main_entry.h"
#include "common/errors.h"
#include "fixtures/temp_home.h"

using namespace zantrel::cli;
namespace fs = std::filesystem;

namespace {

// The table's run lambdas capture nothing, so they record into this namespace-scope list; SetUp
// clears it before each test.
std::vector<std::string> ran;

// The inputs row takes one optional positional, which is read back as "target" with "-" when
// absent.
void add_target(Parser& p) { p.add_argument({.dest = "target", .nargs = Nargs::Optional, .help = "Target"}); }

// One row for each ending: alpha returns normally; inputs is unlisted and not reserved; fails
// throws ValueError; silent throws a runtime_error with an empty message; ends throws CommandExit
// with status 3.
const Command kTable[] = {
    {.name = "alpha", .help = "First family", .run = [](const Namespace& a) { ran.push_back("alpha"); }},
    {.name = "inputs",
     .listed = false,
     .reserved_name = false,
     .add_arguments = add_target,
     .run = [](const Namespace& a) { ran.push_back("inputs " + a.str("target", "-")); }},
    {.name = "fails", .help = "Fails", .run = [](const Namespace&) { throw zantrel::ValueError("no such thing"); }},
    {.name = "silent", .help = "Fails quietly", .run = [](const Namespace&) { throw std::runtime_error(""); }},
    {.name = "ends", .help = "Ends with 3", .run = [](const Namespace&) { throw CommandExit{3}; }},
};

// out and err receive what run writes to its streams (parser help and usage errors); printed is
// the captured standard output, where commands write.
struct Outcome {
  int status;
  std::string out, err, printed;
};

Outcome run_table(std::vector<std::string> args) {
  std::ostringstream out, err;
  testing::internal::CaptureStdout();
  const int status = run(args, out, err, kTable);
  return {status, out.str(), err.str(), testing::internal::GetCapturedStdout()};
}

// Each test runs in a fresh temporary working directory, so files made for the implied-read checks
// are found by relative name; TearDown restores the old directory.
class CommandTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ran.clear();
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_); }
  zantrel::testkit::TempDir dir_;
  fs::path old_;
};

}  // namespace

TEST_F(CommandTable, HelpListsTheRowsInTableOrder) {
  const std::string help = build_parser(kTable).format_help();
  EXPECT_NE(help.find("{alpha,inputs,fails,silent,ends} ...\n"), std::string::npos) << help;
  const auto alpha = help.find("\n    alpha               First family\n");
  const auto ends = help.find("\n    ends                Ends with 3\n");
  ASSERT_NE(alpha, std::string::npos) << help;
  ASSERT_NE(ends, std::string::npos) << help;
  EXPECT_LT(alpha, ends);
  // inputs still appears among the choices on the usage line, but an unlisted row gets no help
  // line of its own.
  EXPECT_EQ(help.find("\n    inputs"), std::string::npos) << "an unlisted row has no help line";

  // The real table keeps today's order.
  EXPECT_NE(build_parser().format_usage().find(
                "{gpu-info,gpu-setup,model-info,version,mmc-setup,mmc-backend,mmc-uninstall,read,server} ..."),
            std::string::npos);
}

TEST_F(CommandTable, DispatchRunsOneRowAndMapsItsEnding) {
  Outcome r = run_table({"alpha"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ran, std::vector<std::string>{"alpha"});
  EXPECT_EQ(r.printed, "");

  r = run_table({"inputs", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ran.back(), "inputs x");

  // An exception from a row prints "Error: " plus its message to standard output and gives status
  // 1, even when the message is empty; CommandExit gives its own status and prints nothing.
  struct Case {
    const char* command;
    int status;
    const char* printed;
  } cases[] = {{"fails", 1, "Error: no such thing\n"}, {"silent", 1, "Error: \n"}, {"ends", 3, ""}};
  for (const auto& c : cases) {
    r = run_table({c.command});
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.printed, c.printed) << c.command;
    EXPECT_EQ(r.out + r.err, "") << c.command;
  }

  // Usage errors and the bare program never reach a row.
  ran.clear();
  // An unknown command is a usage error with status 2, listing the choices in table order, and no
  // row runs.
  r = run_table({"beta"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid choice: 'beta' (choose from 'alpha', 'inputs', 'fails', 'silent', 'ends')"),
            std::string::npos) << r.err;
  // The bare program prints the usage line to out and ends with status 0.
  r = run_table({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: zantrel-anpr"), std::string::npos);
  EXPECT_TRUE(ran.empty());
}

// A file exists for each name used below: alpha stays a command because its row is reserved by
// default, while inputs, whose row sets reserved_name false, becomes an input to read.
TEST_F(CommandTable, ImpliedReadFollowsReservedNames) {
  for (const char* name : {"alpha", "inputs", "gpu-info", "server"}) zantrel::testkit::write_file(dir_ / name, "");
  EXPECT_EQ(apply_implied_read({"alpha"}, kTable)[0], "alpha");
  EXPECT_EQ(apply_implied_read({"inputs", "x"}, kTable), (std::vector<std::string>{"read", "inputs", "x"}));
  // A name no row of the table holds is an input like any other.
  EXPECT_EQ(apply_implied_read({"server"}, kTable)[0], "read");
  EXPECT_EQ(apply_implied_read({"gpu-info"}, kTable)[0], "read");
  // In the real table gpu-info and gpu-setup are reserved rows.
  EXPECT_EQ(apply_implied_read({"gpu-info"})[0], "gpu-info");
  EXPECT_EQ(apply_implied_read({"server"})[0], "server");
}
