// The start-up wait: probes, pauses, the deadline and the ways out, on a
// clock that only moves when the wait sleeps.
#include "common/ready_wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/clock.h"

namespace zantrel {
namespace {

// Records what the wait does, in order, on a clock that sleeping advances.
struct Script {
  double clock = 100;
  std::string trace;
  int probes = 0;
  int ready_at = -1;    // the probe (1-based) that says ready; -1 never
  int exits_at = -1;    // the exited check (1-based) that says gone
  int stops_at = -1;    // the stop check (1-based) that gives up
  int exited_checks = 0, stop_checks = 0;

  ReadyWait wait(double timeout) {
    return {.deadline = clock + timeout,
            .probe = [this] { trace += "P"; return ++probes == ready_at; },
            .exited = [this] { return ++exited_checks == exits_at; },
            .stop = [this] { return ++stop_checks == stops_at; },
            .waiting = [this] { trace += "."; },
            .pause = 2,
            .pause_steps = 4,
            .now = [this] { return clock; },
            .sleep = [this](double s) { trace += "z"; clock += s; }};
  }
};

TEST(ReadyWait, ProbesUntilReadyWithThePauseInSteps) {
  Script s;
  s.ready_at = 3;
  EXPECT_EQ(wait_until_ready(s.wait(60)), ReadyWaitEnd::ready);
  EXPECT_EQ(s.trace, "P.zzzzP.zzzzP");
  EXPECT_DOUBLE_EQ(s.clock, 104);
  EXPECT_EQ(s.exited_checks, 3);
  EXPECT_EQ(s.stop_checks, 10);  // after each unready probe and each step
}

TEST(ReadyWait, TheDeadlineIsTestedOnlyBeforeEachProbe) {
  Script s;
  EXPECT_EQ(wait_until_ready(s.wait(3)), ReadyWaitEnd::timed_out);
  EXPECT_EQ(s.trace, "P.zzzzP.zzzz");  // the second round starts at 102 < 103 and runs to its end
  EXPECT_DOUBLE_EQ(s.clock, 104);

  for (double timeout : {0.0, -1.0, std::nan("")}) {
    Script none;
    EXPECT_EQ(wait_until_ready(none.wait(timeout)), ReadyWaitEnd::timed_out) << timeout;
    EXPECT_EQ(none.trace, "") << timeout;
  }
}

TEST(ReadyWait, AnEndedProgramOrAStopEndsTheWaitAtOnce) {
  Script gone;
  gone.exits_at = 2;
  EXPECT_EQ(wait_until_ready(gone.wait(60)), ReadyWaitEnd::exited);
  EXPECT_EQ(gone.trace, "P.zzzz");  // checked before the second probe

  Script after_probe;
  after_probe.stops_at = 1;
  EXPECT_EQ(wait_until_ready(after_probe.wait(60)), ReadyWaitEnd::stopped);
  EXPECT_EQ(after_probe.trace, "P");  // before the progress mark and the pause

  Script mid_pause;
  mid_pause.stops_at = 3;
  EXPECT_EQ(wait_until_ready(mid_pause.wait(60)), ReadyWaitEnd::stopped);
  EXPECT_EQ(mid_pause.trace, "P.zz");
}

TEST(ReadyWait, AProbeFailureReachesTheCaller) {
  Script s;
  ReadyWait wait = s.wait(60);
  int calls = 0;
  wait.probe = [&]() -> bool {
    if (++calls == 2) throw std::runtime_error("bad answer");
    return false;
  };
  EXPECT_THROW(wait_until_ready(wait), std::runtime_error);
  EXPECT_EQ(calls, 2);
}

TEST(ReadyWait, WithoutHooksTheRealClockAndSleepAreUsed) {
  int probes = 0;
  const double start = steady_seconds();
  const ReadyWaitEnd end = wait_until_ready({.deadline = start + 10,
                                             .probe = [&] { return ++probes == 3; },
                                             .pause = 0.01});
  EXPECT_EQ(end, ReadyWaitEnd::ready);
  EXPECT_EQ(probes, 3);
  EXPECT_GE(steady_seconds() - start, 0.02);
}

}  // namespace
}  // namespace zantrel
