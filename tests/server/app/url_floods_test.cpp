// The za-anpr-server program (4 recognition workers) against clients that
// have it fetch pictures by URL from remote servers, from many loopback
// addresses (the remote servers on 127.0.0.1, allowed by
// ZANTREL_URL_FETCH_ALLOW): remote servers that send slowly keep no request
// thread waiting, so health and uploads are answered throughout, nor keep
// another client's fetch waiting; and what the downloads bring is charged
// to the body budget, so large pictures fetched at once raise the server's
// resident size by no more than the budget and its margin.
#include <algorithm>
#include <string>
#include <vector>

#include "common/json.h"
#include "fixtures/answer_floods.h"
#include "fixtures/loopback_flood.h"
#include "fixtures/picture_server.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {

constexpr auto kUploadLimit = 10s * testkit::kBuildSlowdown;

std::string json_post(const std::string& target, const std::string& body) {
  return request_head("POST " + target + " HTTP/1.1",
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
         body;
}

class UrlFloods : public HostileClients {
 protected:
  void start_allowing_loopback(const std::string& more = "") {
    raise_open_files();
    start("  threads: 4\n  max_connections: 8192\n" + more, {{"ZANTREL_URL_FETCH_ALLOW", "127.0.0.0/8"}});
  }

  // Health probed throughout `busy`, and five uploads at full speed
  // honouring Retry-After during it, each within kUploadLimit.
  void expect_health_and_uploads_while(const std::function<void()>& busy = [] {}) {
    RetriedRequests uploads;
    const bool health = health_answers_throughout(
        [&] {
          uploads = answered_honouring_retry_after(
              port_, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()}, 5,
              kUploadLimit);
          busy();
        },
        [this] { return probe(); });
    EXPECT_EQ(uploads.answered, 5) << uploads.tries << " tries; " << uploads.refusal_text();
    EXPECT_TRUE(health) << missed_probes();
  }
};

struct SlowFetchFlood {
  const char* name;
  bool mcp;
};
void PrintTo(const SlowFetchFlood& f, std::ostream* os) { *os << f.name; }

class SlowRemoteServers : public UrlFloods, public ::testing::WithParamInterface<SlowFetchFlood> {};

// 32 addresses x 4 connections ask for the photo from a server that sends
// it at 1 KB/s, and ask again once answered: the downloads wait on fetch
// threads of their own, never on the request threads, so a newcomer's
// health and uploads are answered throughout; and a download slower than
// the least body rate (over a window of 2 s here) ends as a slow upload
// does, its request answered with the failure.
TEST_P(SlowRemoteServers, HoldNoRequestThread) {
  testkit::PictureServer slow(photo(), 1000);
  start_allowing_loopback("  body_rate_window: 2\n");
  const std::string url = slow.url();
  std::string opening;
  if (GetParam().mcp) {
    const std::vector<std::string> session = testkit::open_mcp_sessions(port_, 1, 1);
    ASSERT_FALSE(session.front().empty());
    opening = testkit::mcp_tool_call(session.front(), "detect_plate_url", Json{{"image_url", url}}.dump());
  } else {
    opening = json_post("/api/anpr/url?pretty=false", Json{{"url", url}}.dump());
  }
  testkit::LoopbackFlood flood(port_, testkit::FloodShape{.addresses = 32, .per_address = 4, .opening = opening});
  ASSERT_GE(flood.connected_at_start(), 120);
  // The remote server is being asked as much as the server asks it at once.
  ASSERT_TRUE(eventually([&] { return slow.begun() >= 16; }, 60s)) << slow.begun();
  expect_health_and_uploads_while();
  // The slow downloads were ended, their requests answered.
  EXPECT_TRUE(eventually([&] { return flood.answers().count(200) > 0; }, 60s * testkit::kBuildSlowdown));
  RecordProperty("remote_answers_begun", slow.begun());
  if (!GetParam().mcp) {
    const http::Response r = call("POST", "/api/anpr/url?pretty=false", {{"Content-Type", "application/json"}},
                                  Json{{"url", url}}.dump());
    EXPECT_EQ(r.status, 200);
    const Json answer = parse_json(r.body);
    EXPECT_EQ(answer["success"], false);
    EXPECT_NE(answer.value("error", "").find("too slow"), std::string::npos) << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Fetches, SlowRemoteServers,
                         ::testing::Values(SlowFetchFlood{"Rest", false}, SlowFetchFlood{"McpTool", true}),
                         [](const ::testing::TestParamInfo<SlowFetchFlood>& info) { return std::string(info.param.name); });

struct CrowdedFetches {
  int addresses;
  int per_address;
};
void PrintTo(const CrowdedFetches& c, std::ostream* os) { *os << c.addresses << "x" << c.per_address; }

class SlowFetchesOfOthers : public UrlFloods, public ::testing::WithParamInterface<CrowdedFetches> {};

// Addresses x 4 connections ask for a picture of 50 MB from a server that
// sends it at 1.5 KB/s, above the least rate, so each download goes on to
// the total limit (60 s). Once every one of them is being downloaded, a
// client at another address asks for the photo from a fast server: the
// downloads wait on no thread, so its fetch starts at once and is answered
// well within the limit.
TEST_P(SlowFetchesOfOthers, LeaveAnotherClientsFetchAnsweredAtOnce) {
  const CrowdedFetches crowd = GetParam();
  const int downloads = crowd.addresses * crowd.per_address;
  testkit::PictureServer slow(std::string(50'000'000, 'x'), 1500);
  testkit::PictureServer fast(photo(), 0);
  start_allowing_loopback();
  const std::string opening = json_post("/api/anpr/url?pretty=false", Json{{"url", slow.url()}}.dump());
  testkit::LoopbackFlood flood(
      port_, testkit::FloodShape{.addresses = crowd.addresses, .per_address = crowd.per_address, .opening = opening});
  ASSERT_EQ(flood.connected_at_start(), downloads);
  ASSERT_TRUE(eventually([&] { return slow.begun() >= downloads; }, 30s * testkit::kBuildSlowdown))
      << slow.begun() << " of " << downloads << " downloads begun";
  constexpr auto kLimit = 10s * testkit::kBuildSlowdown;
  http::Request honest;
  honest.method = "POST";
  honest.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/anpr/url?pretty=false";
  honest.headers = {{"Content-Type", "application/json"}};
  honest.body = Json{{"url", fast.url()}}.dump();
  honest.read_timeout = kLimit;
  honest.total_timeout = kLimit;
  Stopwatch watch;
  try {
    const http::Response r = http::send(honest);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse_json(r.body).value("success", false), true) << r.body;
  } catch (const http::Error& e) {
    ADD_FAILURE() << "not answered within " << kLimit.count() << " s: " << e.what();
  }
  RecordProperty("honest_fetch_ms", static_cast<int>(watch.seconds() * 1000));
}

INSTANTIATE_TEST_SUITE_P(Fetches, SlowFetchesOfOthers,
                         ::testing::Values(CrowdedFetches{4, 4}, CrowdedFetches{8, 4}),
                         [](const ::testing::TestParamInfo<CrowdedFetches>& info) {
                           return std::to_string(info.param.addresses) + "AddressesOf" +
                                  std::to_string(info.param.per_address);
                         });

// 16 addresses x 2 connections ask for a picture of 90 MiB (the photo and
// zeros after it) from a server that sends it at full speed, and ask again
// once answered: each download is charged to its client's share of the
// body budget as its bytes arrive and stays charged while its picture is
// recognised, so the server grows by no more than the budget and its
// margin (as for bodies: wide_floods_test.cpp), while health and uploads
// are answered throughout.
constexpr long kBudgetMiB = 512;
constexpr long kBudgetMarginMiB = 128;

TEST_F(UrlFloods, LargeDownloadsStayWithinTheBodyBudget) {
  std::string large = photo();
  large.resize(std::size_t{90} << 20, '\0');
  testkit::PictureServer remote(std::move(large), 0);
  start_allowing_loopback();
  const long idle_kb = idle_kb_once_used(8);
  PeakRss peak(server_->pid());
  const std::string opening = json_post("/api/anpr/url?pretty=false", Json{{"url", remote.url()}}.dump());
  testkit::LoopbackFlood flood(port_, testkit::FloodShape{.addresses = 16, .per_address = 2, .opening = opening});
  ASSERT_GE(flood.connected_at_start(), 30);
  expect_health_and_uploads_while([&] {
    // Downloads whole again and again, answered.
    EXPECT_TRUE(eventually([&] { return remote.whole() >= 32 && flood.answers().count(200) > 0; },
                           120s * testkit::kBuildSlowdown))
        << remote.whole();
  });
  const long growth_mib = (peak.stop() - idle_kb) / 1024;
  RecordProperty("idle_rss_kib", static_cast<int>(idle_kb));
  RecordProperty("peak_rss_growth_mib", static_cast<int>(growth_mib));
  RecordProperty("downloads_whole", remote.whole());
  if (kPlainAllocator) {
    EXPECT_LE(growth_mib, kBudgetMiB + kBudgetMarginMiB) << "idle " << idle_kb / 1024 << " MiB";
  }
}

}  // namespace
}  // namespace zantrel::server::test
