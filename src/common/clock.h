#pragma once
// Clocks in seconds: the wall clock for stamps and for the uptime answers
// give, the steady clock for waits (never thrown off by changes to the wall
// clock; stopwatch.h measures with it too).

namespace zantrel {

// Seconds since the Unix epoch on the system clock, with the fraction.
double wall_seconds();

// Seconds on the steady clock, with the fraction (from an unspecified start).
double steady_seconds();

// Sleeps this thread for the given seconds; nothing for 0, below or NaN.
void sleep_seconds(double seconds);

// Seconds since `started_at` (a wall_seconds() reading), rounded half to
// even to 2 decimals: the "uptime" of health, status and statistics answers.
double uptime_seconds(double started_at);

}  // namespace zantrel
