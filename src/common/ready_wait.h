#pragma once
// Waiting for a program that was just started to become ready: probe it,
// pause, probe again, until a probe says ready, the program ends, the caller
// gives up or the deadline passes. The caller brings the probe (the
// program's own health question), the clock and the pause, so the one loop
// serves every start-up wait: server control's background start and health
// wait, and the on-device vehicle-attribute server.
//
// Blocks the calling thread; keeps no state between calls.
#include <functional>

namespace zantrel {

enum class ReadyWaitEnd {
  ready,      // a probe said ready
  exited,     // `exited` said the program has ended
  stopped,    // `stop` said to give up
  timed_out,  // the deadline passed
};

struct ReadyWait {
  // On the `now` clock. Tested only before each probe, so the wait can run
  // past it by one probe and one pause; a deadline not after the first
  // reading of `now` (NaN included) probes nothing.
  double deadline = 0;
  // One health question: true when ready. Its exceptions end the wait and
  // reach the caller.
  std::function<bool()> probe{};
  // Asked before each probe: true when the program has ended. None: no
  // program is watched.
  std::function<bool()> exited{};
  // Asked after each probe that was not ready and after each step of the
  // pause: true gives up. None: never.
  std::function<bool()> stop{};
  // Called after each probe that was not ready, before the pause (progress
  // output). None: nothing.
  std::function<void()> waiting{};
  // The pause between probes, in seconds, taken in `pause_steps` equal steps.
  double pause = 1;
  int pause_steps = 1;
  // Seconds on a monotonic clock, and a sleep of the given seconds. None:
  // steady_seconds and sleep_seconds (clock.h).
  std::function<double()> now{};
  std::function<void(double)> sleep{};
};

ReadyWaitEnd wait_until_ready(const ReadyWait& wait);

}  // namespace zantrel
