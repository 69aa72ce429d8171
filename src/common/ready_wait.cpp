/*
 * Runs the single start-up wait loop, using the caller's clock and sleep when given and clock.h's
 * otherwise.
 */
#include "common/ready_wait.h"

#include "common/clock.h"

namespace zantrel {

ReadyWaitEnd wait_until_ready(const ReadyWait& wait) {
  const auto now = [&] { return wait.now ? wait.now() : steady_seconds(); };
  const auto sleep = [&](double seconds) { wait.sleep ? wait.sleep(seconds) : sleep_seconds(seconds); };
  const auto stop = [&] { return wait.stop && wait.stop(); };
  // A pause_steps of zero or less counts as one step, so the pause is never divided by zero.
  const int steps = wait.pause_steps > 0 ? wait.pause_steps : 1;
  while (now() < wait.deadline) {
    if (wait.exited && wait.exited()) return ReadyWaitEnd::exited;
    if (wait.probe()) return ReadyWaitEnd::ready;
    if (stop()) return ReadyWaitEnd::stopped;
    if (wait.waiting) wait.waiting();
    // Splitting the pause lets a stop be seen within one step: pause 1 with 4 steps checks stop
    // every 0.25 s.
    for (int step = 0; step < steps; ++step) {
      sleep(wait.pause / steps);
      if (stop()) return ReadyWaitEnd::stopped;
    }
  }
  return ReadyWaitEnd::timed_out;
}

}  // namespace zantrel
