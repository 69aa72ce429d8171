#include "service/platform.h"

#include <chrono>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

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
  p.now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  p.sleep = [](double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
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
