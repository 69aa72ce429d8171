#include "net/url_rules.h"

#include <arpa/inet.h>

#include "common/ascii.h"
#include "net/http_client.h"

namespace zantrel::net {

bool is_loopback_host(std::string_view host_in) {
  std::string host = ascii_lower(host_in);
  if (host == "localhost" || host == "localhost.") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) {
    // IPv6, perhaps with a zone ("%lo", or "%25lo" as a URL writes it).
    if (const auto zone = host.find('%'); zone != std::string::npos) host.erase(zone);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  // IPv4 as the C library reads it when it binds or connects ("127.1",
  // "0x7f.1", "2130706433"). inet_aton ends its number at white space and
  // ignores the rest, so only number characters are let through to it.
  if (host.empty() || host.find_first_not_of("0123456789abcdefx.") != std::string::npos) return false;
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) == 0) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

std::optional<std::string> refusal_of_insecure_url(std::string_view text) {
  const auto url = http::Url::parse(text);
  if (!url) return "not a valid address";
  const std::string scheme = url->scheme();
  if (scheme == "https") return std::nullopt;
  if (scheme == "http") {
    if (is_loopback_host(url->host())) return std::nullopt;
    return "an http address is allowed only on this machine (127.0.0.1, ::1, localhost); use https";
  }
  return "unsupported address scheme \"" + scheme + "\" (use https)";
}

}  // namespace zantrel::net
