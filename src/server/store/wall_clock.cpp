/*
 * Builds a cutoff timestamp by wall-clock arithmetic. It takes the local calendar fields of `now`
 * and reads them as seconds on a calendar with no zone. It subtracts `hours` hours from that count
 * and formats the result back, keeping `now`'s microseconds. An overflowing subtraction, or a
 * result outside years 1 to 9999, is clamped by the sign of `hours`.
 */
#include "server/store/wall_clock.h"

#include <cstdio>
#include <ctime>

namespace zantrel::store::detail {

std::string wall_clock_hours_before(std::chrono::system_clock::time_point now, int64_t hours) {
  using namespace std::chrono;
  // The local fields of now, read as seconds of a calendar without zone.
  const auto us = floor<microseconds>(now.time_since_epoch()).count();
  // Splits the microseconds so that micros is always 0..999999, rounding secs down: -1 µs gives
  // secs -1 and micros 999999, not secs 0 and micros -1.
  int64_t secs = us / 1'000'000;
  int64_t micros = us % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  const sys_days day{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  // Local fields counted as if they were UTC, e.g. 02:30:05 on day d gives d*86400 + 9005, so zone
  // offsets and daylight-saving shifts drop out of the subtraction.
  const int64_t naive = static_cast<int64_t>(day.time_since_epoch().count()) * 86400 + local.tm_hour * 3600 +
                        local.tm_min * 60 + local.tm_sec;

  constexpr int64_t kFirst = static_cast<int64_t>(sys_days{year{1} / January / 1}.time_since_epoch().count()) * 86400;
  constexpr int64_t kLast =
      static_cast<int64_t>(sys_days{year{9999} / December / 31}.time_since_epoch().count()) * 86400 + 86399;
  int64_t span = 0;
  int64_t cutoff = 0;
  // Both overflow checks and the range check lead to the same clamp: a positive `hours` gives the
  // earliest text and any other value gives the latest.
  if (__builtin_mul_overflow(hours, int64_t{3600}, &span) || __builtin_sub_overflow(naive, span, &cutoff) ||
      cutoff < kFirst || cutoff > kLast) {
    return hours > 0 ? "0001-01-01T00:00:00" : "9999-12-31T23:59:59.999999";
  }

  const sys_seconds at{seconds{cutoff}};
  const auto cutoff_day = floor<days>(at);
  const year_month_day date{cutoff_day};
  const hh_mm_ss<seconds> clock{at - cutoff_day};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  // Whole hours never change the sub-second part, so `now`'s micros are appended unchanged, and
  // only when nonzero.
  if (micros != 0) n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06lld", static_cast<long long>(micros));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace zantrel::store::detail
