#include "service/platform.h"

#include <utility>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include "common/clock.h"

namespace zantrel::service {
namespace {

std::string system_name() {
#ifdef _WIN32
  return "Windows";
#else
  struct utsname names {};
  if (::uname(&names) != 0) return "Linux";
  return names.sysname;
#endif
}

Platform& current() {
  static Platform in_force = real_platform();
  return in_force;
}

}  // namespace

Platform real_platform() {
  Platform p;
  p.system = system_name();
  // The listing programs end within milliseconds; one that hangs must not
  // hold the caller for ever, so it counts as failed after 30 s.
  p.run_program = [](const std::vector<std::string>& argv) {
    return process::run(argv, {.in = process::Stream::null(), .timeout = process::Seconds(30)});
  };
  p.now = steady_seconds;
  p.sleep = sleep_seconds;
  return p;
}

const Platform& platform() { return current(); }

ScopedPlatform::ScopedPlatform(Platform replacement) : saved_(std::exchange(current(), std::move(replacement))) {}

ScopedPlatform::~ScopedPlatform() { current() = std::move(saved_); }

std::optional<process::RunResult> try_run(const std::vector<std::string>& argv) {
  try {
    process::RunResult result = platform().run_program(argv);
    if (result.timed_out) return std::nullopt;
    return result;
  } catch (const OsError&) {
    return std::nullopt;
  }
}

}  // namespace zantrel::service
