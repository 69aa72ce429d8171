#pragma once
// Who a client is, for every per-client limit of the server (connections,
// body budget, event streams, recognitions, MCP sessions): its address,
// with IPv6 addresses grouped by their network prefix, since one host or
// site holds a whole /64 (millions of addresses) as easily as one.
//
//   client_key("203.0.113.7", 64)             -> "203.0.113.7"
//   client_key("2001:db8:1:2:aa:bb:cc:dd", 64) -> "2001:db8:1:2::/64"
//   client_key("2001:db8::5", 128)            -> "2001:db8::5"
//
// Behind a reverse proxy every client shares the proxy's address, so they
// share one key (no forwarded header is trusted).
#include <string>
#include <string_view>

namespace zantrel::web {

// The key of the client at `address` (as the engine writes a peer address:
// IPv4 dotted, IPv4-mapped IPv6 already turned into IPv4, IPv6 perhaps with
// a zone). IPv4 addresses are their own key; an IPv6 address is cut to its
// first `ipv6_prefix` bits (0..128; 128 keeps it whole) and written as
// "network/prefix", its zone dropped. Text that is no address is its own key.
// ValueError for a prefix outside 0..128.
std::string client_key(std::string_view address, int ipv6_prefix);

}  // namespace zantrel::web
