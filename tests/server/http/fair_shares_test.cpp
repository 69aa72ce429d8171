// Who a client is for the engine's per-client limits, and the engine's own
// shared budgets.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/lent_thread.h"
#include "http_test_kit.h"
#include "server/http/client_identity.h"
#include "server/http/shared_budget.h"

using namespace zantrel;
using namespace zantrel::web;
using namespace zantrel::web::testing;
using namespace std::chrono_literals;

namespace {

TEST(ClientIdentity, IPv6AddressesAreGroupedByPrefix) {
  struct Case {
    const char* address;
    int prefix;
    const char* key;
  };
  const Case cases[] = {
      {"203.0.113.7", 64, "203.0.113.7"},  // IPv4: the address itself
      {"127.0.0.2", 1, "127.0.0.2"},
      {"2001:db8:1:2:aa:bb:cc:dd", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},  // written one way
      {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},
      {"2001:db8:1:2:aa:bb:cc:dd", 48, "2001:db8:1::/48"},
      {"2001:db8:1:ffff::1", 57, "2001:db8:1:ff80::/57"},  // a prefix inside a group of bits
      {"2001:db8::5", 128, "2001:db8::5"},
      {"2001:db8::5", 0, "::/0"},  // every IPv6 address one client
      {"fe80::1:2%eth0", 64, "fe80::/64"},  // the zone does not name another client
      {"::1", 64, "::/64"},
      {"", 64, ""},
      {"not:an:address", 64, "not:an:address"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_key(c.address, c.prefix), c.key) << c.address << "/" << c.prefix;
  // A prefix no address has is refused, whatever the address.
  for (const int prefix : {-1, 129, 500})
    for (const char* address : {"2001:db8::5", "203.0.113.7"})
      EXPECT_THROW(client_key(address, prefix), ValueError) << address << "/" << prefix;
}

TEST(RequestThreads, HandlersThatWaitLongLendTheirThreadsAndOthersAreServed) {
  // Two request threads; six handlers wait for the test's word, lending
  // their threads meanwhile (as a recognition's handler does). Other
  // requests are answered all along, and the threads able to take jobs are
  // two again once the waits are over.
  std::promise<void> word;
  const std::shared_future<void> spoken = word.get_future().share();
  auto waiting = std::make_shared<std::atomic<int>>(0);
  RouteTable routes = test_routes();
  routes.add({.method = "GET", .path = "/wait", .name = "wait", .handler = [=](const Request&) {
                ++*waiting;
                {
                  const ThreadLent lent;
                  spoken.wait();
                }
                return Response::text("done");
              }});
  auto server = start_server(std::move(routes), [] {
    ServerOptions options = engine_options();
    options.connection_threads = 2;
    return options;
  }());
  std::vector<std::future<int>> waits;
  for (int i = 0; i < 6; ++i)
    waits.push_back(std::async(std::launch::async, [&] { return request(*server, "GET", "/wait").status; }));
  ASSERT_TRUE(wait_until([&] { return waiting->load() == 6; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(request(*server, "GET", "/api/items/5").status, 200);
  word.set_value();
  for (auto& w : waits) EXPECT_EQ(w.get(), 200);
  // The threads started in place of lent ones end once they are not needed.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(request(*server, "GET", "/api/items/5").status, 200);
}

// The budgets' clock, moved by the tests: speeds and Retry-After without
// waiting for them.
struct TestClock {
  static inline std::atomic<int64_t> ns{int64_t{1000} * 1000 * 1000 * 1000};
  static detail::SharedBudget::Clock::time_point now() {
    return detail::SharedBudget::Clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  static void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// A budget on the test clock, and holders that count how often each was
// asked to give way.
struct Budget {
  using Grant = detail::BudgetLease::Grant;
  detail::SharedBudget budget;
  Budget(std::size_t limit, std::size_t per_client, std::size_t step)
      : budget(limit, per_client, step, detail::kJudgeAfter, &TestClock::now) {}

  struct Holder {
    std::unique_ptr<detail::BudgetLease> lease;
    std::shared_ptr<int> asked = std::make_shared<int>(0);
    double rate = 0;  // bytes a second it brings while `run` runs
    std::size_t size = 0;  // what it brought
  };
  Holder hold(const std::string& client, std::size_t n, double rate = 0) {
    Holder h;
    h.rate = rate;
    h.size = n;
    h.lease = std::make_unique<detail::BudgetLease>(budget, client, [asked = h.asked] { ++*asked; });
    EXPECT_EQ(h.lease->grow_to(n, nullptr), Grant::granted) << client << " " << n;
    h.lease->brought(n);
    return h;
  }
  // `d` passes in quarters of a second; each holder brings its rate's
  // bytes and grows by them (an upload as the connection reads it).
  static void run(std::chrono::milliseconds d, std::vector<Holder*> holders) {
    for (auto t = 0ms; t < d; t += 250ms) {
      TestClock::advance(250ms);
      for (Holder* h : holders) {
        const auto bytes = static_cast<std::size_t>(h->rate / 4);
        if (bytes == 0 || *h->asked > 0) continue;
        h->lease->brought(bytes);
        h->size += bytes;
        EXPECT_EQ(h->lease->grow_to(h->size, nullptr), Grant::granted);
      }
    }
  }
};

constexpr std::size_t KiB = 1024;

TEST(SharedBudget, ChargesInStepsWithinTheLimitAndEachClientsShare) {
  Budget b(100, 60, 10);
  auto a = b.hold("a", 1);
  EXPECT_EQ(a.lease->held(), 10u);  // one step
  EXPECT_EQ(a.lease->grow_to(55, nullptr), Budget::Grant::granted);
  EXPECT_EQ(a.lease->held(), 60u);
  // Its share is full: refused, though the budget has room, and nobody is
  // asked to give way for it.
  EXPECT_EQ(a.lease->grow_to(61, nullptr), Budget::Grant::refused);
  a.lease->shrink_to(50);
  auto c = b.hold("c", 50);
  EXPECT_EQ(b.budget.used(), 100u);
  // Full, and the holders, all just begun, would keep their memory no
  // longer than the newcomer (at the speed presumed for a new holder):
  // refused at once.
  detail::BudgetLease late(b.budget, "c");
  late.expect(200);
  EXPECT_EQ(late.grow_to(1, nullptr), Budget::Grant::refused);
  EXPECT_FALSE(late.try_grow_to(1));
  EXPECT_EQ(*a.asked + *c.asked, 0);
  a.lease.reset();
  EXPECT_EQ(b.budget.used(), 50u);
  EXPECT_EQ(b.budget.held_by("a"), 0u);
}

TEST(SharedBudget, SpeedIsWhatArrivedOverTheWindowWithPausesLeftOut) {
  detail::ArrivalWindow w(TestClock::now());
  w.add(TestClock::now(), 176 * KiB);  // a burst at once
  for (int i = 0; i < 12; ++i) {
    TestClock::advance(250ms);
    w.add(TestClock::now(), 300);  // then 1.2 KB/s
  }
  // The burst has left the window: what remains is the trickle.
  TestClock::advance(250ms);
  EXPECT_NEAR(w.rate(TestClock::now()), 1200, 150);
  // Ten minutes paused for room change nothing.
  w.pause(TestClock::now());
  TestClock::advance(600s);
  w.resume(TestClock::now());
  EXPECT_NEAR(w.rate(TestClock::now()), 1200, 150);
  // Nothing more arrives: after a window of its own time, nothing counts.
  TestClock::advance(detail::kSpeedWindow);
  EXPECT_EQ(w.rate(TestClock::now()), 0);

  // In its first second a holder is what it brought, and the rest of that
  // second at the speed presumed for it; after it, a burst counts for a
  // second only, however long the window.
  detail::ArrivalWindow young(TestClock::now());
  TestClock::advance(250ms);
  young.add(TestClock::now(), 10 * KiB);
  EXPECT_DOUBLE_EQ(young.rate(TestClock::now(), 64 * KiB), 10 * KiB + 0.75 * 64 * KiB);
  EXPECT_DOUBLE_EQ(young.rate(TestClock::now()), 10 * KiB);
  for (int i = 0; i < 7; ++i) {
    TestClock::advance(250ms);
    young.add(TestClock::now(), 300);
  }
  // The burst is still in its window of 2 s (6 KB/s over it), not in its
  // last second (1.2 KB/s, give or take a slot's bytes).
  EXPECT_NEAR(young.rate(TestClock::now()), 1200, 400);
}

// An upload at 30 KB/s that holds more than any of many trickling clients
// keeps going; the trickles give way, the client holding the most of them
// first; a holder in its first window is not judged.
TEST(SharedBudget, TheSlowestGiveWayWhoeverHoldsTheMost) {
  Budget b(1000 * KiB, 1000 * KiB, KiB);
  std::vector<Budget::Holder> trickles;
  for (int i = 0; i < 6; ++i) trickles.push_back(b.hold("t" + std::to_string(i), 90 * KiB, 1200));
  auto fat = b.hold("fat", 100 * KiB, 1200);  // as slow, and holding more
  auto legit = b.hold("legit", 16 * KiB, 30000);
  std::vector<Budget::Holder*> all{&fat, &legit};
  for (auto& t : trickles) all.push_back(&t);
  Budget::run(8s, all);
  auto fresh = b.hold("fresh", 8 * KiB, 1200);  // slow, but young
  // The budget fills up; the legit upload holds the most of anyone.
  auto filler = b.hold("filler", 1000 * KiB - b.budget.used(), 0);
  filler.lease->finished();  // it may not give way
  ASSERT_GT(legit.lease->held(), 240 * KiB);

  // An upload asks for room: the slowest give way, the client holding the
  // most of those first ("fat"), the legit upload not.
  int resumed = 0;
  detail::BudgetLease newcomer(b.budget, "new");
  EXPECT_EQ(newcomer.grow_to(100 * KiB, [&] { ++resumed; }), Budget::Grant::waiting);
  EXPECT_EQ(*fat.asked, 1);
  EXPECT_EQ(*legit.asked + *fresh.asked, 0);
  int ended_trickles = 0;
  for (auto& t : trickles) ended_trickles += *t.asked;
  EXPECT_EQ(ended_trickles, 0);  // "fat"'s 100 KiB cover it
  fat.lease.reset();
  EXPECT_EQ(resumed, 1);
  // The legit upload's own next step ends a trickle too.
  legit.lease->brought(32 * KiB);
  EXPECT_EQ(legit.lease->grow_to(legit.lease->held() + 32 * KiB, nullptr), Budget::Grant::waiting);
  ended_trickles = 0;
  for (auto& t : trickles) ended_trickles += *t.asked;
  EXPECT_EQ(ended_trickles, 1);
  EXPECT_EQ(*fresh.asked, 0);
}

// An asker ends only holders that would keep their memory longer than it
// would: never an upload that will be done sooner, nor a small trickle
// for a larger one; a large slow holder, though faster than the asker,
// goes before it.
TEST(SharedBudget, AnAskerEndsOnlyHoldersThatWouldKeepTheirMemoryLonger) {
  Budget b(800 * KiB, 800 * KiB, KiB);
  auto upload = b.hold("upload", 16 * KiB, 30000);
  auto trickle = b.hold("trickle", 100 * KiB, 1200);
  auto slowpoke = b.hold("slowpoke", 20 * KiB, 1100);
  Budget::run(4s, {&upload, &trickle, &slowpoke});
  auto filler = b.hold("filler", 800 * KiB - b.budget.used() - 440 * KiB, 0);
  filler.lease->finished();
  auto large = b.hold("large", 300 * KiB, 0);  // far more, only a little faster than the trickle
  large.lease->expect(64 * 1024 * KiB);
  large.rate = 1500;
  Budget::run(4s, {&large, &upload, &trickle, &slowpoke});
  // The trickle (about 90 s to go) may end the large holder (hours to go)
  // only: neither the upload (seconds) nor the smaller trickle (about 20 s).
  EXPECT_EQ(trickle.lease->grow_to(trickle.lease->held() + 30 * KiB, nullptr), Budget::Grant::waiting);
  EXPECT_EQ(*large.asked, 1);
  EXPECT_EQ(*upload.asked + *slowpoke.asked, 0);
  large.lease.reset();
  // With it gone, nothing it may end is left: refused, and as a slow
  // holder given no place.
  auto refill = b.hold("refill", 800 * KiB - b.budget.used(), 0);
  refill.lease->finished();
  EXPECT_EQ(trickle.lease->grow_to(trickle.lease->held() + 40 * KiB, nullptr), Budget::Grant::refused);
  EXPECT_EQ(*upload.asked + *slowpoke.asked, 0);
  EXPECT_EQ(b.budget.held_for_refused(), 0u);
  // The small trickle asking ends the larger one, which would keep its
  // memory longer; never the upload.
  EXPECT_EQ(slowpoke.lease->grow_to(slowpoke.lease->held() + 10 * KiB, nullptr), Budget::Grant::waiting);
  EXPECT_EQ(*trickle.asked, 1);
  EXPECT_EQ(*upload.asked, 0);
}

// A body in its first second cannot be ended yet, but it is not passed
// over: a quick asker for which only such a body would make room, or one
// judged that would give way after it, waits for it to be judged (the
// judged one is left alone), and is refused when it no longer would.
TEST(SharedBudget, AnAskerWaitsForHoldersInTheirFirstSecondRatherThanEndingQuickerOnes) {
  Budget b(1000 * KiB, 1000 * KiB, KiB);
  auto upload = b.hold("upload", 16 * KiB, 100000);
  upload.lease->expect(300 * KiB);
  Budget::run(2s, {&upload});
  // Back 0.9 s after being ended, a large body sends 300 KiB at once.
  auto large = b.hold("large", 300 * KiB, 0);
  large.lease->carry_speed();
  large.lease->expect(64 * 1024 * KiB);
  auto filler = b.hold("filler", 1000 * KiB - b.budget.used(), 0);
  filler.lease->finished();
  const auto quick_asks = [&](detail::BudgetLease& quick) {
    quick.carry_speed();
    quick.expect(64 * KiB);
    quick.brought(48 * KiB);
    return quick.grow_to(64 * KiB, nullptr);
  };
  detail::BudgetLease quick(b.budget, "quick", [] {});
  EXPECT_EQ(quick_asks(quick), Budget::Grant::waiting);
  EXPECT_EQ(*upload.asked + *large.asked, 0);
  // A quarter of a second on, nothing has changed; its first second over,
  // the large body gives way, never the upload.
  TestClock::advance(250ms);
  b.budget.serve();
  EXPECT_EQ(*large.asked, 0);
  large.lease->brought(20 * KiB);
  TestClock::advance(750ms);
  b.budget.serve();
  EXPECT_EQ(*large.asked, 1);
  EXPECT_EQ(*upload.asked, 0);
  large.lease.reset();
  EXPECT_EQ(b.budget.waiting(), 0u);

  // The same, but the large body is whole before its second is over (and
  // the upload too): nothing is left to end, and the asker is refused
  // (keeping a place).
  upload.lease->finished();
  auto again = b.hold("again", 300 * KiB - 64 * KiB, 0);
  again.lease->expect(64 * 1024 * KiB);
  auto asked = std::make_shared<int>(0);
  detail::BudgetLease second(b.budget, "second", [asked] { ++*asked; });
  EXPECT_EQ(quick_asks(second), Budget::Grant::waiting);
  EXPECT_EQ(*asked, 0) << "before";
  again.lease->finished();
  b.budget.serve();
  EXPECT_EQ(*asked, 1);
  EXPECT_EQ(*upload.asked, 0);
  EXPECT_GT(b.budget.held_for_refused(), 0u);
}

// Whole bodies whose requests wait give way only when no holder that still
// grows could, and only to an upload that has been fast for a whole
// window (never to a new body, which would only wait behind them, nor to
// a trickle, nor to an upload of a client with a whole body waiting
// itself): then the client holding the most parked bytes, its newest
// first; a holder faster than kGiveWayRate never.
TEST(SharedBudget, WaitingWholeBodiesGiveWayLastTheBiggestClientsNewestFirst) {
  Budget b(1400 * KiB, 1000 * KiB, KiB);
  auto fast = b.hold("fast", 100 * KiB, 70 * 1024);
  auto trickle = b.hold("trickle", 50 * KiB, 1200);
  auto one_old = b.hold("one", 200 * KiB);
  auto two = b.hold("two", 150 * KiB);
  auto two_fast = b.hold("two", 10 * KiB, 70 * 1024);
  Budget::run(4s, {&fast, &trickle, &two_fast});
  auto one_new = b.hold("one", 100 * KiB);
  one_old.lease->park([asked = one_old.asked] { ++*asked; });
  TestClock::advance(1ms);
  one_new.lease->park([asked = one_new.asked] { ++*asked; });
  two.lease->park([asked = two.asked] { ++*asked; });
  auto filler = b.hold("filler", 1400 * KiB - b.budget.used(), 0);
  filler.lease->finished();
  // A judged trickle finds only parked and faster holders: refused.
  EXPECT_EQ(trickle.lease->grow_to(trickle.lease->held() + 1, nullptr), Budget::Grant::refused);
  EXPECT_EQ(*one_old.asked + *one_new.asked + *two.asked + *fast.asked, 0);
  // The fast upload asking: the trickle goes first, then "one" (300 KiB
  // parked, more than "two"), its newest first.
  EXPECT_EQ(fast.lease->grow_to(fast.lease->held() + 100 * KiB, nullptr), Budget::Grant::waiting);
  EXPECT_EQ(*trickle.asked, 1);
  EXPECT_EQ(*one_new.asked, 1);
  EXPECT_EQ(*one_old.asked + *two.asked + *fast.asked + *two_fast.asked, 0);
  // A new body (long to come, at the speed presumed for it) finds only
  // finished ones and faster ones left: refused.
  detail::BudgetLease newcomer(b.budget, "new");
  newcomer.expect(1024 * KiB);
  EXPECT_EQ(newcomer.grow_to(100 * KiB, nullptr), Budget::Grant::refused);
  EXPECT_EQ(*one_old.asked + *two.asked, 0);
  // A fast upload of "two", which has a whole body waiting itself: refused,
  // nothing ended for it.
  EXPECT_EQ(two_fast.lease->grow_to(two_fast.lease->held() + 100 * KiB, nullptr), Budget::Grant::refused);
  EXPECT_EQ(*one_old.asked + *two.asked, 0);
}

// A body paused for room: its time waiting is not counted as slowness.
TEST(SharedBudget, TimeWaitingForRoomIsNotSlowness) {
  Budget b(300 * KiB, 300 * KiB, KiB);
  auto waiter = b.hold("waiter", 16 * KiB, 30000);
  auto trickle = b.hold("trickle", 17 * KiB, 1200);
  Budget::run(4s, {&waiter, &trickle});
  // The waiter asks; the trickle gives way but is slow to go: the waiter
  // waits a minute.
  auto steady = b.hold("steady", 140 * KiB);
  auto filler = b.hold("filler", 300 * KiB - b.budget.used(), 0);
  filler.lease->finished();
  waiter.lease->brought(16 * KiB);
  EXPECT_EQ(waiter.lease->grow_to(waiter.lease->held() + 16 * KiB, nullptr), Budget::Grant::waiting);
  EXPECT_EQ(*trickle.asked, 1);
  TestClock::advance(60s);
  steady.lease->brought(30000);  // 10 KB/s over its window
  // A newcomer needs more than the trickle frees: the paused waiter is as
  // fast as it was (30 KB/s), so the steady upload, which would keep its
  // memory longer, goes, not the waiter.
  detail::BudgetLease newcomer(b.budget, "new");
  EXPECT_EQ(newcomer.grow_to(10 * KiB, nullptr), Budget::Grant::waiting);
  EXPECT_EQ(*steady.asked, 1);
  EXPECT_EQ(*waiter.asked, 0);
}

TEST(SharedBudget, ChargedMemoryOverTheLimitIsGivenBackByTheSlowest) {
  Budget b(100 * KiB, 100 * KiB, KiB);
  auto reader = b.hold("reader", 0);
  reader.lease->charge(80 * KiB);  // an answer its client does not read
  auto other = b.hold("other", 0);
  other.lease->charge(60 * KiB);
  b.budget.serve();  // both in their first second: neither could show its speed yet
  EXPECT_EQ(*reader.asked + *other.asked, 0);
  TestClock::advance(detail::kJudgeAfter);
  other.lease->brought(200 * KiB);  // this one's client reads
  b.budget.serve();
  EXPECT_EQ(*reader.asked, 1);
  EXPECT_EQ(*other.asked, 0);
}

// Room that frees is held for a refused client that waits its Retry-After,
// across all the reads of the body it sends again; one that comes back
// sooner loses it, and is held nothing again until it would have lapsed.
TEST(SharedBudget, RoomIsHeldForAClientThatWaitsItsRetryAfterAndNotForOneThatAsksAgainAtOnce) {
  Budget b(100 * KiB, 60 * KiB, KiB);
  auto one = b.hold("one", 50 * KiB);
  auto two = b.hold("two", 50 * KiB);
  one.lease->finished();  // no holder may give way here
  two.lease->finished();
  {
    detail::BudgetLease polite(b.budget, "polite");
    polite.expect(30 * KiB);
    EXPECT_EQ(polite.grow_to(KiB, nullptr), Budget::Grant::refused);
  }
  // What it was to take, with the room of its last read (a step).
  EXPECT_EQ(b.budget.held_for_refused(), 31 * KiB);
  one.lease.reset();  // 50 KiB free, 31 of it held for "polite"
  detail::BudgetLease eager(b.budget, "eager");
  EXPECT_FALSE(eager.try_grow_to(20 * KiB));
  EXPECT_TRUE(eager.try_grow_to(19 * KiB));
  TestClock::advance(detail::kRetryAfter);
  // Back after its Retry-After: the room is its own, read after read.
  detail::BudgetLease back(b.budget, "polite");
  back.expect(30 * KiB);
  for (std::size_t n = 10 * KiB; n <= 31 * KiB; n += 7 * KiB) {
    EXPECT_EQ(back.grow_to(n, nullptr), Budget::Grant::granted) << n;
    EXPECT_FALSE(eager.try_grow_to(eager.held() + KiB)) << n;
  }
  back.finished();
  EXPECT_EQ(b.budget.held_for_refused(), 0u);

  // Two that ask again every 50 ms: a place at the first refusal, lost at
  // the second, none again until it would have lapsed.
  auto hog = b.hold("hog", 0);
  hog.lease->charge(100 * KiB - b.budget.used());
  hog.lease->finished();
  for (int i = 0; i < 40; ++i) {
    for (const char* client : {"asker1", "asker2"}) {
      detail::BudgetLease again(b.budget, client);
      again.expect(4 * KiB);
      EXPECT_EQ(again.grow_to(KiB, nullptr), Budget::Grant::refused);
    }
    EXPECT_LE(b.budget.held_for_refused(), i == 0 ? 10 * KiB : 0) << i;
    TestClock::advance(50ms);
    b.budget.serve();
  }
  // 2 s on: nothing is held for them.
  EXPECT_EQ(b.budget.held_for_refused(), 0u);
}

// A form's parts take more than its length (records, size classes): the
// room held for its client is what it will take once whole, so that the
// form sent again is read whole within it.
TEST(SharedBudget, RoomHeldForARefusedFormIsWhatItWillTakeNotItsLength) {
  Budget b(100 * KiB, 60 * KiB, KiB);
  auto one = b.hold("one", 50 * KiB);
  auto two = b.hold("two", 50 * KiB);
  one.lease->finished();
  two.lease->finished();
  const auto form = [&](detail::BudgetLease& lease) {
    lease.expect(30 * KiB);
    lease.expect_room(40 * KiB);
  };
  {
    detail::BudgetLease refused(b.budget, "form");
    form(refused);
    EXPECT_EQ(refused.grow_to(KiB, nullptr), Budget::Grant::refused);
  }
  EXPECT_EQ(b.budget.held_for_refused(), 41 * KiB);
  one.lease.reset();  // 50 KiB free, 41 of it held for "form"
  detail::BudgetLease eager(b.budget, "eager");
  EXPECT_FALSE(eager.try_grow_to(10 * KiB));
  EXPECT_TRUE(eager.try_grow_to(9 * KiB));
  TestClock::advance(detail::kRetryAfter);
  detail::BudgetLease back(b.budget, "form");
  form(back);
  for (std::size_t n = 10 * KiB; n <= 41 * KiB; n += 31 * KiB / 3)
    EXPECT_EQ(back.grow_to(n, nullptr), Budget::Grant::granted) << n;
}

TEST(SharedBudget, ARequestThreadWaitsForTheRoomMadeForIt) {
  Budget b(100, 60, 10);
  auto big = b.hold("big", 60);
  auto mid = b.hold("mid", 40);
  mid.lease->finished();
  TestClock::advance(detail::kSpeedWindow);
  detail::BudgetLease json(b.budget, "small");
  std::thread freer([&] {
    while (*big.asked == 0) std::this_thread::sleep_for(1ms);
    big.lease.reset();
  });
  EXPECT_TRUE(json.hold_at_least(25));
  freer.join();
  EXPECT_EQ(json.held(), 30u);
  EXPECT_EQ(*mid.asked, 0);
}


// A body that ends unfinished and slow: its client's next bodies are
// judged at once, so reopening at once buys no first second, and what a
// burst brings counts for half a second only; a whole body of the client
// clears it.
TEST(SharedBudget, AClientsSlowEndCarriesToItsNextBodyUntilOneIsWhole) {
  Budget b(400 * KiB, 400 * KiB, KiB);
  auto upload = b.hold("upload", 16 * KiB, 30000);
  auto trickle = b.hold("trickle", 100 * KiB, 1200);
  trickle.lease->carry_speed();
  trickle.lease->expect(1024 * KiB);
  Budget::run(4s, {&upload, &trickle});
  trickle.lease.reset();  // ended unfinished, at 1.2 KB/s
  // Back at once with a burst: judged by what it brings, the burst for
  // half a second; then by its trickle, it may end no upload, and is slow
  // itself.
  auto again = b.hold("trickle", 0);
  again.lease->carry_speed();
  again.lease->expect(1024 * KiB);
  EXPECT_EQ(again.lease->grow_to(176 * KiB, nullptr), Budget::Grant::granted);
  again.lease->brought(176 * KiB);
  EXPECT_FALSE(again.lease->slow());
  for (int i = 0; i < 2; ++i) {
    TestClock::advance(250ms);
    again.lease->brought(300);
  }
  EXPECT_TRUE(again.lease->slow());
  auto filler = b.hold("filler", 400 * KiB - b.budget.used(), 0);
  filler.lease->finished();
  EXPECT_EQ(again.lease->grow_to(again.lease->held() + 16 * KiB, nullptr), Budget::Grant::refused);
  EXPECT_EQ(*upload.asked, 0);
  // The upload asking ends it at once, in its first second.
  EXPECT_EQ(upload.lease->grow_to(upload.lease->held() + 16 * KiB, nullptr), Budget::Grant::waiting);
  EXPECT_EQ(*again.asked, 1);
  again.lease.reset();
  // A whole body of the client: its next one starts afresh.
  auto whole = b.hold("trickle", 0);
  whole.lease->carry_speed();
  EXPECT_TRUE(whole.lease->slow());
  whole.lease->finished();
  whole.lease.reset();
  detail::BudgetLease fresh(b.budget, "trickle");
  fresh.carry_speed();
  EXPECT_FALSE(fresh.slow());
}

// A client refused again keeps its turn in the line, and the room held
// for it lasts through waits that double; a body that took its place and
// has begun to arrive waits for its room when first in the line, and is
// refused (keeping its turn) behind a body being read into the room held
// before it.
TEST(SharedBudget, AClientDoublingItsWaitKeepsItsTurnAndTheRoomHeldForIt) {
  Budget b(100 * KiB, 60 * KiB, KiB);
  auto hog = b.hold("hog", 0);
  hog.lease->charge(100 * KiB);
  hog.lease->finished();
  const auto refuse = [&](const char* client) {
    detail::BudgetLease l(b.budget, client);
    l.expect(20 * KiB);
    EXPECT_EQ(l.grow_to(KiB, nullptr), Budget::Grant::refused) << client;
  };
  refuse("first");
  refuse("second");
  // Both double their waits: 1 s, 2 s, 4 s, 8 s, refused each time; the
  // room held for each (21 KiB) stays, and "second" stays behind "first".
  for (const auto wait : {1s, 2s, 4s, 8s}) {
    TestClock::advance(wait);
    b.budget.serve();
    EXPECT_EQ(b.budget.held_for_refused(), 42 * KiB) << wait.count();
    refuse("first");
    refuse("second");
  }
  TestClock::advance(1s);
  hog.lease->shrink_to(30 * KiB);  // 70 KiB free; 42 of it held for the two
  detail::BudgetLease newcomer(b.budget, "newcomer");
  EXPECT_FALSE(newcomer.try_grow_to(29 * KiB));
  // "second" comes back: the room held for "first" before it is not its.
  detail::BudgetLease second(b.budget, "second");
  second.expect(20 * KiB);
  EXPECT_EQ(second.grow_to(KiB, nullptr), Budget::Grant::granted);
  auto filler = b.hold("filler", 0);
  filler.lease->charge(100 * KiB - b.budget.used() - 21 * KiB);
  filler.lease->finished();
  // "first" comes back: its body is read from the room held for it.
  detail::BudgetLease first(b.budget, "first");
  first.expect(20 * KiB);
  EXPECT_EQ(first.grow_to(5 * KiB, nullptr), Budget::Grant::granted);
  // Room for "first" only: "second", behind a body being read into it, is
  // refused part-way.
  EXPECT_EQ(second.grow_to(2 * KiB, nullptr), Budget::Grant::refused);
  // "first" is read whole from the room held for it, and when the budget
  // has none for a step, it waits for it.
  for (std::size_t n = 9 * KiB; n <= 13 * KiB; n += 4 * KiB)
    EXPECT_EQ(first.grow_to(n, nullptr), Budget::Grant::granted) << n;
  auto more = b.hold("more", 0);
  more.lease->charge(100 * KiB - b.budget.used());
  more.lease->finished();
  int resumed = 0;
  EXPECT_EQ(first.grow_to(17 * KiB, [&] { ++resumed; }), Budget::Grant::waiting);
  more.lease.reset();
  EXPECT_EQ(resumed, 1);
}


// Where a body that took its client's place stands when the budget has no
// room for its next step: first in the line, or behind places held for
// clients not back yet (refused and away, or refused again a moment ago),
// it waits for the room after theirs; behind a body being read into the
// room held for it, it is refused and keeps its turn. Room is granted in
// the line's order: the client before it that comes back meanwhile is
// granted its room first.
TEST(SharedBudget, ABodyThatTookItsPlaceWaitsBehindClientsNotBackYet) {
  enum class Ahead { nobody, away, refused_again, arriving, back_too_soon };
  struct Row {
    const char* rule;
    Ahead ahead;
    Budget::Grant grant;
  };
  const Row rows[] = {
      {"first in the line: it waits", Ahead::nobody, Budget::Grant::waiting},
      {"behind a client refused and not back yet: it waits", Ahead::away, Budget::Grant::waiting},
      {"behind a client refused again a moment ago: it waits", Ahead::refused_again, Budget::Grant::waiting},
      {"behind a body being read into the room held for it: refused", Ahead::arriving, Budget::Grant::refused},
      {"behind a client that came back too soon (nothing held for it): it waits", Ahead::back_too_soon,
       Budget::Grant::waiting},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    Budget b(100 * KiB, 60 * KiB, KiB);
    auto hog = b.hold("hog", 0);
    hog.lease->charge(100 * KiB);
    hog.lease->finished();
    const auto body = [&](const char* client) {
      auto l = std::make_unique<detail::BudgetLease>(b.budget, client);
      l->expect(20 * KiB);
      return l;
    };
    // The hog gives back what leaves `n` free.
    const auto leave_free = [&](std::size_t n) {
      hog.lease->shrink_to(hog.lease->held() - (b.budget.used() + n - b.budget.limit()));
    };
    // "ahead" and then "asker" are refused (21 KiB held for each).
    for (const char* client : {"ahead", "asker"}) {
      if (r.ahead == Ahead::nobody && client == std::string("ahead")) continue;
      EXPECT_EQ(body(client)->grow_to(KiB, nullptr), Budget::Grant::refused);
    }
    if (r.ahead == Ahead::back_too_soon) {
      TestClock::advance(500ms);
      EXPECT_EQ(body("ahead")->grow_to(KiB, nullptr), Budget::Grant::refused);
    }
    TestClock::advance(detail::kRetryAfter);
    if (r.ahead == Ahead::refused_again) {
      EXPECT_EQ(body("ahead")->grow_to(KiB, nullptr), Budget::Grant::refused);
    }
    std::unique_ptr<detail::BudgetLease> ahead;
    if (r.ahead == Ahead::arriving) {
      leave_free(4 * KiB);
      ahead = body("ahead");
      EXPECT_EQ(ahead->grow_to(4 * KiB, nullptr), Budget::Grant::granted);
    }
    // Room for the bytes that come with the head of "asker"'s body, and
    // none for its next step.
    leave_free(KiB);
    auto asker = body("asker");
    asker->charge(KiB);
    int resumed = 0;
    EXPECT_EQ(asker->grow_to(2 * KiB, [&] { ++resumed; }), r.grant);
    if (r.ahead != Ahead::away) continue;
    // "ahead" comes back and waits for a step of its own: room for that
    // step is granted to it, not to "asker" behind it.
    ahead = body("ahead");
    ahead->charge(KiB);
    int ahead_resumed = 0;
    EXPECT_EQ(ahead->grow_to(4 * KiB, [&] { ++ahead_resumed; }), Budget::Grant::waiting);
    leave_free(3 * KiB);
    EXPECT_EQ(ahead_resumed, 1);
    EXPECT_EQ(resumed, 0);
    // Once the room still held for "ahead" (17 KiB) is free besides,
    // "asker" has its step.
    leave_free(17 * KiB);
    EXPECT_EQ(resumed, 0);
    leave_free(18 * KiB);
    EXPECT_EQ(resumed, 1);
  }
}

}  // namespace
