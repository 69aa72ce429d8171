#pragma once
// Elapsed time for progress and timing reports, on the steady clock (never
// thrown off by changes to the wall clock). Formatting is the caller's.
#include <chrono>

namespace zantrel {

class Stopwatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts at construction.
  Stopwatch() : start_(Clock::now()) {}

  void restart() { start_ = Clock::now(); }

  // Seconds since construction or the last restart().
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  Clock::time_point start_;
};

}  // namespace zantrel
