// The guard for URLs fetched on a client's behalf. The decision is tested
// without connecting (a scripted resolver stands in for name lookups, so a
// refused address is never reached even if the guard were broken); the
// download is tested against stand-ins on 127.0.0.1 only.
#include "net/url_guard.h"

#include <gtest/gtest.h>

#include <set>

#include "fixtures/errors.h"
#include "fixtures/http_stub.h"
#include "fixtures/temp_home.h"
#include "net/http_client.h"

using namespace zantrel;
using namespace std::chrono_literals;

namespace {

// A resolver that answers from a table and records what it was asked.
struct ScriptedResolver {
  std::map<std::string, std::vector<std::string>> table;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  net::Resolver fn() const {
    return [table = table, asked = asked](const std::string& host) {
      asked->push_back(host);
      const auto it = table.find(host);
      if (it == table.end()) throw net::FetchError("Could not resolve host: " + host);
      std::vector<net::IpAddress> out;
      for (const auto& a : it->second) out.push_back(*net::IpAddress::parse(a));
      return out;
    };
  }
};

enum class Outcome { passes, refused, fails };

// The decision on `url`, made at once (`in_halves` false) or in its two
// halves with the name looked up between them (the URL split once), as
// the fetch loops make it.
Outcome decide(const std::string& url, const net::FetchPolicy& policy, const net::Resolver& resolve,
               bool in_halves = false) {
  try {
    if (!in_halves) {
      net::check_fetch_url(url, policy, resolve);
    } else {
      net::CheckedUrl target = net::check_before_lookup(url, policy);
      if (target.host_is_literal) {
        EXPECT_EQ(target.addresses.size(), 1u) << url;
      } else {
        EXPECT_TRUE(target.addresses.empty()) << url;
        net::check_found_addresses(target, resolve(target.host), policy);
      }
    }
    return Outcome::passes;
  } catch (const net::UrlRefused& e) {
    EXPECT_STREQ(e.what(), "URLs pointing to private/internal networks are not allowed");
    return Outcome::refused;
  } catch (const net::FetchError&) {
    return Outcome::fails;
  }
}

const char* name(Outcome o) { return o == Outcome::passes ? "passes" : o == Outcome::refused ? "refused" : "fails"; }

net::FetchPolicy allow(std::initializer_list<const char*> ranges) {
  net::FetchPolicy p;
  for (const char* r : ranges) p.allow.push_back(*net::Cidr::parse(r));
  return p;
}

}  // namespace

TEST(UrlGuard, DecisionTable) {
  ScriptedResolver dns;
  dns.table = {{"camera.example", {"127.0.0.1"}},
               {"public.example", {"93.184.216.34", "2606:2800:220:1::1"}},
               {"mixed.example", {"93.184.216.34", "10.0.0.5"}},
               {"mapped.example", {"::ffff:192.168.0.9"}}};
  struct Case {
    const char* url;
    Outcome outcome;
  };
  const Case cases[] = {
      // address literals, in every spelling libcurl accepts
      {"http://127.0.0.1/a.jpg", Outcome::refused},
      {"http://[::1]:8080/a.jpg", Outcome::refused},
      {"http://10.0.0.1/", Outcome::refused},
      {"http://172.16.4.4/", Outcome::refused},
      {"http://192.168.1.1/", Outcome::refused},
      {"http://100.64.0.1/", Outcome::refused},
      {"http://169.254.169.254/latest/meta-data/", Outcome::refused},
      {"http://0.0.0.0:8000/", Outcome::refused},
      {"http://224.0.0.1/", Outcome::refused},
      {"http://255.255.255.255/", Outcome::refused},
      {"http://127.1/", Outcome::refused},
      {"http://2130706433/", Outcome::refused},
      {"http://0x7f.0.0.1/", Outcome::refused},
      {"http://[::]/", Outcome::refused},
      {"http://[fe80::1]/", Outcome::refused},
      {"http://[fd00::1]/", Outcome::refused},
      {"http://[ff02::1]/", Outcome::refused},
      {"http://[2001:db8::1]/", Outcome::refused},
      {"http://[::ffff:127.0.0.1]/", Outcome::refused},
      {"http://[::ffff:7f00:1]/", Outcome::refused},
      {"http://[64:ff9b::a00:1]/", Outcome::refused},
      {"http://[2002:c0a8:101::1]/", Outcome::refused},
      {"ftp://127.0.0.1/x", Outcome::refused},
      // names: the prefix rule (any case), then every resolved address
      {"http://LOCALHOST/", Outcome::refused},
      {"http://localhost.attacker.example/", Outcome::refused},
      {"http://metadata.google.internal/computeMetadata/v1/", Outcome::refused},
      {"http://camera.example:8080/snap.jpg", Outcome::refused},
      {"http://Camera.Example/snap.jpg", Outcome::refused},
      {"http://mixed.example/", Outcome::refused},
      {"http://mapped.example/", Outcome::refused},
      // public destinations
      {"http://93.184.216.34/car.jpg", Outcome::passes},
      {"https://[2606:2800:220:1::1]/car.jpg", Outcome::passes},
      {"http://[::ffff:93.184.216.34]/car.jpg", Outcome::passes},
      {"https://public.example/car.jpg?size=large", Outcome::passes},
      // not fetchable at all
      {"ftp://93.184.216.34/car.jpg", Outcome::fails},
      {"file:///etc/passwd", Outcome::fails},
      {"http://", Outcome::fails},
      {"http://unknown.example/", Outcome::fails},
  };
  for (const auto& c : cases) EXPECT_EQ(name(decide(c.url, {}, dns.fn())), name(c.outcome)) << c.url;

  // Address literals never reach the resolver.
  const std::set<std::string> asked(dns.asked->begin(), dns.asked->end());
  EXPECT_EQ(asked, (std::set<std::string>{"camera.example", "mixed.example", "mapped.example", "public.example",
                                          "unknown.example"}));

  // Made in two halves, with the name looked up between them, the decision
  // is the same, and names are asked about as often (the internal names
  // refused before any lookup).
  dns.asked->clear();
  for (const auto& c : cases) EXPECT_EQ(name(decide(c.url, {}, dns.fn(), true)), name(c.outcome)) << c.url;
  EXPECT_EQ(std::set<std::string>(dns.asked->begin(), dns.asked->end()), asked);
}

TEST(UrlGuard, AllowListOpensRangesButNotTheNameRule) {
  ScriptedResolver dns;
  dns.table = {{"camera.lan", {"192.168.10.7"}}, {"printer.lan", {"192.168.20.7"}}};
  const net::FetchPolicy policy = allow({"127.0.0.1/32", "192.168.10.0/24", "fd00::/8"});
  EXPECT_EQ(decide("http://127.0.0.1:5000/x.jpg", policy, dns.fn()), Outcome::passes);
  EXPECT_EQ(decide("http://127.0.0.2:5000/x.jpg", policy, dns.fn()), Outcome::refused);
  EXPECT_EQ(decide("http://[fd00::5]/x.jpg", policy, dns.fn()), Outcome::passes);
  EXPECT_EQ(decide("http://camera.lan/x.jpg", policy, dns.fn()), Outcome::passes);
  EXPECT_EQ(decide("http://printer.lan/x.jpg", policy, dns.fn()), Outcome::refused);
  EXPECT_EQ(decide("http://localhost:5000/x.jpg", policy, dns.fn()), Outcome::refused);
}

TEST(UrlGuard, AllowListFromTheEnvironment) {
  {
    testkit::ScopedEnv env("ZANTREL_URL_FETCH_ALLOW", " 127.0.0.1/32,10.1.0.0/16  fd00::/8,");
    const net::FetchPolicy p = net::FetchPolicy::from_env();
    ASSERT_EQ(p.allow.size(), 3u);
    EXPECT_TRUE(p.allowed(net::IpAddress::v4(10, 1, 200, 3)));
    EXPECT_FALSE(p.allowed(net::IpAddress::v4(10, 2, 0, 1)));
    EXPECT_TRUE(p.allowed(*net::IpAddress::parse("fdab::1")));
    EXPECT_FALSE(p.allowed(*net::IpAddress::parse("::ffff:10.1.0.1")));  // families never mix
  }
  {
    testkit::ScopedEnv env("ZANTREL_URL_FETCH_ALLOW", std::nullopt);
    EXPECT_TRUE(net::FetchPolicy::from_env().allow.empty());
  }
  for (const char* bad : {"10.0.0.0/33", "10.0.0/8", "localhost", "10.0.0.0/", "::1/129"}) {
    testkit::ScopedEnv env("ZANTREL_URL_FETCH_ALLOW", std::string("127.0.0.1/32,") + bad);
    const auto f = testkit::failure_of([] { net::FetchPolicy::from_env(); });
    EXPECT_EQ(f.message, std::string("ZANTREL_URL_FETCH_ALLOW: '") + bad + "' is not an address range (CIDR)");
    // and the URL routes' check fails closed with the same text
    EXPECT_EQ(testkit::failure_of([] { net::check_fetch_url("http://93.184.216.34/"); }).message, f.message);
    // A policy kept from such a value (read once at start) fails every
    // check with it too, whatever the variable says later.
    const net::FetchPolicy kept = net::FetchPolicy::read_env();
    ASSERT_TRUE(kept.fault);
    EXPECT_EQ(*kept.fault, f.message);
    testkit::ScopedEnv fixed("ZANTREL_URL_FETCH_ALLOW", "127.0.0.1/32");
    const auto later = testkit::failure_of([&] { net::check_fetch_url("http://127.0.0.1:1/x.jpg", kept); });
    EXPECT_EQ(later.kind, "RuntimeError");
    EXPECT_EQ(later.message, f.message);
  }
}

// Every address a name has is checked, and of those a download tries the
// first few of each family, in the order found.
TEST(UrlGuard, ANameOfManyAddressesIsCheckedWholeAndCutToAFewOfEachFamily) {
  std::vector<net::IpAddress> found;
  for (int i = 0; i < 4000; ++i) found.push_back(net::IpAddress::v4(93, 184, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(1 + i % 250)));
  for (int i = 0; i < 7; ++i) found.insert(found.begin() + 3 * i, *net::IpAddress::parse("2606:2800:220:1::" + std::to_string(i + 1)));
  net::CheckedUrl target = net::check_before_lookup("http://many.example/car.jpg", {});
  net::check_found_addresses(target, found, {});
  std::vector<std::string> kept;
  for (const auto& a : target.addresses) kept.push_back(a.to_string());
  EXPECT_EQ(kept, (std::vector<std::string>{"2606:2800:220:1::1", "93.184.0.1", "93.184.0.2", "2606:2800:220:1::2",
                                            "93.184.0.3", "93.184.0.4", "2606:2800:220:1::3", "93.184.0.5",
                                            "2606:2800:220:1::4", "2606:2800:220:1::5"}));
  ASSERT_EQ(net::kMostAddressesOfAFamily, 5u);
  // One address not globally reachable, however far down, refuses the URL.
  found.back() = *net::IpAddress::parse("10.0.0.5");
  net::CheckedUrl refused = net::check_before_lookup("http://many.example/car.jpg", {});
  EXPECT_THROW(net::check_found_addresses(refused, found, {}), net::UrlRefused);
}

TEST(UrlGuard, NamesResolvingToLoopbackAreRefusedWithTheSystemResolver) {
  // A name the system resolves to loopback (through /etc/hosts: no query
  // leaves the machine), under a name the prefix rule does not know; and
  // numeric forms the C library reads as addresses.
  for (const char* host : {"localhost", "127.1", "2130706433", "0177.0.0.1"}) {
    const net::Resolver as_host = [host](const std::string&) { return net::system_resolve(host); };
    EXPECT_EQ(name(decide("http://intranet-camera/", {}, as_host)), name(Outcome::refused)) << host;
  }
}

namespace {

testkit::ScriptedResponse answer(int status, std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  testkit::ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A chunked answer that never ends: `piece` after `piece`.
testkit::ScriptedResponse endless(std::string piece, std::chrono::milliseconds pause = 0ms) {
  testkit::ScriptedResponse r;
  r.stream = [piece](std::size_t) { return std::optional<std::string>(piece); };
  r.pause = pause;
  return r;
}

std::string stub_url(const testkit::StubServer& stub, const std::string& path) { return stub.url() + path; }

net::CheckedUrl checked(const testkit::StubServer& stub, const std::string& path) {
  return net::check_fetch_url(stub_url(stub, path), allow({"127.0.0.1/32"}), net::system_resolve);
}

}  // namespace

TEST(UrlFetch, DownloadsOnlyPlainSuccessfulAnswersWithinTheLimit) {
  testkit::StubServer host, elsewhere;
  host.on("GET", "/car.jpg", answer(200, std::string(1000, 'c')));
  host.on("GET", "/gone.jpg", answer(404, "no"));
  host.on("GET", "/moved.jpg", answer(302, "", {{"Location", elsewhere.url() + "/car.jpg"}}));
  host.on("GET", "/big.jpg", answer(200, std::string(1001, 'b')));
  host.on("GET", "/endless.jpg", endless(std::string(300, 'e')));
  elsewhere.on("GET", "/car.jpg", answer(200, "other"));

  const net::FetchOptions options{.max_bytes = 1000};
  EXPECT_EQ(net::fetch_checked(checked(host, "/car.jpg"), options), std::string(1000, 'c'));
  struct Case {
    const char* path;
    const char* failure;
  };
  for (const Case c : {Case{"/gone.jpg", "Client error '404 Not Found'"},
                       Case{"/moved.jpg", "Redirect response '302 Found'"},
                       Case{"/big.jpg", "Response too large: more than 1000 bytes"},
                       Case{"/endless.jpg", "Response too large: more than 1000 bytes"}}) {
    const auto f = testkit::failure_of([&] { net::fetch_checked(checked(host, c.path), options); });
    EXPECT_EQ(f.text(), std::string("RuntimeError: ") + c.failure) << c.path;
  }
  EXPECT_TRUE(elsewhere.requests().empty());  // the redirect was not followed
}

TEST(UrlFetch, ConnectsOnlyToTheCheckedAddresses) {
  testkit::StubServer host;
  host.on("GET", "/car.jpg", answer(200, "jpeg"));
  const std::string port = std::to_string(host.port());
  auto target = [&](const std::string& url, const char* address) {
    net::CheckedUrl t;
    t.url = url;
    t.scheme = "http";
    t.host = "localhost";
    t.port = host.port();
    t.addresses = {*net::IpAddress::parse(address)};
    return t;
  };
  EXPECT_EQ(net::fetch_checked(target("http://localhost:" + port + "/car.jpg", "127.0.0.1")), "jpeg");
  // Pinned elsewhere, the name's own address (127.0.0.1, where the stub
  // listens) is never looked up, whatever case the URL spells it in.
  for (const char* url : {"http://localhost:", "http://LocalHost:"}) {
    const auto f = testkit::failure_of(
        [&] { net::fetch_checked(target(url + port + "/car.jpg", "127.0.0.2"), {.connect_timeout = 2s}); });
    EXPECT_EQ(f.kind, "RuntimeError") << url;
  }
  EXPECT_EQ(host.requests().size(), 1u);
}

// Whatever names the address a connection goes to (here the URL's own
// address literal, which no pin replaces), the connection is checked as it
// is made: to an address that was not checked it is refused, and nothing
// reaches that address.
TEST(UrlFetch, RefusesAConnectionToAnAddressNotChecked) {
  testkit::StubServer host;
  host.on("GET", "/car.jpg", answer(200, "jpeg"));
  net::CheckedUrl target = checked(host, "/car.jpg");
  target.addresses = {*net::IpAddress::parse("127.0.0.2")};
  EXPECT_THROW(net::fetch_checked(target), net::UrlRefused);
  EXPECT_TRUE(host.requests().empty());
}

TEST(UrlFetch, IgnoresProxiesOfTheEnvironment) {
  testkit::StubServer host, proxy;
  host.on("GET", "/car.jpg", answer(200, "direct"));
  proxy.fallback([](const testkit::RecordedRequest&) { return answer(200, "via proxy"); });
  testkit::ScopedEnv http_proxy("http_proxy", proxy.url());
  testkit::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testkit::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  // The environment's proxy is in force for ordinary requests...
  http::Request plain;
  plain.url = stub_url(host, "/car.jpg");
  EXPECT_EQ(http::send(plain).body, "via proxy");
  // ...but never for a client's URL.
  EXPECT_EQ(net::fetch_checked(checked(host, "/car.jpg")), "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(UrlFetch, EndsAtTheOverallTimeLimit) {
  testkit::StubServer host;
  host.on("GET", "/slow.jpg", endless("x", 100ms));
  const auto started = std::chrono::steady_clock::now();
  const auto f = testkit::failure_of(
      [&] { net::fetch_checked(checked(host, "/slow.jpg"), {.total_timeout = 500ms}); });
  EXPECT_EQ(f.kind, "RuntimeError");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}
