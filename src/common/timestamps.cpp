/*
 * Turns system_clock time points into local wall-clock text. split converts a time point to
 * broken-down local time and keeps the microseconds apart. iso_local and clock_hms both print from
 * what split returns.
 */
#include "common/timestamps.h"

#include <cstdio>
#include <ctime>

namespace zantrel {
namespace {

struct LocalTime {
  std::tm tm{};
  long micros = 0;
};

LocalTime split(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long frac = us % 1000000;
  // Before the epoch, % leaves a negative remainder, so one second is borrowed: -1500000 us gives
  // secs -1 and frac -500000, which become -2 and 500000.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  LocalTime lt;
  std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &lt.tm);
  lt.micros = static_cast<long>(frac);
  return lt;
}

}  // namespace

std::string iso_local(std::chrono::system_clock::time_point t) {
  LocalTime lt = split(t);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm.tm_year + 1900,
                        lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  // Writes after the n characters already in buf; whole seconds get no fraction.
  if (lt.micros != 0) n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06ld", lt.micros);
  return std::string(buf, static_cast<size_t>(n));
}

std::string iso_now() { return iso_local(std::chrono::system_clock::now()); }

std::string clock_hms(std::chrono::system_clock::time_point t) {
  LocalTime lt = split(t);
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace zantrel
