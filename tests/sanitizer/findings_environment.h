#pragma once
// In a sanitizer build, part of every test program: a run of the program
// gets a file for the findings of the processes its tests start
// (ZANTREL_SANITIZER_FINDINGS, which every program of that build fills, see
// cmake/sanitizer_defaults.cpp), and fails when a line landed in it. A
// finding in the test program itself ends it at once; this catches those of
// children whose end no test looks at, such as a leak found as a server
// stops after its test is done with it.
#include <gtest/gtest.h>

#include <string>

namespace zantrel::testkit {

class SanitizerFindings : public ::testing::Environment {
 public:
  // Names a new empty file in ZANTREL_SANITIZER_FINDINGS, unless it is set
  // already (a test program started by a test reports to that test's file).
  void SetUp() override;
  // A failure naming every finding in the file; removes it.
  void TearDown() override;

 private:
  std::string path_;
};

}  // namespace zantrel::testkit
