/*
 * Gives each test-program run a fresh, empty findings file through ZANTREL_SANITIZER_FINDINGS.
 * TearDown fails the run when the file has content and then removes it. The environment is
 * registered at static initialisation.
 */
#include "findings_environment.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zantrel::testkit {

void SanitizerFindings::SetUp() {
  // An inherited value leaves path_ empty, so TearDown leaves the parent's file alone.
  if (const char* given = ::getenv("ZANTREL_SANITIZER_FINDINGS"); given && *given) return;
  std::string name = (std::filesystem::temp_directory_path() / "zantrel-sanitizer-findings-XXXXXX").string();
  // mkstemp fills in the XXXXXX of name in place, so name then holds the created path.
  const int fd = ::mkstemp(name.data());
  ASSERT_GE(fd, 0) << "no file for the sanitizers' findings in " << name;
  ::close(fd);
  path_ = name;
  ::setenv("ZANTREL_SANITIZER_FINDINGS", path_.c_str(), 1);
}

void SanitizerFindings::TearDown() {
  if (path_.empty()) return;
  ::unsetenv("ZANTREL_SANITIZER_FINDINGS");
  std::ostringstream findings;
  findings << std::ifstream(path_).rdbuf();
  std::error_code ignored;
  // With an error_code, a missing file does not throw.
  std::filesystem::remove(path_, ignored);
  path_.clear();
  EXPECT_EQ(findings.str(), "") << "the sanitizers found faults in processes started by this test program; "
                                   "their reports are on those processes' standard error";
}

namespace {
// Google Test takes ownership of the environment and runs it around all tests.
[[maybe_unused]] ::testing::Environment* const kFindings = ::testing::AddGlobalTestEnvironment(new SanitizerFindings);
}  // namespace

}  // namespace zantrel::testkit
