// Local ISO timestamps, whole console lines and the verbosity switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/timestamps.h"
#include "fixtures/temp_home.h"

using namespace zantrel;
using namespace std::chrono;


TEST(Timestamps, LocalIsoFormLeavesOutZeroMicroseconds) {
  {
    testkit::ScopedEnv zone("TZ", std::string("XYZ-9"));  // nine hours east, no tz database needed
    // The C library reads TZ only through tzset, so without this call the conversions below would
    // still use the zone that was in force before the ScopedEnv.
    tzset();
    auto base = system_clock::time_point(seconds(1700000000));  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(iso_local(base), "2023-11-15T07:13:20");
    EXPECT_EQ(iso_local(base + microseconds(5)), "2023-11-15T07:13:20.000005");
    EXPECT_EQ(iso_local(base + microseconds(123456)), "2023-11-15T07:13:20.123456");
    EXPECT_EQ(iso_local(base + nanoseconds(999)), "2023-11-15T07:13:20");  // below a microsecond
    // clock_hms cuts off the fraction instead of rounding, so 999999 µs past :20 still prints :20.
    EXPECT_EQ(clock_hms(base + microseconds(999999)), "07:13:20");
    auto before_epoch = system_clock::time_point(microseconds(-1));
    // One microsecond before the epoch is 1969-12-31T23:59:59.999999 UTC; nine hours on gives
    // 08:59:59 on 1 January, with the fraction kept as .999999 rather than shown as negative.
    EXPECT_EQ(iso_local(before_epoch), "1970-01-01T08:59:59.999999");
  }
  tzset();  // the previous zone again
  std::string now = iso_now();
  // 19 characters is "YYYY-MM-DDTHH:MM:SS" alone; 26 adds ".ffffff", which is left out when the
  // current microseconds happen to be zero.
  EXPECT_TRUE(now.size() == 19 || now.size() == 26) << now;
  EXPECT_EQ(now[10], 'T');
}

TEST(Clock, WallSecondsFollowTheSystemClockAndUptimeKeepsTwoDecimals) {
  const double before = duration<double>(system_clock::now().time_since_epoch()).count();
  const double now = wall_seconds();
  const double after = duration<double>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);

  // Started 100 s ago (give or take this test's own run): two decimals, never more.
  const double uptime = uptime_seconds(wall_seconds() - 100.004);
  // 100.004 seconds rounds to 100.00 at two decimals, and the test's own run time can only add to
  // that.
  EXPECT_GE(uptime, 100.0);
  EXPECT_LT(uptime, 101.0);
  // The value equals itself rounded to hundredths only if it has no third decimal.
  EXPECT_EQ(uptime, std::round(uptime * 100) / 100);
  // A start in the future gives a negative uptime rather than a wrapped one.
  EXPECT_LT(uptime_seconds(wall_seconds() + 50), -49.0);
}

TEST(Console, LinesStayWholeAcrossThreads) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t] {
      // Each thread writes its own letter, so a line holding two letters would show output from
      // two threads interleaved; 6 threads × 50 lines gives the 300 counted below.
      std::string body(2000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) print_line(body);
    });
  for (auto& th : threads) th.join();
  // print_raw adds no newline, so the capture must end in "\ntail", and getline returns "tail" as
  // the last line, which the loop skips.
  print_raw("tail");
  std::string out = testing::internal::GetCapturedStdout();
  std::istringstream in(out);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line == "tail") continue;
    ++lines;
    ASSERT_EQ(line.size(), 2000u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(lines, 300);
  EXPECT_TRUE(out.ends_with("\ntail"));
}

TEST(Console, VerboseNeedsAnIntegerOfOneOrMore) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, false}, {"0", false}, {"1", true},  {" 2 ", true},
                        {"+1", true},          {"-1", false}, {"yes", false}, {"1.0", false},
                        {"", false},           {"1_0", true}};
  for (const auto& c : cases) {
    testkit::ScopedEnv env("ZANTREL_VERBOSE", c.value);
    EXPECT_EQ(verbose_enabled(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(Errors, KindsAndTexts) {
  EXPECT_EQ(error_text(ValueError("Empty ANPR results")), "ValueError: Empty ANPR results");
  EXPECT_EQ(error_text(missing_key("ltrb")), "KeyError: 'ltrb'");
  RuntimeError r("Daily quota exceeded");
  // kind() is called through the base reference, so it has to report the derived type.
  const Error& e = r;
  EXPECT_STREQ(e.kind(), "RuntimeError");
  EXPECT_STREQ(TypeError("x").kind(), "TypeError");
}
