// The loopback rule and the "https, or http to this machine" rule.
#include "net/url_rules.h"

#include <gtest/gtest.h>

#include "fixtures/loopback_hosts.h"

using namespace zantrel;

TEST(UrlRules, LoopbackHosts) {
  // Each shared fixture case pairs a host with whether it counts as loopback, and the host is
  // streamed on failure so a broken case names itself.
  for (const auto& c : testkit::loopback_cases()) EXPECT_EQ(net::is_loopback_host(c.host), c.loopback) << c.host;
  // Malformed hosts are never loopback, even when they hold a loopback address: trailing text, a
  // lone bracket, empty brackets, a doubled dot or a bare zone.
  for (const char* odd : {"", "127.0.0.1 evil", "127.0.0.1\tx", "[::1", "::1]", "[]", "localhost..", "%lo"})
    EXPECT_FALSE(net::is_loopback_host(odd)) << odd;
}

TEST(UrlRules, HttpsOrHttpToThisMachine) {
  for (const auto& c : testkit::loopback_cases()) {
    const std::string url = testkit::url_with_host(c.host);
    // A plain http URL passes exactly when its host is loopback.
    EXPECT_EQ(!net::refusal_of_insecure_url(url).has_value(), c.loopback) << url;
    // Dropping the leading "http" with substr(4) and prefixing "https" gives the same URL, which
    // is never refused, whatever its host.
    EXPECT_FALSE(net::refusal_of_insecure_url("https" + url.substr(4)).has_value()) << url;
  }
  const struct {
    const char* url;
    const char* refusal;  // "" when allowed
  } cases[] = {
      {"https://releases.example.com/x", ""},
      {"HTTPS://releases.example.com/x", ""},
      {"http://releases.example.com/x",
       "an http address is allowed only on this machine (127.0.0.1, ::1, localhost); use https"},
      {"ftp://127.0.0.1/x", "unsupported address scheme \"ftp\" (use https)"},
      {"file:///etc/passwd", "not a valid address"},
      {"not an address", "not a valid address"},
      {"https://", "not a valid address"},
  };
  // value_or("") maps an allowed URL to "", so allowed and refused rows share one comparison.
  for (const auto& c : cases) EXPECT_EQ(net::refusal_of_insecure_url(c.url).value_or(""), c.refusal) << c.url;
}
