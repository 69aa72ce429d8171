// The za-anpr-server program (4 recognition workers) against floods that
// once passed for cheap holders of the body budget: bodies that look nearly
// done while they hold three times an honest upload's bytes, a neighbour on
// the honest client's own address whose bodies end unfinished and slow
// while thousands of addresses trickle, bodies their clients close before
// the server could judge their speed, and many small bodies from each of a
// hundred addresses, each cheaper than an honest upload (also when each
// looks nearly done). Beside each,
// photo uploads paced at 30 KB/s and at 100 KB/s are read whole, every one,
// full-speed ones honouring Retry-After get through, and health answers
// throughout.
// (fixtures/budget_floods.h holds the shapes, which bench_server_flood
// drives too.)
#include <poll.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/budget_floods.h"
#include "fixtures/loopback_flood.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {

constexpr std::size_t KiB = 1024;
// A full-speed upload honouring Retry-After is answered within this.
constexpr auto kUploadLimit = 10s * testkit::kBuildSlowdown;

// The photo uploaded at `rate` bytes a second from `from`: the status of
// its answer (0: none) and the start of its body.
std::pair<int, std::string> paced_photo(int port, const std::string& from, double rate) {
  const Paced p = paced_upload(port, from, "/api/anpr/binary?pretty=false", "image/jpeg", photo(), rate);
  return {p.status, p.body.substr(0, 300)};
}

std::string ended(const std::vector<std::unique_ptr<testkit::LoopbackFlood>>& floods) {
  std::string text;
  for (const auto& f : floods) {
    for (const auto& [status, n] : f->answers()) text += std::to_string(status) + " x" + std::to_string(n) + " ";
    text += "(closed by the flood " + std::to_string(f->closed_by_flood()) + "); ";
  }
  return text;
}

// A flood: its parts, and when it has settled (the server has had it long
// enough to hold what it holds).
struct RuleFlood {
  const char* name;
  std::string settings;  // added to the server section
  std::function<std::vector<testkit::FloodShape>()> shapes;
  std::function<bool(const std::vector<std::unique_ptr<testkit::LoopbackFlood>>&)> settled;
};
void PrintTo(const RuleFlood& f, std::ostream* os) { *os << f.name; }

class BudgetRuleFloods : public HostileClients, public ::testing::WithParamInterface<RuleFlood> {};

TEST_P(BudgetRuleFloods, UploadsAtMobileSpeedsAreReadWholeAndFullSpeedOnesHonouringRetryAfterToo) {
  raise_open_files();
  start("  threads: 4\n  max_connections: 8192\n" + GetParam().settings);
  std::vector<std::unique_ptr<testkit::LoopbackFlood>> floods;
  for (const testkit::FloodShape& shape : GetParam().shapes())
    floods.push_back(std::make_unique<testkit::LoopbackFlood>(port_, shape));
  for (const auto& f : floods) ASSERT_GE(f->connected_at_start(), f->size() * 9 / 10);
  ASSERT_TRUE(eventually([&] { return GetParam().settled(floods); }, 120s)) << ended(floods);
  // Every body has had its first second, and the server a window of its
  // speed.
  std::this_thread::sleep_for(4s);

  // Beside the floods: the photo paced at 30 KB/s twice from 127.0.0.1
  // (the neighbour's own address, where there is one) and at 100 KB/s
  // three times from 127.0.0.2, one after the other, and five full-speed
  // uploads from 127.0.0.1 honouring Retry-After.
  std::vector<std::pair<int, std::string>> slow, quicker;
  RetriedRequests full;
  const bool health = health_answers_throughout(
      [&] {
        auto at_30 = std::async(std::launch::async, [&] {
          std::vector<std::pair<int, std::string>> v;
          for (int i = 0; i < 2; ++i) v.push_back(paced_photo(port_, "127.0.0.1", 30000));
          return v;
        });
        auto at_100 = std::async(std::launch::async, [&] {
          std::vector<std::pair<int, std::string>> v;
          for (int i = 0; i < 3; ++i) v.push_back(paced_photo(port_, "127.0.0.2", 100000));
          return v;
        });
        full = answered_honouring_retry_after(
            port_, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()}, 5,
            kUploadLimit);
        slow = at_30.get();
        quicker = at_100.get();
      },
      [this] { return probe(); });
  for (const auto& [status, body] : slow) EXPECT_EQ(status, 200) << "at 30 KB/s: " << body << "; " << ended(floods);
  for (const auto& [status, body] : quicker)
    EXPECT_EQ(status, 200) << "at 100 KB/s: " << body << "; " << ended(floods);
  EXPECT_EQ(full.answered, 5) << full.tries << " tries; " << full.refusal_text() << ended(floods);
  EXPECT_TRUE(health) << missed_probes();
  RecordProperty("flood_reopened", floods.front()->reopened());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BudgetRuleFloods,
    ::testing::Values(
        // 700 addresses x 1 MiB, all but 16 KiB at once, then 2 KB/s.
        RuleFlood{"NearlyDoneBodies", "", [] { return std::vector{testkit::nearly_done_shape()}; },
                  [](const auto& floods) { return floods[0]->openings_taken() >= 400; }},
        // The 3,000-address trickle (256 KiB at once, opened again 0.5 s
        // after being ended), and on 127.0.0.1 a neighbour's two bodies of
        // a byte, closed after 1.5 s (or ended by the server) and opened
        // again.
        RuleFlood{"ASlowNeighbourOnTheClientsAddress", "",
                  [] {
                    return std::vector{testkit::trickle_flood_shape(256 * KiB, 0, 500ms),
                                       testkit::slow_neighbour_shape("127.0.0.1")};
                  },
                  [](const auto& floods) { return floods[0]->openings_taken() >= 1900 && floods[1]->reopened() >= 4; }},
        // 8 addresses x 2 bodies of 4 MiB (of 8 MiB) on a 64 MiB budget,
        // reset after 0.8 s: 64 addresses' on the default budget, at the
        // scale a loaded machine reads in time.
        RuleFlood{"BodiesClosedBeforeTheyAreJudged", "  body_budget_mb: 64\n",
                  [] { return std::vector{testkit::closed_early_shape(8)}; },
                  [](const auto& floods) { return floods[0]->closed_by_flood() >= 32; }},
        // 100 addresses x 28 bodies declaring 192 KiB, 16 KiB at once, then
        // 20 KB/s: each body costs less than the paced uploads, each address
        // far more.
        RuleFlood{"SmallBodiesManyToAnAddress", "",
                  [] { return std::vector{testkit::small_bodies_shape(16 * KiB, 5000)}; },
                  [](const auto& floods) { return floods[0]->openings_taken() >= 2500; }},
        // The same with 176 KiB at once, then 1.2 KB/s: each body looks
        // nearly done.
        RuleFlood{"SmallBodiesNearlyDone", "",
                  [] { return std::vector{testkit::small_bodies_shape(176 * KiB, 300)}; },
                  [](const auto& floods) { return floods[0]->openings_taken() >= 2500; }}),
    [](const ::testing::TestParamInfo<RuleFlood>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zantrel::server::test
