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

// A budget of 10 steps of 10 bytes, 6 steps a client.
struct Budget {
  detail::SharedBudget budget{100, 60, 10};
  using Grant = detail::BudgetLease::Grant;

  // A lease that counts how often it was asked to give way.
  struct Holder {
    std::unique_ptr<detail::BudgetLease> lease;
    std::shared_ptr<int> asked = std::make_shared<int>(0);
  };
  Holder hold(const std::string& client, std::size_t n) {
    Holder h;
    h.lease = std::make_unique<detail::BudgetLease>(budget, client, [asked = h.asked] { ++*asked; });
    EXPECT_EQ(h.lease->grow_to(n, nullptr), Grant::granted) << client << " " << n;
    return h;
  }
};

TEST(SharedBudget, ChargesInStepsWithinTheLimitAndEachClientsShare) {
  Budget b;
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
  // Full, and no client holds more than the one asking: refused at once.
  detail::BudgetLease late(b.budget, "c");
  EXPECT_EQ(late.grow_to(1, nullptr), Budget::Grant::refused);
  EXPECT_FALSE(late.try_grow_to(1));
  EXPECT_EQ(*a.asked + *c.asked, 0);
  a.lease.reset();
  EXPECT_EQ(b.budget.used(), 50u);
  EXPECT_EQ(b.budget.held_by("a"), 0u);
}

TEST(SharedBudget, TheBiggestHolderGivesWaySlowestFirstAndTheRoomGoesToWhoWaits) {
  Budget b;
  auto slow = b.hold("big", 30);
  std::this_thread::sleep_for(1100ms);  // by now it has brought fewer bytes a second
  auto fast = b.hold("big", 30);
  auto small = b.hold("small", 20);
  // A newcomer holding less than "big": the slowest of "big" gives way and
  // the newcomer waits for its room; a lease that gives way grows no more.
  int resumed = 0;
  detail::BudgetLease newcomer(b.budget, "new");
  EXPECT_EQ(newcomer.grow_to(30, [&] { ++resumed; }), Budget::Grant::waiting);
  EXPECT_EQ(*slow.asked, 1);
  EXPECT_EQ(*fast.asked + *small.asked, 0);
  EXPECT_EQ(slow.lease->grow_to(40, nullptr), Budget::Grant::refused);
  // The free room is the waiting lease's: others wait behind it.
  detail::BudgetLease other(b.budget, "other");
  EXPECT_FALSE(other.try_grow_to(10));
  slow.lease.reset();
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(newcomer.held(), 30u);
  EXPECT_TRUE(other.try_grow_to(20));
  EXPECT_EQ(b.budget.used(), 100u);
  EXPECT_EQ(b.budget.waiting(), 0u);
  // "new" now holds as much as "big": nobody gives way for it.
  EXPECT_EQ(newcomer.grow_to(40, [&] { ++resumed; }), Budget::Grant::refused);
  EXPECT_EQ(*fast.asked + *small.asked, 0);
}

TEST(SharedBudget, AWholeBodyThatWaitsGivesWayFirstAndAFastOneNever) {
  // Bytes as an upload brings them: 1 MiB, in 1 KiB steps.
  detail::SharedBudget budget(1 << 20, 1 << 20, 1024);
  int ended_fast = 0, ended_parked = 0, ended_slow = 0;
  detail::BudgetLease fast(budget, "big", [&] { ++ended_fast; });
  ASSERT_EQ(fast.grow_to(600 << 10, nullptr), detail::BudgetLease::Grant::granted);  // 600 KiB just now
  detail::BudgetLease slower(budget, "big", [&] { ++ended_slow; });
  ASSERT_EQ(slower.grow_to(100 << 10, nullptr), detail::BudgetLease::Grant::granted);
  detail::BudgetLease newcomer(budget, "new");
  // Only bodies bringing 90 KiB and more a second could be ended: nobody
  // gives way.
  EXPECT_EQ(newcomer.grow_to(500 << 10, nullptr), detail::BudgetLease::Grant::refused);
  EXPECT_EQ(ended_fast + ended_slow, 0);
  // A whole body whose request waits gives way however fast it came, and
  // before the others of its client.
  fast.park([&] { ++ended_parked; });
  EXPECT_EQ(newcomer.grow_to(400 << 10, nullptr), detail::BudgetLease::Grant::waiting);
  EXPECT_EQ(ended_parked, 1);
  EXPECT_EQ(ended_fast + ended_slow, 0);
}

TEST(SharedBudget, RoomThatFreesIsHeldForARefusedClientThatWaitsItsRetryAfter) {
  Budget b;
  auto one = b.hold("one", 50);
  auto two = b.hold("two", 50);
  // No holder may give way here (as a finished body may not), so a client
  // holding nothing is refused.
  one.lease->set_give_way(nullptr);
  two.lease->set_give_way(nullptr);
  detail::BudgetLease polite(b.budget, "polite");
  EXPECT_EQ(polite.grow_to(30, nullptr), Budget::Grant::refused);
  one.lease.reset();  // 50 free; 30 of it held for "polite"
  detail::BudgetLease eager(b.budget, "eager");
  EXPECT_FALSE(eager.try_grow_to(30));
  EXPECT_TRUE(eager.try_grow_to(20));
  // "polite" comes back before its Retry-After: not yet its room.
  detail::BudgetLease early(b.budget, "polite");
  EXPECT_EQ(early.grow_to(30, nullptr), Budget::Grant::refused);
  std::this_thread::sleep_for(detail::kRetryAfter);
  detail::BudgetLease back(b.budget, "polite");
  EXPECT_EQ(back.grow_to(30, nullptr), Budget::Grant::granted);
  // The hold is used: the next refusal starts a new one.
  EXPECT_EQ(b.budget.used(), 100u);
}

TEST(SharedBudget, ARequestThreadWaitsForTheRoomMadeForIt) {
  Budget b;
  auto big = b.hold("big", 60);
  auto mid = b.hold("mid", 40);
  detail::BudgetLease json(b.budget, "small");
  std::thread freer([&] {
    while (*big.asked == 0) std::this_thread::sleep_for(1ms);
    big.lease.reset();
  });
  EXPECT_TRUE(json.take_more(25));
  freer.join();
  EXPECT_EQ(json.held(), 30u);
  EXPECT_EQ(*mid.asked, 0);
}

}  // namespace
