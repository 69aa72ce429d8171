/*
 * Builds a client's key: IPv6 text loses its bits past the prefix and gains "/prefix"; anything
 * else is returned as given.
 */
#include "server/http/client_identity.h"

#include <arpa/inet.h>

#include "common/errors.h"

namespace zantrel::web {

std::string client_key(std::string_view address, int ipv6_prefix) {
  if (ipv6_prefix < 0 || ipv6_prefix > 128)
    throw ValueError("an IPv6 prefix has 0 to 128 bits, not " + std::to_string(ipv6_prefix));
  // No colon means IPv4, or text that is no address.
  if (address.find(':') == std::string_view::npos) return std::string(address);
  const std::string text(address.substr(0, address.find('%')));  // without its zone
  unsigned char bytes[16];
  if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::string(address);
  // Every bit from the prefix on is cleared; with 60, that is the low four bits of byte 7 and all
  // of bytes 8 to 15.
  for (int bit = ipv6_prefix; bit < 128; ++bit) bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  char out[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, bytes, out, sizeof out)) return std::string(address);
  if (ipv6_prefix == 128) return out;
  return std::string(out) + "/" + std::to_string(ipv6_prefix);
}

}  // namespace zantrel::web
