// The za-anpr-server program's shared budgets against cheap floods from
// many loopback addresses: request bodies that trickle in (chunked, and of
// a small declared length) and request heads that never end. While each
// flood runs, a client from 127.0.0.1 that honours Retry-After has its
// photo uploads read, small JSON requests are answered as on an idle
// server, health answers every probe within a second, and the unfinished
// heads cost the server a bounded amount of memory.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/loopback_flood.h"
#include "fixtures/tcp_send_queues.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {

// The resident size the server may gain while kHeadFloodConnections
// connections each hold an unfinished head of kHeadBytes: what the
// connections cost by themselves (about 2.3 KiB each), the 32 MiB head
// budget, and the freed buffers the allocator keeps for a few seconds
// (docs/server.md). Under the address sanitizer, whose allocator keeps
// freed memory in quarantine and shadows all of it, the growth is only
// recorded.
constexpr int kHeadFloodConnections = 16384;
constexpr std::size_t kHeadBytes = 62900;
constexpr long kHeadFloodRssGrowthMiB = 192;

class SharedBudgets : public HostileClients {
 protected:
  // What a well-behaved client meets while a flood runs (from 127.0.0.1).
  struct Meets {
    RetriedRequests uploads;  // five photo uploads, 10 s each
    std::vector<int> small;   // the statuses of small JSON requests
    bool healthy = false;     // every health probe answered
  };

  // The small JSON requests' answers: a watchlist entry added, the alerts
  // marked read (each answered without recognition).
  std::vector<int> small_requests(const std::string& tag) {
    std::vector<int> statuses;
    for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/watchlist", R"({"plate": ")" + tag + R"(", "label": "probe"})"}, {"/api/alerts/read", "{}"}}) {
      http::Request r;
      r.method = "POST";
      r.url = "http://127.0.0.1:" + std::to_string(port_) + target;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = body;
      r.total_timeout = 5s;
      try {
        statuses.push_back(http::send(r).status);
      } catch (const http::Error&) {
        statuses.push_back(0);
      }
    }
    return statuses;
  }

  Meets well_behaved_client() {
    Meets m;
    m.healthy = health_answers_throughout([&] {
      m.uploads = answered_honouring_retry_after(
          port_, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()}, 5, 10s);
      for (int i = 0; i < 3; ++i) {
        const std::vector<int> answered = small_requests("FLOOD" + std::to_string(i));
        m.small.insert(m.small.end(), answered.begin(), answered.end());
      }
    }, [this] { return probe(); });
    return m;
  }
};

// A body flood: so many addresses, each with as many connections as it may
// hold, each sending a POST /api/anpr/binary head, the first bytes of its
// body at once, then a little more every second (above the least rate
// of 1 KiB/s, so the rate bound alone does not end them).
struct BodyFlood {
  const char* name;
  std::string settings;  // of the server section
  int addresses;
  bool chunked;           // else of `declared` length
  std::size_t declared;
  std::size_t first;      // body bytes at once
  std::size_t per_second;
};

void PrintTo(const BodyFlood& f, std::ostream* os) { *os << f.name; }

class SharedBudgetsUnderBodyFloods : public SharedBudgets, public ::testing::WithParamInterface<BodyFlood> {};

TEST_P(SharedBudgetsUnderBodyFloods, LeaveAClientThatHonoursRetryAfterItsUploadsAndSmallRequests) {
  const BodyFlood& f = GetParam();
  raise_open_files();
  start(f.settings);
  ASSERT_GT(photo().size(), 300'000u);
  ASSERT_LT(photo().size(), 360'000u);
  const std::vector<int> idle = small_requests("IDLE");

  const auto body_bytes = [&](std::size_t n) {
    if (!f.chunked) return std::string(n, 'A');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return size + std::string(n, 'A') + "\r\n";
  };
  const std::string head = request_head(
      "POST /api/anpr/binary HTTP/1.1",
      f.chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(f.declared) + "\r\n");
  // Each quarter of a second, a quarter of the second's bytes.
  testkit::LoopbackFlood flood(port_, {.addresses = f.addresses,
                                       .per_address = 64,
                                       .opening = head + body_bytes(f.first),
                                       .trickle = [&] { return body_bytes(f.per_second / 4); }});
  RecordProperty("flood_connections", flood.size());
  // (A server may refuse some at once; most must have been sent.)
  ASSERT_GE(flood.connected_at_start(), flood.size() / 2);
  // Reservations of declared lengths lapse after 2 s; the flood holds what
  // it holds by then.
  std::this_thread::sleep_for(3s);

  const Meets m = well_behaved_client();
  RecordProperty("uploads_answered", m.uploads.answered);
  RecordProperty("upload_tries", m.uploads.tries);
  RecordProperty("flood_reopened", flood.reopened());
  std::string ended;  // how the server ended the flood's connections
  for (const auto& [status, n] : flood.answers()) ended += std::to_string(status) + " x" + std::to_string(n) + " ";
  EXPECT_GE(m.uploads.answered, 4) << m.uploads.tries << " tries; " << m.uploads.refusal_text()
                                   << "the flood's connections ended (0: closed unanswered): " << ended;
  for (std::size_t i = 0; i < m.small.size(); ++i) {
    EXPECT_EQ(m.small[i], idle[i % idle.size()]) << "small request " << i;
  }
  EXPECT_TRUE(m.healthy);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SharedBudgetsUnderBodyFloods,
    ::testing::Values(
        // 8 addresses x 64 connections, 66 KiB of a chunked body each, then
        // 1.2 KB/s: about 600 KB/s in all, against the default budget.
        BodyFlood{"Chunked", "", 8, true, 0, 66 * 1024, 1200},
        // Bodies declaring 64 KiB that trickle at 1.3 KB/s: 17 x 64 of them
        // against a budget of 64 MiB, the proportion of 130 x 64 against
        // the default 512 MiB.
        BodyFlood{"DeclaredLength", "  body_budget_mb: 64\n", 17, false, 64 * 1024, 1300, 1300}),
    [](const ::testing::TestParamInfo<BodyFlood>& info) { return std::string(info.param.name); });

// Ten bodies of 176 KiB (whole steps of the budget) behind ordinary heads,
// each from an address of its own and then silent, against a budget of
// 2 MiB: each holds its bytes and one read's room, its parsed head within
// that room (192 KiB, ten of them 1,920 KiB), so each is read whole as it
// comes and none is ended to make room for another. (Were the head, or an
// input buffer left at the size of the read that brought the head, to cost
// a step more, the tenth would wait for room that does not come.)
TEST_F(SharedBudgets, BodiesOfWholeStepsBehindOrdinaryHeadsHoldOneReadsRoomEach) {
  start("  body_budget_mb: 2\n");
  const std::string opening =
      request_head("POST /api/anpr/binary HTTP/1.1", "Content-Type: image/jpeg\r\nContent-Length: 262144\r\n") +
      std::string(176 * 1024, 'A');
  std::vector<std::unique_ptr<Raw>> bodies;
  const auto all_read = [&] {
    const std::vector<std::size_t> unread = testkit::kernel_receive_queues(port_);
    return unread.size() >= bodies.size() && std::all_of(unread.begin(), unread.end(), [](std::size_t n) { return n == 0; });
  };
  for (int i = 0; i < 10; ++i) {
    bodies.push_back(std::make_unique<Raw>(port_, attacker(10 + i)));
    ASSERT_TRUE(bodies.back()->send(opening)) << "body " << i;
    ASSERT_TRUE(eventually(all_read, 30s)) << "body " << i << " not read whole";
  }
  // The room each took was its own: none of them was answered.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    bodies[i]->read(100ms);
    EXPECT_EQ(bodies[i]->got(), "") << "body " << i;
    EXPECT_FALSE(bodies[i]->closed()) << "body " << i;
  }
}

TEST_F(SharedBudgets, UnfinishedHeadsFromManyAddressesHoldBoundedMemory) {
  // As many connections as this process may open, up to the flood's count
  // (the bound is kept for fewer too).
  const int connections = std::min(kHeadFloodConnections, (raise_open_files() - 1024) / 64 * 64);
  ASSERT_GE(connections, 1024) << "too few open files for the flood";
  RecordProperty("connections", connections);
  // Room for all of them and the probes; the heads are held for the whole
  // test rather than closed at the head time-out.
  start("  max_connections: " + std::to_string(connections + 64) + "\n  head_timeout: 60\n");
  // A head that goes on: 90 header lines of 698 bytes, no blank line.
  std::string head = "POST /api/anpr/binary HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; head.size() + 700 <= kHeadBytes; ++i) {
    const std::string name = "X-Pad-" + std::to_string(i) + ": ";
    head += name + std::string(696 - name.size(), 'h') + "\r\n";
  }
  head += std::string(kHeadBytes - head.size(), 'h');
  ASSERT_EQ(head.size(), kHeadBytes);

  const long before_kb = memory_kb("VmRSS");
  PeakRss peak(server_->pid());
  {
    testkit::LoopbackFlood flood(port_, {.addresses = connections / 64, .per_address = 64, .opening = head});
    RecordProperty("connected", flood.connected_at_start());
    ASSERT_GE(flood.connected_at_start(), connections / 2);
    // A client honouring Retry-After is read meanwhile, and health answers.
    const RetriedRequests uploads = answered_honouring_retry_after(
        port_, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()}, 2, 10s);
    EXPECT_EQ(uploads.answered, 2) << uploads.refusal_text();
    EXPECT_TRUE(health_answers_throughout([] { std::this_thread::sleep_for(3s); }, [this] { return probe(); }));
  }
  const long growth_mib = (peak.stop() - before_kb) / 1024;
  RecordProperty("rss_growth_mib", static_cast<int>(growth_mib));
  if (kPlainAllocator) {
    EXPECT_LT(growth_mib, kHeadFloodRssGrowthMiB) << "resident size grew while " << connections
                                                << " unfinished heads of " << kHeadBytes << " bytes were held";
  }
}

}  // namespace
}  // namespace zantrel::server::test
