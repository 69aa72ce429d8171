// Who a client is for the engine's per-client limits, and the engine's own
// shared budgets.
#include <gtest/gtest.h>

#include "server/http/client_identity.h"

using namespace zantrel;
using namespace zantrel::web;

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

}  // namespace
