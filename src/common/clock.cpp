/*
 * Wraps the std::chrono clocks as seconds in doubles, and adds a sleep and an uptime rounded for
 * reports.
 */
#include "common/clock.h"

#include <chrono>
#include <thread>

#include "common/text_format.h"

namespace zantrel {

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds) {
  // Skips negative waits, and NaN too, since NaN fails the comparison.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double uptime_seconds(double started_at) { return round_half_even(wall_seconds() - started_at, 2); }

}  // namespace zantrel
