#pragma once
// What server control asks of the operating system beyond plain calls: the
// system's name, the socket- and process-listing programs it runs, and the
// clock it waits by. One process-wide Platform holds them; tests put their
// own in place with ScopedPlatform (fake programs on a temporary PATH, a
// restricted listing, a clock that does not really wait), so the Windows and
// macOS branches run on this machine too.
//
// Thread safety: platform() may be read from any thread; ScopedPlatform
// replaces it and must only be used while no other thread runs server
// control.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"

namespace zantrel::service {

struct Platform {
  // "Windows", "Darwin" or another name ("Linux"): selects the listing,
  // liveness and termination programs.
  std::string system;
  // Runs a listing or termination program (ss, netstat, lsof, tasklist,
  // taskkill, ps) with its output captured. Throws OsError when the program
  // cannot be started (a missing program included).
  std::function<process::RunResult(const std::vector<std::string>& argv)> run_program;
  // Seconds on a monotonic clock, and a pause of the given seconds: every
  // wait of server control (start-up, health, termination) goes through
  // these two.
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
};

// The real platform: the system's own name, the programs run through
// process::run (looked up in PATH, at most 30 s each), the steady clock.
Platform real_platform();

// The platform in force (the real one unless a ScopedPlatform replaced it).
const Platform& platform();

// Puts `replacement` in force until destruction; the earlier one comes back.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform replacement);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  Platform saved_;
};

inline bool on_windows() { return platform().system == "Windows"; }
inline bool on_macos() { return platform().system == "Darwin"; }

// Runs a program through the platform; none when it cannot be started.
std::optional<process::RunResult> try_run(const std::vector<std::string>& argv);

}  // namespace zantrel::service
