// The body budget's rule on a clock of the tests' own: what a holder costs
// (the memory it keeps over the time it still needs), the marks a client's
// bodies leave for its next ones, whom a body not judged yet may end, and
// when a body waits for room rather than being refused.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "server/http/shared_budget.h"

using namespace zantrel::web;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

struct TestClock {
  static inline std::atomic<int64_t> ns{int64_t{2000} * 1000 * 1000 * 1000};
  static detail::SharedBudget::Clock::time_point now() {
    return detail::SharedBudget::Clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  static void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// A body as a connection reads it: its lease (which carries its speed),
// its declared length, what it brought, and how often it was asked to give
// way.
struct Body {
  std::unique_ptr<detail::BudgetLease> lease;
  std::shared_ptr<int> asked = std::make_shared<int>(0);
  std::size_t total = 0;
  double rate = 0;  // bytes a second it brings while `run` runs

  // Brings `n` more, with room for them first.
  detail::BudgetLease::Grant bring(std::size_t n) {
    const auto grant = lease->grow_to(total + n, nullptr);
    if (grant == detail::BudgetLease::Grant::granted) {
      lease->brought(n);
      total += n;
    }
    return grant;
  }
};

struct Budget {
  detail::SharedBudget budget;
  explicit Budget(std::size_t limit) : budget(limit, limit, KiB, detail::kJudgeAfter, &TestClock::now) {}

  // A body of `client` declaring `declared` (0: chunked) that brings
  // `at_once` with its head, then `rate` bytes a second while `run` runs.
  Body body(const std::string& client, std::size_t declared, std::size_t at_once, double rate = 0) {
    Body b;
    b.rate = rate;
    b.lease = std::make_unique<detail::BudgetLease>(budget, client, [asked = b.asked] { ++*asked; });
    b.lease->carry_speed();
    if (declared > 0) b.lease->expect(declared);
    if (at_once > 0) {
      EXPECT_EQ(b.bring(at_once), detail::BudgetLease::Grant::granted) << client;
    }
    return b;
  }
  // Fills what is left but `room` with a whole body that may not give way.
  std::unique_ptr<detail::BudgetLease> fill(std::size_t room = 0) {
    auto filler = std::make_unique<detail::BudgetLease>(budget, "filler");
    filler->charge(budget.limit() - budget.used() - room);
    filler->finished();
    return filler;
  }
  // `d` passes in quarters of a second; each body brings its rate.
  static void run(std::chrono::milliseconds d, const std::vector<Body*>& bodies) {
    for (auto t = 0ms; t < d; t += 250ms) {
      TestClock::advance(250ms);
      for (Body* b : bodies) {
        if (b->rate > 0 && *b->asked == 0) {
          EXPECT_EQ(b->bring(static_cast<std::size_t>(b->rate / 4)), detail::BudgetLease::Grant::granted);
        }
      }
    }
  }
};

// Memory over time: bodies that look nearly done while they hold three
// times an upload's bytes give way before it, though they would be done
// sooner; a large holder with little time left before a small one with
// more; and a new body, however soon it claims it will be done, ends no
// holder smaller than it will be.
TEST(BudgetRule, WhatAHolderCostsIsTheMemoryItKeepsOverTheTimeItStillNeeds) {
  // Bodies of 1 MiB at 2 KB/s beside an upload at 30 KB/s with 258 KB of
  // its 330 KB to come (8.6 s; 2.9 MB s). With 12 KiB left (6 s, 6.3 MB s)
  // they give way to the upload, which the time alone ranked longer; with
  // 4 KiB left (2 s, 2.1 MB s) the upload costs more, but a new body of
  // 1 MiB that brought half of it at once and claims it will be done soon
  // ends one of them (as large as it), never the upload (smaller).
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "4 KiB left, a new body asks" : "12 KiB left, the upload asks");
    Budget b(8 * MiB);
    std::vector<Body> nearly;
    for (int i = 0; i < 3; ++i)
      nearly.push_back(b.body("nearly" + std::to_string(i), MiB, MiB - (late ? 8 : 16) * KiB, 2000));
    Body upload = b.body("upload", 334793, 16 * KiB, 30000);
    Budget::run(2s, {&upload, &nearly[0], &nearly[1], &nearly[2]});
    auto filler = b.fill(late ? 512 * KiB : 0);
    Body burst = b.body("burst", MiB, late ? 512 * KiB : 0);
    Body& asker = late ? burst : upload;
    EXPECT_EQ(asker.bring(16 * KiB), detail::BudgetLease::Grant::waiting);
    EXPECT_EQ(*nearly[0].asked + *nearly[1].asked + *nearly[2].asked, 1);
    EXPECT_EQ(*upload.asked + *burst.asked, 0);
  }

  // 4 MiB with 100 KiB left at 10 KB/s (10 s) against 100 of 200 KiB at
  // 5 KB/s (20 s): the large one goes first.
  Budget c(8 * MiB);
  Body large = c.body("large", 4 * MiB + 100 * KiB, 4 * MiB, 10000);
  Body small = c.body("small", 200 * KiB, 100 * KiB, 5000);
  Budget::run(3s, {&large, &small});
  auto full = c.fill();
  Body asker = c.body("asker", 64 * KiB, 0);
  EXPECT_EQ(asker.bring(16 * KiB), detail::BudgetLease::Grant::waiting);
  EXPECT_EQ(*large.asked, 1);
  EXPECT_EQ(*small.asked, 0);
}

// A client's body that ends unfinished and slow, or that the client closes
// before it could be judged, marks the client: its next bodies are judged
// at once and get no place when refused. The mark caps only what a body
// has not shown yet: one arriving at full speed from the same address (a
// neighbour behind the same NAT) is judged by what it brings.
TEST(BudgetRule, MarksCapOnlyWhatABodyHasNotShownAndClosingEarlyCountsAsJudged) {
  Budget b(4 * MiB);
  Body trickle = b.body("trickle", MiB, 64 * KiB, 1200);
  Body upload = b.body("upload", 334793, 16 * KiB, 30000);
  Body neighbour = b.body("nat", MiB, 1);
  Budget::run(2s, {&trickle, &upload});
  neighbour.lease.reset();  // closed by its client after 2 s: slow

  // From the same address, at full speed: judged by what it brings, it is
  // not slow, and makes room as any new body would.
  auto filler = b.fill(96 * KiB);
  Body full = b.body("nat", 334793, 96 * KiB);
  EXPECT_FALSE(full.lease->slow());
  EXPECT_EQ(full.bring(32 * KiB), detail::BudgetLease::Grant::waiting);
  EXPECT_EQ(*trickle.asked, 1);
  EXPECT_EQ(*upload.asked, 0);
  full.lease->stop_waiting();
  full.lease.reset();

  // One that has shown nothing yet is capped by the mark: slow, it is
  // refused at a full budget and given no place.
  trickle.lease.reset();  // gone, as asked
  filler->charge(b.budget.limit() - b.budget.used());
  Body quiet = b.body("nat", 334793, 0);
  EXPECT_TRUE(quiet.lease->slow());
  EXPECT_EQ(quiet.bring(16 * KiB), detail::BudgetLease::Grant::refused);
  EXPECT_EQ(b.budget.held_for_refused(), 0u);
  quiet.lease.reset();

  // Closed by its client before its first second was over: its client's
  // next body is judged at once (it may be ended in its first second); a
  // body the server refused, or one closed after it was judged fast, marks
  // nobody (the next is spared its first second).
  struct Case {
    const char* what;
    std::chrono::milliseconds lived;
    bool abandoned;
    bool next_ended;
  };
  for (const Case& c : {Case{"closed before judged", 500ms, true, true}, Case{"refused", 500ms, false, false},
                        Case{"closed after judged, fast", 1500ms, true, false}}) {
    SCOPED_TRACE(c.what);
    Budget e(64 * MiB);
    Body honest = e.body("honest", 334793, 16 * KiB, 30000);
    Budget::run(2s, {&honest});
    Body early = e.body("early", 8 * MiB, 4 * MiB);
    Budget::run(c.lived / 2, {&honest});
    ASSERT_EQ(early.bring(2 * MiB), detail::BudgetLease::Grant::granted);
    Budget::run(c.lived / 2, {&honest});
    if (c.abandoned) early.lease->abandoned();
    early.lease.reset();
    Body next = e.body("early", 8 * MiB, 4 * MiB);
    auto full = e.fill();
    EXPECT_EQ(honest.bring(16 * KiB), detail::BudgetLease::Grant::waiting);
    EXPECT_EQ(*next.asked, c.next_ended ? 1 : 0);
    EXPECT_EQ(*honest.asked, 0);
    honest.lease->stop_waiting();
  }
}

// A body ended to make room for another marks nobody slow: it answers
// "busy", not "too slow", and its client's next body, judged at once, is
// not slow; refused, it holds no room aside in the line (the client's
// bodies were just ended: clients whose were not go first).
TEST(BudgetRule, ABodyEndedForRoomMarksNobodySlow) {
  Budget b(4 * MiB);
  Body upload = b.body("upload", 334793, 16 * KiB, 30000);
  Budget::run(2s, {&upload});
  EXPECT_TRUE(upload.lease->slow());
  EXPECT_FALSE(upload.lease->too_slow());
  auto filler = b.fill();
  Body quick = b.body("quick", 334793, 0);
  EXPECT_EQ(quick.bring(16 * KiB), detail::BudgetLease::Grant::waiting);
  EXPECT_EQ(*upload.asked, 1);
  quick.lease->stop_waiting();
  quick.lease.reset();
  upload.lease.reset();

  auto more = b.fill();
  Body next = b.body("upload", 334793, 0);
  EXPECT_FALSE(next.lease->slow());
  EXPECT_EQ(next.bring(16 * KiB), detail::BudgetLease::Grant::refused);
  EXPECT_EQ(b.budget.held_for_refused(), 0u);
}

// A body that finds no holder costlier than it may wait rather than be
// refused while holders about as costly as it, that will be done sooner,
// hold the room it needs: they free it by themselves. A body far costlier
// than them is refused, as before.
TEST(BudgetRule, ABodyWaitsForHoldersThatWillBeDoneSoonerRatherThanBeingRefused) {
  Budget b(4 * MiB);
  std::vector<Body> soon;
  for (int i = 0; i < 2; ++i) soon.push_back(b.body("soon" + std::to_string(i), MiB, MiB - 20 * KiB, 4000));
  Body upload = b.body("upload", 334793, 16 * KiB, 30000);
  Budget::run(2s, {&upload, &soon[0], &soon[1]});
  auto filler = b.fill();
  int resumed = 0;
  // 12 KiB left at 4 KB/s holding 1 MiB (3 s, 3.2 MB s), against 258 KB
  // left at 30 KB/s holding 330 KB (8.6 s, 2.9 MB s): about as costly, and
  // done sooner.
  ASSERT_EQ(upload.lease->grow_to(upload.total + 16 * KiB, [&] { ++resumed; }), detail::BudgetLease::Grant::waiting);
  EXPECT_EQ(*soon[0].asked + *soon[1].asked, 0);
  soon[0].lease->finished();
  soon[0].lease.reset();
  EXPECT_EQ(resumed, 1);
  // A new body of 1 MiB (16 s to go at the speed presumed for it) finds
  // nobody it may end nor wait for: refused.
  filler->charge(b.budget.limit() - b.budget.used());
  Body large = b.body("large", MiB, 0);
  EXPECT_EQ(large.bring(16 * KiB), detail::BudgetLease::Grant::refused);
  EXPECT_EQ(*upload.asked + *soon[1].asked, 0);
}

// Clients alike in all that the rule weighs give way in the order the
// budget counted them, the first counted first, wherever its map of
// clients puts them.
TEST(BudgetRule, ClientsAlikeGiveWayInTheOrderTheBudgetCountedThem) {
  Budget b(8 * MiB);
  // Trickles from sixteen clients, counted z15 first and z0 last (their
  // map puts z0 and z1 first).
  std::vector<Body> alike;
  for (int i = 15; i >= 0; --i) alike.push_back(b.body("z" + std::to_string(i), MiB, 176 * KiB, 1200));
  Body upload = b.body("upload", 334793, 16 * KiB, 30000);
  std::vector<Body*> all = {&upload};
  for (Body& a : alike) all.push_back(&a);
  Budget::run(2s, all);
  auto filler = b.fill();
  // Room for 200 KiB: two of them (179 KiB each), the two counted first.
  EXPECT_EQ(upload.bring(200 * KiB), detail::BudgetLease::Grant::waiting);
  for (std::size_t i = 0; i < alike.size(); ++i) EXPECT_EQ(*alike[i].asked, i < 2 ? 1 : 0) << i;
}

// A client that comes back before its Retry-After loses its place, and is
// given none again for a minute, however often it is refused meanwhile.
TEST(BudgetRule, AClientBackBeforeItsRetryAfterGetsNoPlaceForAMinute) {
  Budget b(MiB);
  auto filler = b.fill();
  const auto refuse = [&] {
    detail::BudgetLease l(b.budget, "eager");
    l.expect(64 * KiB);
    EXPECT_EQ(l.grow_to(KiB, nullptr), detail::BudgetLease::Grant::refused);
  };
  refuse();
  EXPECT_GT(b.budget.held_for_refused(), 0u);
  TestClock::advance(100ms);
  refuse();  // back too soon: its place is lost
  EXPECT_EQ(b.budget.held_for_refused(), 0u);
  for (const auto wait : {5s, 20s, 30s}) {
    TestClock::advance(wait);
    b.budget.serve();
    refuse();
    EXPECT_EQ(b.budget.held_for_refused(), 0u) << wait.count();
  }
  TestClock::advance(10s);
  b.budget.serve();
  refuse();
  EXPECT_GT(b.budget.held_for_refused(), 0u);
}

}  // namespace
