#pragma once
// Running console commands in tests: in this process through the entry's
// run() (standard output captured), or as the real za-anpr program with a
// given standard input.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/main_entry.h"
#include "common/process.h"
#include "fixtures/temp_home.h"

namespace zantrel::cli::test {

struct Ran {
  int status = -1;
  std::string out;  // everything written to standard output
  std::string err;  // the parser's usage errors
};

// The command line through run(), in this process.
inline Ran console(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  testing::internal::CaptureStdout();
  Ran r;
  r.status = run(args, out, err);
  r.out = testing::internal::GetCapturedStdout() + out.str();
  r.err = err.str();
  return r;
}

// The real program with `input` as its standard input (a file in `scratch`).
inline Ran program(const std::vector<std::string>& args, const std::string& input,
                   const testkit::TempDir& scratch) {
  const auto in = scratch / "stdin";
  testkit::write_file(in, input);
  std::vector<std::string> argv{ZANTREL_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const process::RunResult result =
      process::run(argv, {.in = process::Stream::read_from(in), .timeout = std::chrono::seconds(60)});
  EXPECT_FALSE(result.timed_out);
  return {result.status.returncode, result.out, result.err};
}

}  // namespace zantrel::cli::test
