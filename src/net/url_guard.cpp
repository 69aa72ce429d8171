/*
 * Decides whether a client-given URL may be fetched, then downloads it while connecting only to
 * the addresses it checked. check_before_lookup splits the URL and applies the address-literal or
 * host-name rule, then the scheme rule. check_found_addresses judges every resolved address
 * against is_globally_reachable and the FetchPolicy allow list, then keeps a few of each family.
 * CheckedFetch builds an http::Request pinned to those addresses, with hooks that refuse any other
 * socket address and stop non-2xx bodies. finish turns the transfer's end into a body, a
 * FetchError or UrlRefused.
 */
#include "net/url_guard.h"

#include "common/http_status.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/ascii.h"
#include "net/curl_api.h"
#include "net/http_client.h"

namespace zantrel::net {
namespace {

// Host-name prefixes refused outright, tested in this order.
constexpr const char* kBlockedPrefixes[] = {"localhost", "0.0.0.0", "metadata.google.internal",
                                            "169.254.169.254"};

// Parses the range text at each call; callers pass only the constant range strings in this file,
// each a valid CIDR.
bool in_range(const IpAddress& a, std::string_view cidr) { return Cidr::parse(cidr)->contains(a); }

bool v4_globally_reachable(const IpAddress& a) {
  // Special-purpose IPv4 ranges that no public server answers on.
  static const char* const kNotGlobal[] = {
      "0.0.0.0/8",       "10.0.0.0/8",      "100.64.0.0/10",   "127.0.0.0/8",     "169.254.0.0/16",
      "172.16.0.0/12",   "192.0.0.0/24",    "192.0.2.0/24",    "192.88.99.0/24",  "192.168.0.0/16",
      "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24",  "224.0.0.0/4",     "240.0.0.0/4",
  };
  for (const char* range : kNotGlobal)
    if (in_range(a, range)) return false;
  return true;
}

// The pieces of a URL the guard decides on; split_url fills all three.
struct UrlParts {
  std::string scheme, host;
  int port = 0;
};

// The URL split the way libcurl will read it when it connects.
UrlParts split_url(std::string_view text) {
  std::string why;
  const auto url = http::Url::parse(text, true, &why);
  if (!url) throw FetchError("Invalid URL: " + why);
  UrlParts parts{url->scheme(), url->host(), url->port()};
  // An empty host is refused here so the name rule and resolver never see an empty name.
  if (parts.host.empty()) throw FetchError("Invalid URL: no host name");
  return parts;
}

// An address passes if the allow list covers it or it is globally reachable; one failing address
// refuses the whole URL, so a name with one public and one private address is refused.
void check_addresses(const std::vector<IpAddress>& addresses, const FetchPolicy& policy) {
  for (const auto& a : addresses)
    if (!policy.allowed(a) && !is_globally_reachable(a)) throw UrlRefused();
}

// The name rule: host names that begin with an internal one.
void check_name(const std::string& name) {
  // rfind(prefix, 0) == 0 is a starts-with test: "localhost.example" is refused like "localhost",
  // while "my-localhost" is not.
  for (const char* prefix : kBlockedPrefixes)
    if (name.rfind(prefix, 0) == 0) throw UrlRefused();
}


// The failure text of a non-2xx answer.
std::string status_failure(int status) {
  // Classified by hundreds: 404 with its phrase gives "Client error '404 Not Found'"; anything
  // below 300, a status of 0 included, is "Informational response".
  const std::string kind = status >= 500   ? "Server error"
                           : status >= 400 ? "Client error"
                           : status >= 300 ? "Redirect response"
                                           : "Informational response";
  std::string text = std::to_string(status);
  // When the phrase is empty only the number is quoted.
  if (const std::string reason(http_reason_phrase(status)); !reason.empty()) text += " " + reason;
  return kind + " '" + text + "'";
}

}  // namespace

// ---------------------------------------------------------------- addresses

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  // Brackets are stripped so "[::1]" parses like "::1"; a colon then selects IPv6.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  IpAddress a;
  // For IPv4, bytes 4 to 15 stay zero, as in v4() and of(), so the defaulted == compares parsed
  // and resolved IPv4 addresses equal.
  if (s.find(':') == std::string::npos) {
    // inet_pton takes dotted quads only (unlike inet_aton's "127.1").
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  a.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

IpAddress IpAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

// Copies only the network-order address; port and IPv6 scope are dropped, so may_connect compares
// by address alone.
std::optional<IpAddress> IpAddress::of(const sockaddr* address) {
  if (!address) return std::nullopt;
  IpAddress a;
  if (address->sa_family == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else if (address->sa_family == AF_INET6) {
    a.v6 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  return a;
}

std::string IpAddress::to_string() const {
  // INET6_ADDRSTRLEN fits the longest text of either family; the text becomes a pinned address.
  char buffer[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

// Each form's four IPv4 bytes are taken from a fixed offset, e.g. 2002:c000:0201:: gives bytes 2
// to 5, 192.0.2.1.
std::optional<IpAddress> IpAddress::embedded_v4() const {
  if (!v6) return std::nullopt;
  const auto& b = bytes;
  auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i]) return false;
    return true;
  };
  auto tail = [&](int at) { return IpAddress::v4(b[at], b[at + 1], b[at + 2], b[at + 3]); };
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return tail(12);          // ::ffff:a.b.c.d
  // :: and ::1 (bytes 0 to 14 zero, last 0 or 1) stay IPv6 and fall to the 2000::/3 test, which
  // refuses them.
  if (zero(0, 12) && !(zero(12, 15) && b[15] <= 1)) return tail(12);           // ::a.b.c.d (not :: or ::1)
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return tail(12);  // 64:ff9b::/96
  if (b[0] == 0x20 && b[1] == 0x02) return tail(2);                            // 2002::/16
  return std::nullopt;
}

std::optional<Cidr> Cidr::parse(std::string_view text) {
  const auto slash = text.find('/');
  // substr with npos takes the whole text, so a bare address gets the full-length prefix, 32 or
  // 128.
  const auto base = IpAddress::parse(text.substr(0, slash));
  if (!base) return std::nullopt;
  const int bits = base->v6 ? 128 : 32;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > bits) return std::nullopt;
  }
  return Cidr{*base, prefix};
}

// Whole bytes are compared while 8 or more prefix bits remain, then a partial mask: for /10, byte
// 0 fully and byte 1 under 0xff << 6 = 0xc0. Prefix 0 matches every address of the family.
bool Cidr::contains(const IpAddress& address) const {
  if (address.v6 != base.v6) return false;
  int left = prefix;
  for (std::size_t i = 0; left > 0; ++i, left -= 8) {
    const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((address.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

bool is_globally_reachable(const IpAddress& address) {
  if (!address.v6) return v4_globally_reachable(address);
  if (const auto v4 = address.embedded_v4()) return v4_globally_reachable(*v4);
  // Global unicast is 2000::/3; everything else (::, ::1, fc00::/7,
  // fe80::/10, fec0::/10, ff00::/8, 100::/64, reserved blocks) is not.
  if (!in_range(address, "2000::/3")) return false;
  // Blocks inside global unicast that are still refused.
  static const char* const kNotGlobal[] = {"2001::/23", "2001:db8::/32", "3fff::/20"};
  for (const char* range : kNotGlobal)
    if (in_range(address, range)) return false;
  return true;
}

// An empty allow list allows nothing, leaving only the reachability rule.
bool FetchPolicy::allowed(const IpAddress& address) const {
  for (const auto& range : allow)
    if (range.contains(address)) return true;
  return false;
}

// An unset variable, or one holding only separators, gives an empty allow list; the first entry
// that does not parse throws, naming it.
FetchPolicy FetchPolicy::from_env() {
  FetchPolicy policy;
  const char* value = std::getenv("ZANTREL_URL_FETCH_ALLOW");
  if (!value) return policy;
  for (const std::string_view entry : list_entries(value)) {
    const auto range = Cidr::parse(entry);
    if (!range)
      throw FetchError("ZANTREL_URL_FETCH_ALLOW: '" + std::string(entry) + "' is not an address range (CIDR)");
    policy.allow.push_back(*range);
  }
  return policy;
}

// Runs of separators split once, so "a,, b" gives "a" and "b"; the views point into `text`, which
// must outlive them.
std::vector<std::string_view> list_entries(std::string_view text) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSeparators = ", \t\r\n";
  while (!text.empty()) {
    const auto start = text.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const auto end = text.find_first_of(kSeparators);
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return out;
}

// A malformed setting is kept as `fault`, so check_before_lookup throws the same text at every
// later call.
FetchPolicy FetchPolicy::read_env() {
  try {
    return from_env();
  } catch (const FetchError& e) {
    FetchPolicy refuses_all;
    refuses_all.fault = e.what();
    return refuses_all;
  }
}

// ---------------------------------------------------------------- decision

std::vector<IpAddress> system_resolve(const std::string& host) {
  // AF_UNSPEC asks for both families; SOCK_STREAM keeps an address from being listed once per
  // socket type, and std::find drops remaining repeats in found order.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) throw FetchError(could_not_resolve(host, rc));
  std::vector<IpAddress> out;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    const std::optional<IpAddress> a = IpAddress::of(ai->ai_addr);
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  freeaddrinfo(found);
  // Answers all of other families leave nothing usable and fail like an unknown name.
  if (out.empty()) throw FetchError(could_not_resolve(host));
  return out;
}

std::string could_not_resolve(const std::string& host, int gai_code) {
  std::string text = "Could not resolve host: " + host;
  if (gai_code != 0) text = text + " (" + gai_strerror(gai_code) + ")";
  return text;
}

CheckedUrl check_before_lookup(std::string_view url, const FetchPolicy& policy) {
  if (policy.fault) throw FetchError(*policy.fault);
  const UrlParts parts = split_url(url);
  // Only standard literals count as addresses; "127.1" goes through the name rule and then
  // getaddrinfo, whose answer is checked.
  const auto literal = IpAddress::parse(parts.host);
  // The name rule and the address-literal rule come before anything else,
  // so an internal target is refused whatever else is wrong with its URL.
  if (literal) check_addresses({*literal}, policy);
  else check_name(parts.host);
  if (parts.scheme != "http" && parts.scheme != "https")
    throw FetchError("Unsupported URL scheme '" + parts.scheme + "': only http and https are fetched");
  CheckedUrl out;
  out.url = std::string(url);
  out.scheme = parts.scheme;
  out.host = parts.host;
  out.port = parts.port;
  out.host_is_literal = literal.has_value();
  // A literal host already has its one address; check_fetch_url skips the lookup for it.
  if (literal) out.addresses = {*literal};
  return out;
}

void check_found_addresses(CheckedUrl& target, std::vector<IpAddress> found, const FetchPolicy& policy) {
  // Every found address is checked before trimming, so one past the kept limit can still refuse
  // the URL.
  if (found.empty()) throw FetchError(could_not_resolve(target.host));
  check_addresses(found, policy);
  // Indexed by a.v6: with seven IPv4 and two IPv6 answers, the first five IPv4 and both IPv6 are
  // kept in found order.
  std::size_t kept[2] = {0, 0};  // of each family
  target.addresses.clear();
  for (const IpAddress& a : found)
    if (kept[a.v6]++ < kMostAddressesOfAFamily) target.addresses.push_back(a);
}

CheckedUrl check_fetch_url(std::string_view url, const FetchPolicy& policy, const Resolver& resolve) {
  CheckedUrl out = check_before_lookup(url, policy);
  if (!out.host_is_literal) check_found_addresses(out, resolve(out.host), policy);
  return out;
}

// Reads the environment at each call, so a bad setting throws here from from_env.
CheckedUrl check_fetch_url(std::string_view url) { return check_fetch_url(url, FetchPolicy::from_env()); }

// ---------------------------------------------------------------- download

struct CheckedFetch::State {
  // The hooks capture this State by reference; it lives on the heap through unique_ptr, so its
  // address stays fixed while the transfer runs.
  const CheckedUrl target;
  const FetchOptions options;
  http::Request request;
  int status = 0;
  // Lets finish report UrlRefused rather than the connection error libcurl gives for the refused
  // socket.
  bool unchecked_address = false;  // a connection to an address not checked was refused
  std::optional<http::Transfer> transfer;

  State(const CheckedUrl& t, FetchOptions o) : target(t), options(std::move(o)) {}
};

CheckedFetch::CheckedFetch(const CheckedUrl& target, FetchOptions options)
    : state_(std::make_unique<State>(target, std::move(options))) {
  // Without an address there is nothing to pin and nothing may_connect would accept.
  if (target.addresses.empty()) throw FetchError("No checked address to connect to");
  State& s = *state_;
  const FetchOptions& o = s.options;
  http::Request& request = s.request;
  request.url = target.url;
  request.connect_timeout = o.connect_timeout;
  request.read_timeout = o.read_timeout;
  request.total_timeout = o.total_timeout;
  // A redirect or proxy would reach a host that was never checked.
  request.follow_redirects = false;
  request.no_proxy = true;
  for (const auto& a : target.addresses) request.pinned_addresses.push_back(a.to_string());
  // Whatever named the address (a pin, an address literal), a connection
  // goes to a checked address only.
  request.may_connect = [&s](const sockaddr& address) {
    // A socket address outside target.addresses is refused and flagged.
    const auto a = IpAddress::of(&address);
    const auto& checked = s.target.addresses;
    if (a && std::find(checked.begin(), checked.end(), *a) != checked.end()) return true;
    s.unchecked_address = true;
    return false;
  };

  request.max_body_bytes = o.max_bytes;
  // Both rate and window must be positive; either at zero leaves the low-speed limit off.
  if (o.min_rate > 0 && o.rate_window.count() > 0) {
    request.low_speed_bytes = static_cast<long>(o.min_rate);
    request.low_speed_window = o.rate_window;
  }
  // The body of a failed answer is not wanted.
  request.on_headers = [&s](const http::Response& head) {
    s.status = head.status;
    // Returning false stops the transfer before a non-2xx body; finish reads the status kept in
    // s.status.
    if (s.status < 200 || s.status > 299) return false;
    if (!s.options.on_length) return true;
    const std::string length = head.header("content-length");
    // Only plain decimal of at most 19 digits is parsed, which stays below 2^64, so stoull neither
    // throws nor overflows; otherwise on_length is not called.
    if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos)
      return true;
    const std::size_t announced = std::stoull(length);
    // A length past max_bytes fails as too large, as without the hook.
    return announced > s.options.max_bytes || s.options.on_length(announced);
  };
  // take_data is used in preference to on_data when both are set.
  if (o.take_data) {
    request.take_data = [&s](const char* data, std::size_t n) {
      return s.options.take_data(std::string_view(data, n));
    };
  } else if (o.on_data) {
    request.on_data = [&s](const char* data, std::size_t n) { return s.options.on_data(std::string_view(data, n)); };
  }
  request.keep_going = o.keep_going;
  try {
    s.transfer.emplace(request);
  } catch (const http::Error& e) {
    throw FetchError(e.what());
  }
}

CheckedFetch::~CheckedFetch() = default;

// The constructor either emplaced the transfer or threw, so it is set here.
http::Transfer& CheckedFetch::transfer() { return *state_->transfer; }

std::string CheckedFetch::finish(int code) {
  State& s = *state_;
  http::Response answer;
  try {
    answer = s.transfer->finish(code);
  } catch (const http::Error& e) {
    // After a refused socket, any transfer error is reported as UrlRefused.
    if (s.unchecked_address) throw UrlRefused();
    throw FetchError(e.what());
  }
  int status = s.status;
  // 0 means on_headers never ran, so the response's own status decides.
  if (status == 0) status = answer.status;
  if (status < 200 || status > 299) throw FetchError(status_failure(status));
  return std::move(answer.body);
}

std::string fetch_checked(const CheckedUrl& target, const FetchOptions& options) {
  CheckedFetch fetch(target, options);
  // Drives the whole transfer on this thread before finish reads its result.
  return fetch.finish(curl::easy_perform(static_cast<CURL*>(fetch.transfer().handle())));
}

std::string fetch_url(std::string_view url, const FetchOptions& options) {
  // The policy is read from the environment at this call.
  return fetch_checked(check_fetch_url(url), options);
}

}  // namespace zantrel::net
