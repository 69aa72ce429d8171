// What a sanitizer build does with a finding in a program: the summary on
// standard error and in the findings file, and the failure of the test whose
// child it was, also when the test never looks at how the child ended.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "findings_environment.h"
#include "fixtures/temp_home.h"

namespace zantrel::testkit {
namespace {

bool built_with(std::string_view sanitizer) { return std::string_view(ZANTREL_SANITIZERS).find(sanitizer) != std::string_view::npos; }

process::RunResult run_probe(const std::string& fault, const process::EnvChanges& env) {
  return process::run({ZANTREL_SANITIZER_PROBE, fault}, {.env = env, .in = process::Stream::null()});
}

TEST(SanitizerFindings, EachFindingIsOnStandardErrorAndOneLineOfTheFile) {
  struct Case {
    const char* fault;
    const char* sanitizer;
    const char* summary;
  };
  const std::vector<Case> cases = {
      {"leak", "address", "SUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s)."},
      {"heap-read", "address", "SUMMARY: AddressSanitizer: heap-buffer-overflow "},
      {"overflow", "undefined", "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior "},
  };
  for (const Case& c : cases) {
    if (!built_with(c.sanitizer)) continue;
    SCOPED_TRACE(c.fault);
    TempDir dir;
    const std::filesystem::path findings = dir / "findings";
    const process::RunResult r = run_probe(c.fault, {{"ZANTREL_SANITIZER_FINDINGS", findings.string()}});
    EXPECT_NE(r.status.exit_code(), 0);
    EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
    ASSERT_TRUE(std::filesystem::exists(findings));
    const std::string lines = read_file(findings);
    EXPECT_TRUE(std::regex_match(lines, std::regex(R"(sanitizer_probe\[[0-9]+\]: [^\n]*\n)"))) << lines;
    EXPECT_NE(lines.find(c.summary), std::string::npos) << lines;
  }
  // Without a finding, or without the variable, nothing is written.
  TempDir dir;
  const process::RunResult clean = run_probe("none", {{"ZANTREL_SANITIZER_FINDINGS", (dir / "findings").string()}});
  EXPECT_EQ(clean.status.exit_code(), 0);
  EXPECT_EQ(clean.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "findings"));
}

TEST(SanitizerFindings, ATestFailsOnAFindingOfAProcessItStartedAndLeftAlone) {
  // A run of its own (this program's file stays out of it); static, as the
  // failure check below takes no local variables.
  ScopedEnv outer("ZANTREL_SANITIZER_FINDINGS", std::nullopt);
  static SanitizerFindings run;
  run.SetUp();
  const char* file = std::getenv("ZANTREL_SANITIZER_FINDINGS");
  ASSERT_NE(file, nullptr);
  const std::filesystem::path findings = file;
  // Its end is not looked at, as by a test whose server stops after it.
  run_probe(built_with("address") ? "leak" : "overflow", {});
  EXPECT_NONFATAL_FAILURE(run.TearDown(), "sanitizer_probe[");
  EXPECT_FALSE(std::filesystem::exists(findings));
  EXPECT_EQ(std::getenv("ZANTREL_SANITIZER_FINDINGS"), nullptr);
}

}  // namespace
}  // namespace zantrel::testkit
