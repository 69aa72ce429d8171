// Who a client is for the engine's per-client limits, and the engine's own
// shared budgets.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/lent_thread.h"
#include "http_test_kit.h"
#include "server/http/client_identity.h"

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
      {"2001:db8::5", 500, "2001:db8::5"},  // held to 128
      {"fe80::1:2%eth0", 64, "fe80::/64"},  // the zone does not name another client
      {"::1", 64, "::/64"},
      {"", 64, ""},
      {"not:an:address", 64, "not:an:address"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_key(c.address, c.prefix), c.key) << c.address << "/" << c.prefix;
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
    ServerOptions options;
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

}  // namespace
