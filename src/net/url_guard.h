#pragma once
// Fetching a URL on a client's behalf (server-side request forgery guard).
//
// A client may name any URL; the server must not become its way into the
// machine itself, the local network or a cloud metadata service. One guard
// serves every place that downloads a client's URL:
//
//   const net::CheckedUrl target = net::check_fetch_url(url);   // the decision
//   std::string bytes = net::fetch_checked(target, {.max_bytes = limit});
//
// or both at once with net::fetch_url(url, options).
//
// The decision, in this order:
//   1. the URL is split as libcurl will read it (host lower-cased, IPv4
//      numbers normalised, international names in their ASCII form);
//   2. a host name (not an address literal) that begins with "localhost",
//      "0.0.0.0", "metadata.google.internal" or "169.254.169.254" is refused;
//   3. the scheme must be http or https (otherwise a FetchError);
//   4. the host is resolved (an address literal stands for itself) and the
//      URL is refused when ANY of its addresses is not globally reachable
//      (is_globally_reachable; IPv4-mapped and other IPv4-embedding IPv6
//      forms are judged by their IPv4 address), unless the address lies in
//      a range of ZANTREL_URL_FETCH_ALLOW.
// A refusal is a UrlRefused error, whose text is kUrlRefusedText.
//
// The download then connects only to the checked addresses (pinned; no
// second name lookup that could answer differently, and each connection's
// address checked again as its socket is made: one not among them is
// refused, UrlRefused), uses no proxy, follows no redirect (a 3xx answer is
// a failure like any other non-2xx answer), and stops at max_bytes and at
// the overall time limit.
//
// ZANTREL_URL_FETCH_ALLOW: address ranges that are allowed although not
// globally reachable, in CIDR form, separated by commas or blanks
// ("127.0.0.1/32, 192.168.10.0/24, fd00::/8"); an address without a prefix
// length is one address. Default empty. An entry that is not a range makes
// every fetch fail with a FetchError naming it (a typo never silently
// widens or narrows the guard).
//
// Thread-safe: nothing here keeps state between calls.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

#include "common/errors.h"
#include "net/http_client.h"

namespace zantrel::net {

inline constexpr const char* kUrlRefusedText = "URLs pointing to private/internal networks are not allowed";

// The URL points at a private or internal destination. what() is kUrlRefusedText.
class UrlRefused : public ValueError {
 public:
  UrlRefused() : ValueError(kUrlRefusedText) {}
};

// The URL could not be fetched (malformed, unsupported scheme, unknown
// host, bad allow list, connection or transfer failure, error status,
// answer too large). The text says which; it never contains the URL's path
// or query.
class FetchError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four

  // Standard literals only: dotted-quad IPv4 ("127.0.0.1"; not "127.1") or
  // IPv6 ("::1", also in brackets). No zone ids.
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // The address of an AF_INET or AF_INET6 socket address (a name lookup's
  // answer); none for another family.
  static std::optional<IpAddress> of(const sockaddr* address);
  std::string to_string() const;
  // The IPv4 address an IPv6 address carries (IPv4-mapped ::ffff:a.b.c.d,
  // IPv4-compatible ::a.b.c.d, NAT64 64:ff9b::/96, 6to4 2002:AABB:CCDD::/48);
  // none for other addresses and for IPv4 itself.
  std::optional<IpAddress> embedded_v4() const;

  bool operator==(const IpAddress&) const = default;
};

// An address range such as 10.0.0.0/8 or fd00::/8.
struct Cidr {
  IpAddress base;
  int prefix = 0;

  // "ADDRESS/LEN" or a bare address (all bits). Bits beyond the prefix are
  // ignored. None when the text is not such a range.
  static std::optional<Cidr> parse(std::string_view text);
  // Same family only (an IPv4 range never matches an IPv6 address).
  bool contains(const IpAddress& address) const;
};

// False for addresses no public server has: unspecified, loopback, private
// (10/8, 172.16/12, 192.168/16, fc00::/7), shared (100.64/10), link-local
// (169.254/16, fe80::/10), IETF protocol, documentation and benchmarking
// ranges, multicast, reserved (240/4, broadcast, IPv6 outside 2000::/3),
// site-local, discard; IPv6 forms that carry an IPv4 address are judged by it.
bool is_globally_reachable(const IpAddress& address);

// The entries of a list in a setting, separated by commas or white space
// (views into `text`; none empty).
std::vector<std::string_view> list_entries(std::string_view text);

struct FetchPolicy {
  std::vector<Cidr> allow;
  // Set by read_env for a value with an entry that is not a range: every
  // check under this policy fails with this FetchError text.
  std::optional<std::string> fault;

  bool allowed(const IpAddress& address) const;
  // Reads ZANTREL_URL_FETCH_ALLOW; FetchError naming the first entry that is
  // not a range.
  static FetchPolicy from_env();
  // from_env for a program that reads its environment once and keeps the
  // policy (the server, at start): a malformed value is kept as `fault`
  // rather than thrown, so every fetch fails with it as it would have.
  static FetchPolicy read_env();
};

// Host name -> addresses. The system one uses getaddrinfo (numeric forms
// such as "127.1" or "2130706433" resolve as the C library reads them) and
// throws FetchError when the name does not resolve.
using Resolver = std::function<std::vector<IpAddress>(const std::string& host)>;
std::vector<IpAddress> system_resolve(const std::string& host);

// The text of a name that did not resolve: "Could not resolve host: NAME",
// then, for a getaddrinfo code (EAI_...), its reason as the C library
// words it ("... (Name or service not known)").
std::string could_not_resolve(const std::string& host, int gai_code = 0);

// A URL that passed the guard.
struct CheckedUrl {
  std::string url;     // as given
  std::string scheme;  // "http" or "https"
  std::string host;    // as libcurl reads it (lower case; IPv6 without brackets)
  int port = 0;
  bool host_is_literal = false;
  // The addresses a download may connect to: every address of the host
  // was checked (all allowed), and of those the first
  // kMostAddressesOfAFamily of each family are kept, in the order found.
  std::vector<IpAddress> addresses;
};

// The addresses of each family a download tries, at most. libcurl gives an
// address that has another of its family after it half of what is left of
// the connect limit (of 30 s: 15, 7.5, 3.75, 1.9 and 1.9 s for five), so a
// sixth would leave the last two under 1 s, less than the kernel waits
// before it sends a lost SYN again; and each is a connection made on a
// client's behalf, so a name of thousands of addresses tries no more.
inline constexpr std::size_t kMostAddressesOfAFamily = 5;

// The decision (see the top of this file). Never connects; only resolves.
CheckedUrl check_fetch_url(std::string_view url, const FetchPolicy& policy, const Resolver& resolve = system_resolve);

// The same decision in two halves, for a caller that looks names up itself
// (fetch_loop.h), the URL split once: steps 1 to 3, and 4 for an address
// literal, which then has its address and has passed; for a host name
// `addresses` is left empty, and once the name is looked up the addresses
// found go to check_found_addresses, which ends the decision (step 4,
// "Could not resolve host: NAME" when none was found) and keeps those a
// download tries.
CheckedUrl check_before_lookup(std::string_view url, const FetchPolicy& policy);
void check_found_addresses(CheckedUrl& target, std::vector<IpAddress> found, const FetchPolicy& policy);
// With the policy of the environment, read at each call (a program that
// uses the library alone; the server reads it once at start).
CheckedUrl check_fetch_url(std::string_view url);

struct FetchOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // Longest wait for the next bytes of the answer.
  std::chrono::milliseconds read_timeout{30000};
  // The whole download, connection included.
  std::chrono::milliseconds total_timeout{60000};
  // Larger answers fail (announced or counted as they arrive).
  std::size_t max_bytes = std::size_t{100} << 20;
  // A download that brings fewer than min_rate bytes a second, averaged
  // over rate_window, fails ("Operation too slow. ..."): a server that
  // trickles its answer holds the download no longer than that. 0: none.
  std::size_t min_rate = 0;
  std::chrono::seconds rate_window{0};
  // Hooks for a caller that keeps the bytes itself. on_length is told the
  // answer's announced length (Content-Length, within max_bytes) before its
  // first byte; on_data is handed the bytes as they arrive, which are then
  // not kept (fetch_checked returns ""); keep_going is asked about once a
  // second and at each arrival. Any of them returning false stops the
  // download: fetch_checked then returns what it kept, and the caller knows
  // why it stopped.
  std::function<bool(std::size_t length)> on_length = nullptr;
  std::function<bool(std::string_view bytes)> on_data = nullptr;
  std::function<bool()> keep_going = nullptr;
  // In place of on_data, for a download its caller drives (CheckedFetch):
  // the bytes may also be left for later (http::Take::later), pausing the
  // download until it is resumed, when the same bytes come again. Time
  // paused counts against the total limit only.
  std::function<http::Take(std::string_view bytes)> take_data = nullptr;
};

// One GET of a checked URL, connecting to its checked addresses only. The
// body of a 2xx answer; FetchError for anything else ("Client error '404
// Not Found'", "Redirect response '302 Found'", "Response too large: more
// than N bytes", connection, time-out and slow-download failures). When a
// hook of `options` stops the download, what was kept so far.
std::string fetch_checked(const CheckedUrl& target, const FetchOptions& options = {});

// fetch_checked as a transfer its caller drives (many at once on one
// thread: net/fetch_loop.h); fetch_checked drives one to its end itself.
// Made on any thread, then used only by the thread that drives it.
class CheckedFetch {
 public:
  // FetchError when `target` has no address.
  CheckedFetch(const CheckedUrl& target, FetchOptions options);
  ~CheckedFetch();
  CheckedFetch(const CheckedFetch&) = delete;
  CheckedFetch& operator=(const CheckedFetch&) = delete;

  http::Transfer& transfer();
  // What fetch_checked returns or throws, once libcurl reports the download
  // done with `code` (a CURLcode), or its driver stopped it
  // (transfer().stopped(), then 0).
  std::string finish(int code);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// check_fetch_url with the environment's policy, then fetch_checked.
std::string fetch_url(std::string_view url, const FetchOptions& options = {});

}  // namespace zantrel::net
