// The log ring, the console line and the live-event fan-out.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "core_test_support.h"
#include "common/line_rate_limit.h"
#include "server/core/server_log.h"

using namespace zantrel;
using namespace zantrel::server;

namespace {

struct LogTest : ::testing::Test {
  std::shared_ptr<Services> services_ = test::fresh_services();
  Services& services = *services_;
};

std::vector<std::string> messages(const std::vector<LiveRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back((*r)["message"].get<std::string>());
  return out;
}

}  // namespace

TEST_F(LogTest, EntryConsoleLineAndLevels) {
  struct Case {
    std::string level, symbol;
  } cases[] = {{"info", "i"}, {"success", "+"}, {"error", "x"}, {"warning", "!"}, {"custom", "i"}};
  for (const auto& c : cases) {
    test::mark_log(services.log);
    testing::internal::CaptureStdout();
    add_log(services.log, "Gr\xC3\xBC\xC3\x9F " + c.level, c.level);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto entries = test::log_entries(services.log);
    ASSERT_EQ(entries.size(), 1u);
    const LogEntry& e = entries[0];
    EXPECT_EQ(e.level, c.level);  // any level is kept as given
    EXPECT_EQ(e.message, "Gr\xC3\xBC\xC3\x9F " + c.level);
    EXPECT_TRUE(std::regex_match(e.timestamp, std::regex(R"(\d\d:\d\d:\d\d)"))) << e.timestamp;
    EXPECT_TRUE(std::regex_match(e.full_timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")));
    EXPECT_EQ(e.full_timestamp.substr(11, 8), e.timestamp);
    EXPECT_EQ(out, "[" + e.timestamp + "] [" + c.symbol + "] Gr\xC3\xBC\xC3\x9F " + c.level + "\n");
    EXPECT_EQ(dump_compact(e.to_json()).substr(0, 14), "{\"timestamp\": ");
  }

  // A message only: level "info". Bytes that are not UTF-8 reach the console as U+FFFD.
  test::mark_log(services.log);
  testing::internal::CaptureStdout();
  add_log(services.log, "bad \xFF byte");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(test::log_entries(services.log)[0].level, "info");
  EXPECT_NE(out.find("] [i] bad \xEF\xBF\xBD byte\n"), std::string::npos) << out;
}

TEST_F(LogTest, RingKeepsTheLast500) {
  testing::internal::CaptureStdout();
  for (int i = 1; i <= 501; ++i) add_log(services.log, "entry " + std::to_string(i));
  testing::internal::GetCapturedStdout();
  const auto entries = services.log.recent();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().message, "entry 2");
  EXPECT_EQ(entries.back().message, "entry 501");
  const auto last3 = services.log.recent(3);
  ASSERT_EQ(last3.size(), 3u);
  EXPECT_EQ(last3[0].message, "entry 499");
}

TEST_F(LogTest, SubscribersGetRecordsFromTheirStartAndLoseTheOldestWhenFull) {
  testing::internal::CaptureStdout();
  add_log(services.log, "before anyone listens");
  auto a = subscribe(services.log);
  for (int i = 1; i <= 60; ++i) add_log(services.log, "m" + std::to_string(i));
  auto b = subscribe(services.log);  // no replay of what came before
  for (int i = 61; i <= 130; ++i) add_log(services.log, "m" + std::to_string(i), "warning");
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(a->size(), 100u);
  const auto got_a = messages(a->drain());
  ASSERT_EQ(got_a.size(), 100u);  // full: the 30 oldest were dropped
  EXPECT_EQ(got_a.front(), "m31");
  EXPECT_EQ(got_a.back(), "m130");
  const auto got_b = messages(b->drain());
  ASSERT_EQ(got_b.size(), 70u);
  EXPECT_EQ(got_b.front(), "m61");
  EXPECT_EQ(a->drain().size(), 0u);  // drained

  const auto drained = [&] {
    testing::internal::CaptureStdout();
    add_log(services.log, "one more", "success");
    testing::internal::GetCapturedStdout();
    return b->drain();
  }();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ((*drained.front())["level"], "success");
  EXPECT_EQ(services.log.size(), 132u);  // the ring is not affected by the queues

  unsubscribe(services.log, a);
  unsubscribe(services.log, a);  // a second time is harmless
  EXPECT_EQ(services.log.subscribers(), 1u);
  unsubscribe(services.log, b);
  EXPECT_EQ(services.log.subscribers(), 0u);
}

TEST_F(LogTest, AlertsReachTheQueuesOnly) {
  // Without subscribers nothing visible happens.
  testing::internal::CaptureStdout();
  _fire_watchlist_alert(services.log, WatchlistHit{7, "AB123", "AB-123", "", 91}, 42);
  auto q = subscribe(services.log);
  _fire_watchlist_alert(services.log, WatchlistHit{8, "XY9", "XY9", "stolen", 88.5}, 43);
  _fire_watchlist_alert(services.log, WatchlistHit{9, "XY9", "XY9", "", 70}, std::nullopt);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_EQ(services.log.size(), 0u);

  const auto records = q->drain();
  ASSERT_EQ(records.size(), 2u);
  const Json& first = *records[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "full_timestamp", "message", "level", "alert", "detection_id"}));
  EXPECT_EQ(first["message"], "WATCHLIST ALERT: XY9 [stolen]");
  EXPECT_EQ(first["level"], "alert");
  EXPECT_EQ(dump_compact(first["alert"]),
            R"({"alert_id": 8, "plate": "XY9", "watchlist_plate": "XY9", "label": "stolen", "confidence": 88.5})");
  EXPECT_EQ(first["detection_id"], 43);
  EXPECT_EQ((*records[1])["message"], "WATCHLIST ALERT: XY9 []");
  EXPECT_TRUE((*records[1])["detection_id"].is_null());
  unsubscribe(services.log, q);
}

TEST_F(LogTest, WaitingStreamWakesForARecordAndOnRequest) {
  auto q = subscribe(services.log);
  const auto started = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::internal::CaptureStdout();
    add_log(services.log, "wake up");
    testing::internal::GetCapturedStdout();
  });
  EXPECT_TRUE(q->wait_for(std::chrono::seconds(10)));
  writer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  q->drain();

  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake_all_subscribers(services.log);
  });
  EXPECT_FALSE(q->wait_for(std::chrono::seconds(10)));  // woken, nothing queued
  waker.join();
  EXPECT_FALSE(q->wait_for(std::chrono::milliseconds(20)));  // times out

  // A paced stream sleeps its whole period despite records, but not past a wake.
  testing::internal::CaptureStdout();
  add_log(services.log, "queued");
  testing::internal::GetCapturedStdout();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(q->sleep_for(std::chrono::milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  std::thread waker2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake_all_subscribers(services.log);
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(q->sleep_for(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  waker2.join();
  unsubscribe(services.log, q);
}

// Streams that hold no thread give a waker: a record calls it once for
// each stream that has drained since its last wake, not for every record.
TEST_F(LogTest, AWakerIsCalledOnceUntilItsStreamDrains) {
  constexpr int kStreams = 1000;
  std::vector<std::atomic<int>> woken(kStreams);
  std::vector<std::shared_ptr<Subscriber>> queues;
  for (int i = 0; i < kStreams; ++i) queues.push_back(subscribe(services.log, [&woken, i] { ++woken[i]; }));
  const auto log = [&](const std::string& message) {
    testing::internal::CaptureStdout();
    add_log(services.log, message);
    testing::internal::GetCapturedStdout();
  };
  const auto calls = [&] {
    std::vector<int> out;
    for (const auto& w : woken) out.push_back(w.load());
    return out;
  };
  // A burst wakes every stream once.
  for (int i = 0; i < 5; ++i) log("burst " + std::to_string(i));
  EXPECT_EQ(calls(), std::vector<int>(kStreams, 1));
  // Two streams drain: the next record wakes only them, and each of them
  // reads every record since its subscription.
  EXPECT_EQ(queues[0]->drain().size(), 5u);
  EXPECT_EQ(queues[7]->drain().size(), 5u);
  log("after");
  std::vector<int> expected(kStreams, 1);
  expected[0] = expected[7] = 2;
  EXPECT_EQ(calls(), expected);
  // One that left is never woken again, though it had drained.
  EXPECT_EQ(messages(queues[0]->drain()), std::vector<std::string>{"after"});
  unsubscribe(services.log, queues[0]);
  log("gone");
  EXPECT_EQ(woken[0], 2);
  // A subscriber without a waker is left alone, and one subscribed after
  // the records is woken by the next.
  auto plain = subscribe(services.log);
  std::atomic<int> late_woken{0};
  auto late = subscribe(services.log, [&late_woken] { ++late_woken; });
  log("late");
  EXPECT_EQ(late_woken, 1);
  EXPECT_EQ(messages(late->drain()), std::vector<std::string>{"late"});
  for (auto& q : queues) unsubscribe(services.log, q);
  unsubscribe(services.log, plain);
  unsubscribe(services.log, late);
  EXPECT_EQ(services.log.subscribers(), 0u);
}

// A stream drains the records' texts a part at a time: the oldest first as
// far as a byte limit (one record at least, however long), the same text
// dump_compact makes; it is not woken while records are left for it, and
// is once it has taken them all.
TEST_F(LogTest, TextsAreDrainedInPartsAndTheStreamIsWokenOnceAllAreTaken) {
  std::atomic<int> woken{0};
  auto q = subscribe(services.log, [&woken] { ++woken; });
  const auto log = [&](const std::string& message) {
    testing::internal::CaptureStdout();
    add_log(services.log, message);
    testing::internal::GetCapturedStdout();
  };
  for (int i = 0; i < 5; ++i) log("record " + std::to_string(i));
  EXPECT_EQ(woken, 1);
  const auto texts = [](const std::vector<std::shared_ptr<const LiveText>>& got) {
    std::vector<std::string> out;
    for (const auto& t : got) {
      EXPECT_EQ(t->text, dump_compact(*t->record));
      out.push_back((*t->record)["message"].get<std::string>());
    }
    return out;
  };
  bool more = false;
  const auto first = q->drain_texts(1, more);  // under any one record: one
  EXPECT_EQ(texts(first), std::vector<std::string>{"record 0"});
  EXPECT_TRUE(more);
  const auto two = q->drain_texts(2 * first[0]->text.size() + 1, more);
  EXPECT_EQ(texts(two), (std::vector<std::string>{"record 1", "record 2"}));
  EXPECT_TRUE(more);
  log("record 5");
  EXPECT_EQ(woken, 1);  // records were left: it asks again itself
  EXPECT_EQ(texts(q->drain_texts(1 << 20, more)), (std::vector<std::string>{"record 3", "record 4", "record 5"}));
  EXPECT_FALSE(more);
  log("record 6");
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(texts(q->drain_texts(1 << 20, more)), std::vector<std::string>{"record 6"});
  unsubscribe(services.log, q);
}

// Lines a client can cause: each window lets the first lines of a kind
// through and counts the rest; the next line written reports them first.
TEST(LineRateLimitTest, CountsWhatItLeavesOutAndReportsItWithTheNextLine) {
  using namespace std::chrono_literals;
  LineRateLimit limit(3, 10s);
  const auto t0 = LineRateLimit::Clock::time_point{} + 1h;
  std::vector<std::pair<bool, uint64_t>> turns;
  auto at = [&](LineRateLimit::Clock::duration d) {
    const auto turn = limit.admit(t0 + d);
    turns.emplace_back(turn.write, turn.suppressed_before);
  };
  for (int i = 0; i < 5; ++i) at(1s);  // 3 written, 2 left out
  at(9s);                               // same window: left out
  at(12s);                              // a new window: reports 3, then written
  at(13s);
  at(14s);
  at(15s);  // left out again
  at(40s);  // long after: reports 1
  const std::vector<std::pair<bool, uint64_t>> expected = {
      {true, 0}, {true, 0}, {true, 0}, {false, 0}, {false, 0}, {false, 0},
      {true, 3}, {true, 0}, {true, 0}, {false, 0}, {true, 1}};
  EXPECT_EQ(turns, expected);
  EXPECT_EQ(LineRateLimit::more_like_this(3), "3 more like this");
}

TEST_F(LogTest, ClientCausedLinesAreLimitedPerKind) {
  // Far more failures than one window lets through, of two kinds: each kind
  // gets its own share, and the other lines of the log are not limited.
  for (int i = 0; i < 500; ++i) {
    add_client_log(services.log, "ANPR error: ", "ANPR error: Image not processed (" + std::to_string(i) + ")", "error");
    add_client_log(services.log, "ANPR batch error: ", "ANPR batch error: junk " + std::to_string(i), "error");
  }
  for (int i = 0; i < 20; ++i) add_log(services.log, "ordinary " + std::to_string(i));
  std::size_t single = 0, batch = 0, ordinary = 0;
  for (const auto& line : test::log_lines(services)) {
    if (line.rfind("error: ANPR error: Image not processed (", 0) == 0) ++single;
    if (line.rfind("error: ANPR batch error: junk ", 0) == 0) ++batch;
    if (line.rfind("info: ordinary ", 0) == 0) ++ordinary;
  }
  EXPECT_EQ(single, LineRateLimit::kDefaultLines);
  EXPECT_EQ(batch, LineRateLimit::kDefaultLines);
  EXPECT_EQ(ordinary, 20u);
  EXPECT_TRUE(test::has_line(services, "error: ANPR error: Image not processed (0)"));
  EXPECT_FALSE(test::has_line(services, "error: ANPR error: Image not processed (10)"));
}
