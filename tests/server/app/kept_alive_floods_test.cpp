// The za-anpr-server program (4 recognition workers) with more clients than
// it has connection places (300 on 256), each keeping one connection alive
// and asking for health on it every 3 s, as many dashboards left open would:
// from 300 IPv4 addresses, and from 300 IPv6 addresses each in a /64 of its
// own in one /48 (what one site is given; in a network namespace of the
// test's own, where that /48 is routed to the loopback interface). A
// newcomer takes the place of the connection idle longest: its health
// probes and the dashboard page are answered, and its uploads at full speed
// honouring Retry-After go through. (bench_server_flood has the figures,
// and the full-size floods: 1,100 addresses on 1,024 places, 16,600 /64s on
// 16,384.) And churn at the cap: clients that look at their kept-alive
// connection before each reuse lose no request (below).
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/stopwatch.h"
#include "fixtures/kept_alive_flood.h"
#include "fixtures/private_network.h"
#include "fixtures/reusing_client.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {

constexpr int kPlaces = 256;
constexpr int kClients = 300;
// Where it is the point: several times what it takes on an idle machine.
constexpr auto kUploadLimit = 10s * testkit::kBuildSlowdown;

struct OneConnectionClients {
  const char* name;
  bool ipv6;
};
void PrintTo(const OneConnectionClients& f, std::ostream* os) { *os << f.name; }

// The network namespace the IPv6 clients need, entered before anything of
// the test opens a socket or starts a thread (the model service's stand-in
// among them), so that the program and every client of the test meet in it.
class NetworkOfItsOwn {
 protected:
  explicit NetworkOfItsOwn(bool wanted) {
    entered_ = !wanted || (testkit::enter_private_network(why_) && testkit::route_as_local("2001:db8:1::/48", why_));
  }
  bool entered_ = false;
  std::string why_;
};

class KeptAliveFloods : public NetworkOfItsOwn,
                        public HostileClients,
                        public ::testing::WithParamInterface<OneConnectionClients> {
 protected:
  KeptAliveFloods() : NetworkOfItsOwn(GetParam().ipv6) {}

  // GET `target` at `host` answered 200 within the probe's limit.
  static bool answered(const std::string& host, int port, const std::string& target) {
    http::Request r;
    r.url = "http://" + host + ":" + std::to_string(port) + target;
    r.connect_timeout = kProbeLimit;
    r.total_timeout = kProbeLimit;
    try {
      return http::send(r).status == 200;
    } catch (const http::Error&) {
      return false;
    }
  }
};

TEST_P(KeptAliveFloods, ANewcomerTakesThePlaceOfTheConnectionIdleLongest) {
  const OneConnectionClients& f = GetParam();
  if (!entered_) GTEST_SKIP() << why_;
  if (f.ipv6) host_ = "::";
  raise_open_files();
  start("  threads: 4\n  max_connections: " + std::to_string(kPlaces) + "\n");
  testkit::KeptAliveShape shape{.clients = kClients, .request = request_head("GET /api/health?pretty=false HTTP/1.1")};
  if (f.ipv6) shape.address = testkit::ipv6_client_address;
  testkit::KeptAliveFlood flood(port_, shape);
  ASSERT_GE(flood.connected_at_start(), kClients * 9 / 10);
  // The server is full: it has closed (or refused) connections of the
  // flood, which opened them again.
  ASSERT_TRUE(eventually([&] { return flood.reopened() > 0; }, 60s));

  // The newcomer asks for health every 500 ms (over IPv6 beside IPv6
  // clients) and for the dashboard page over IPv4, while it uploads a photo
  // at full speed five times honouring Retry-After; twenty of each at least.
  const std::string health_host = f.ipv6 ? "[::1]" : "127.0.0.1";
  std::atomic<bool> done{false};
  std::atomic<int> probes{0}, health{0}, page{0};
  std::thread prober([&] {
    while (!done || probes < 20) {
      ++probes;
      health += answered(health_host, port_, "/api/health?pretty=false");
      page += answered("127.0.0.1", port_, "/");
      std::this_thread::sleep_for(500ms);
    }
  });
  const RetriedRequests uploads = answered_honouring_retry_after(
      port_, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()}, 5, kUploadLimit);
  done = true;
  prober.join();

  std::string ended;
  for (const auto& [status, n] : flood.answers()) ended += std::to_string(status) + " x" + std::to_string(n) + " ";
  RecordProperty("flood_answers", ended);
  RecordProperty("flood_reopened", flood.reopened());
  RecordProperty("health", std::to_string(health) + " of " + std::to_string(probes));
  RecordProperty("page", std::to_string(page) + " of " + std::to_string(probes));
  EXPECT_EQ(uploads.answered, 5) << uploads.tries << " tries; " << uploads.refusal_text();
  EXPECT_GE(health * 10, probes * 9) << health << " of " << probes << "; flood: " << ended;
  EXPECT_GE(page * 10, probes * 9) << page << " of " << probes << "; flood: " << ended;
}

INSTANTIATE_TEST_SUITE_P(
    OneConnectionEach, KeptAliveFloods,
    ::testing::Values(OneConnectionClients{"FromThreeHundredAddresses", false},
                      OneConnectionClients{"FromThreeHundredIpv6PrefixesOfOneSite", true}),
    [](const ::testing::TestParamInfo<OneConnectionClients>& info) { return std::string(info.param.name); });

// Churn at the cap: 200 addresses, each with one connection asking for
// health and opening another at once when answered or closed (some
// thousands of new connections a second), against 64 places. Four careful
// clients keep a connection alive and ask for health on it again 0-20 ms
// after each answer, as libcurl does: looking at it before each reuse and
// opening another when they find it closed, and sending a request again,
// once, on a new connection when the kept-alive one ended before a byte of
// its answer (the server closed it as the request went out). The server
// closes their idle connections often to make room, and none of their
// requests is met by the end of its connection without an answer: not
// one whose bytes had come and were not read yet (a new connection's
// first, a kept-alive connection's next), nor one sent again. The flood's
// own requests are never closed unanswered either. (bench_server_flood's
// churn-at-cap has the figures, and clients that do not look or do not
// send again.)
class ChurnAtTheCap : public HostileClients {};

TEST_F(ChurnAtTheCap, NeverCostsACarefulKeptAliveClientARequest) {
  constexpr int kCareful = 4;
  constexpr auto kRun = 30s;
  raise_open_files();
  start("  threads: 4\n  max_connections: 64\n");
  const std::string health = request_head("GET /api/health?pretty=false HTTP/1.1");
  testkit::LoopbackFlood flood(port_, {.addresses = 200, .opening = health, .round = 20ms});
  ASSERT_TRUE(eventually([&] { return flood.reopened() > 0; }, 60s));
  std::vector<std::unique_ptr<testkit::ReusingClient>> careful;
  for (int i = 0; i < kCareful; ++i) {
    careful.push_back(std::make_unique<testkit::ReusingClient>(
        port_, testkit::ReusingShape{.from = attacker(i),
                                     .request = health,
                                     .sends_again_on_a_new_connection = true,
                                     .least_pause = 0ms,
                                     .most_pause = 20ms,
                                     .answer_limit = kProbeLimit}));
  }
  const int reopened_before = flood.reopened();
  Stopwatch watch;
  std::this_thread::sleep_for(kRun);
  for (auto& c : careful) c->stop();
  const double churn = (flood.reopened() - reopened_before) / watch.seconds();

  const auto text = [](const testkit::ReusingClient& c) {
    std::string t = "asked " + std::to_string(c.asked()) + ", answered";
    for (const auto& [status, n] : c.answers()) t += " " + std::to_string(status) + " x" + std::to_string(n);
    return t + ", lost " + std::to_string(c.lost_on_reuse()) + " on reuse and " + std::to_string(c.lost_on_new()) +
           " on a new connection, unanswered " + std::to_string(c.unanswered()) + ", found closed " +
           std::to_string(c.found_closed()) + ", sent again " + std::to_string(c.sent_again()) + "; " + c.losses();
  };
  std::string ended;
  for (const auto& [status, n] : flood.answers()) ended += std::to_string(status) + " x" + std::to_string(n) + " ";
  RecordProperty("churn_per_second", static_cast<int>(churn));
  RecordProperty("flood_ended", ended);
  int found_closed = 0;
  for (int i = 0; i < kCareful; ++i) {
    const testkit::ReusingClient& c = *careful[i];
    RecordProperty("careful_" + std::to_string(i), text(c));
    EXPECT_EQ(c.lost(), 0) << text(c);
    EXPECT_EQ(c.unanswered(), 0) << text(c);
    // Served, not refused: a place is made for a client that opens
    // another while any connection is idle.
    EXPECT_GE(c.answered(200) * 10, c.asked() * 9) << text(c);
    found_closed += c.found_closed();
  }
  // The churn reached them: the server closed their idle connections to
  // make room, again and again.
  EXPECT_GE(found_closed, 10);
  EXPECT_EQ(flood.answers()[0], 0) << ended;
}

}  // namespace
}  // namespace zantrel::server::test
