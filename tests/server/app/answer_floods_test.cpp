// The za-anpr-server program (4 recognition workers) and the answers it
// makes, charged to its memory budget at what they take before they are
// made: large answers read at once by many clients of one address are all
// answered at default settings; thousands of large answers nobody reads
// (the watchlist, MCP tool results) stay within the budget and its margin,
// hold no request thread, and leave health checks and uploads answered; and
// the connections dropped for not reading leave nothing in the kernel.
#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "fixtures/answer_floods.h"
#include "fixtures/busy_history.h"
#include "fixtures/loopback_flood.h"
#include "fixtures/tcp_send_queues.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {

// An upload honouring Retry-After within 10 s (several times what it takes
// on an idle machine, longer in a slower build; bench_server_flood has the
// figures).
constexpr auto kUploadLimit = 10s * testkit::kBuildSlowdown;
// The body budget of the unread floods, and what the server's resident size
// may grow by beyond it (docs/server.md): what the connections cost by
// themselves, the answers' text the kernel holds, and the freed blocks the
// allocator keeps for a few seconds.
constexpr long kUnreadBudgetMiB = 64;
constexpr long kUnreadMarginMiB = 128;

class AnswerFloods : public HostileClients {
 protected:
  void start_with_workers(const std::string& more = "") {
    raise_open_files();
    start("  threads: 4\n  max_connections: 8192\n" + more);
  }

  bool healthy(const std::function<void()>& busy) {
    return health_answers_throughout(busy, [this] { return probe(); });
  }

  // An answer read whole from 127.0.0.1, honouring Retry-After; a
  // connection the server drops is asked again, a few times.
  std::string read_whole(const std::string& target, std::chrono::milliseconds limit, std::string& met) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const RetriedRequests got = answered_honouring_retry_after(port_, {"GET", target, {}, {}}, 1, limit);
      met += got.refusal_text();
      if (got.answered == 1) return got.last_answer;
    }
    return {};
  }

  std::string history_db() const { return (home_.zantrel_dir() / "server_history.db").string(); }
};

// The pages of a client behind one address (a proxy, a dashboard open in
// several tabs) read at once.
struct PagesAtOnce {
  const char* name;
  const char* target;
};
void PrintTo(const PagesAtOnce& p, std::ostream* os) { *os << p.name; }

class ReadAtOnce : public AnswerFloods, public ::testing::WithParamInterface<PagesAtOnce> {};

// The body of a whole answer as raw bytes came: as they are after a
// Content-Length head, joined from their chunks after a chunked one; none
// while the answer is not whole.
std::optional<std::string> whole_body(const std::string& got) {
  const std::size_t head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  if (testkit::RawClient::answer_complete(got) && got.substr(0, head_end).find("chunked") == std::string::npos)
    return got.substr(head_end + 4);
  std::string body;
  for (std::size_t at = head_end + 4;;) {
    const std::size_t line_end = got.find("\r\n", at);
    if (line_end == std::string::npos) return std::nullopt;
    const std::size_t size = std::stoul(got.substr(at, line_end - at), nullptr, 16);
    if (size == 0) return got.size() >= line_end + 4 ? std::optional(body) : std::nullopt;
    if (got.size() < line_end + 2 + size + 2) return std::nullopt;
    body.append(got, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

// 300 detections of 8 plates each; 32 connections of 127.0.0.1 send their
// request at once, each asking for a page of up to 1,000 of them (about
// 1 MB of indented JSON, 6 MB while it is made), and read their answers
// whole, one after the other: each answer is charged what it takes, not
// what its limit could ask for, and the answers of one client pass its
// share of the budget while the budget has room, so every one is answered
// 200, whole.
TEST_P(ReadAtOnce, EveryClientOfOneAddressIsAnsweredAtDefaultSettings) {
  testkit::fill_busy_history(history_db(), 300, 8);
  start();
  const std::string target = GetParam().target;
  const http::Response idle = call("GET", target);
  ASSERT_EQ(idle.status, 200) << idle.body.substr(0, 200);
  ASSERT_GT(idle.body.size(), 400'000u);

  constexpr int kClients = 32;
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(clients.back()->connected());
  }
  const std::string get = request_head("GET " + target + " HTTP/1.1");
  for (const auto& c : clients) ASSERT_TRUE(c->send(get));
  int whole = 0;
  for (const auto& c : clients) {
    c->read(60s, [](const std::string& got) { return whole_body(got).has_value(); });
    EXPECT_EQ(c->status(), 200) << c->got().substr(0, 300);
    const std::optional<std::string> body = whole_body(c->got());
    whole += c->status() == 200 && body == idle.body;
  }
  EXPECT_EQ(whole, kClients);
}

INSTANTIATE_TEST_SUITE_P(
    ThreeHundredDetections, ReadAtOnce,
    ::testing::Values(PagesAtOnce{"HistoryPages", "/api/history?limit=1000"},
                      PagesAtOnce{"SearchPages", "/api/history/search?q=FL&limit=1000"},
                      PagesAtOnce{"JsonExports", "/api/history/export/json"}),
    [](const ::testing::TestParamInfo<PagesAtOnce>& info) { return std::string(info.param.name); });

// A watchlist of 10,000 entries (a 3.8 MB answer, about 20 MB while it is
// made) and 2,000 connections from 1,000 addresses that ask for it and never
// read: each answer is charged what it will take before it is made, so no
// more are made at once than the body budget (64 MiB) holds, and those
// waiting for their readers give way to one another (reset). The server's
// resident size grows by less than the budget and its margin, the health
// probes are answered throughout, a client on 127.0.0.1 reads the same
// answer whole meanwhile, and the dropped sockets hold nothing.
TEST_F(AnswerFloods, UnreadWatchlistAnswersStayWithinTheBodyBudget) {
  testkit::fill_watchlist(history_db(), 10'000, 64, 200);
  start_with_workers("  body_budget_mb: " + std::to_string(kUnreadBudgetMiB) + "\n");
  std::string met;
  const std::string idle_answer = read_whole("/api/watchlist", 60s, met);
  ASSERT_GE(idle_answer.size(), 3'500'000u) << met;
  const long idle_kb = memory_kb("VmRSS");

  PeakRss peak(server_->pid());
  std::string during_answer;
  std::unique_ptr<testkit::UnreadClients> unread;
  const bool health = healthy([&] {
    unread = std::make_unique<testkit::UnreadClients>(port_, "/api/watchlist", 2000, 2);
    during_answer = read_whole("/api/watchlist", 60s * testkit::kBuildSlowdown, met);
    EXPECT_TRUE(eventually([&] { return unread->reached() >= unread->sent(); }, 120s * testkit::kBuildSlowdown))
        << unread->reached() << " of " << unread->sent();
  });
  const long growth_mib = (peak.stop() - idle_kb) / 1024;
  EXPECT_GE(unread->sent(), 1900);
  RecordProperty("peak_rss_growth_mib", static_cast<int>(growth_mib));
  if (kPlainAllocator) {
    EXPECT_LE(growth_mib, kUnreadBudgetMiB + kUnreadMarginMiB);
  }
  EXPECT_TRUE(health) << missed_probes();
  EXPECT_EQ(during_answer, idle_answer) << met;
  const testkit::ClosedQueues closed = testkit::closed_send_queues(port_);
  EXPECT_LE(closed.bytes, static_cast<std::size_t>(closed.sockets)) << closed.sockets << " sockets";
}

// A watchlist of 10,000 entries (a 3.8 MB answer) read at 1 KB/s by 64
// connections from each of `addresses` addresses, against a body budget of
// `budget_mib`, for half a minute: the answer is made once and sent to every
// reader from one text, so the readers are answered 200 far more often than
// refused (what each leaves unread still counts against its address's
// share, and one past it is refused; when each answer was a copy of its
// own, nearly all were refused), the server's resident size grows by less
// than the budget and its margin (about one copy; the readers' unsent bytes
// are the kernel's), a client on
// 127.0.0.1 reads the same answer whole meanwhile, five uploads honouring
// Retry-After go through and health is answered throughout.
struct SlowReading {
  const char* name;
  long budget_mib;
  int addresses;
};
void PrintTo(const SlowReading& r, std::ostream* os) { *os << r.name; }

class SlowWatchlistReaders : public AnswerFloods, public ::testing::WithParamInterface<SlowReading> {};

TEST_P(SlowWatchlistReaders, ShareOneAnswerWithinTheBodyBudget) {
  const SlowReading& reading = GetParam();
  testkit::fill_watchlist(history_db(), 10'000, 64, 200);
  start_with_workers("  body_budget_mb: " + std::to_string(reading.budget_mib) + "\n");
  std::string met;
  const std::string idle_answer = read_whole("/api/watchlist", 60s, met);
  ASSERT_GE(idle_answer.size(), 3'500'000u) << met;
  const long idle_kb = idle_kb_once_used(8);

  PeakRss peak(server_->pid());
  const auto began = std::chrono::steady_clock::now();
  testkit::SlowReaders readers(port_, "/api/watchlist", reading.addresses, 64, 1000);
  std::string during_answer;
  RetriedRequests uploads;
  const bool health = healthy([&] {
    EXPECT_TRUE(eventually([&] { return readers.asked() >= readers.size(); }, 60s)) << readers.asked();
    during_answer = read_whole("/api/watchlist", 60s * testkit::kBuildSlowdown, met);
    uploads = answered_honouring_retry_after(
        port_, {"POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo()}, 5, kUploadLimit);
    std::this_thread::sleep_until(began + 30s);
  });
  const long growth_mib = (peak.stop() - idle_kb) / 1024;
  std::string begun;
  for (const auto& [status, n] : readers.begun()) begun += std::to_string(status) + " x" + std::to_string(n) + " ";
  RecordProperty("answers_begun", begun);
  RecordProperty("peak_rss_growth_mib", static_cast<int>(growth_mib));
  const std::map<int, int> statuses = readers.begun();
  const int answered = statuses.count(200) ? statuses.at(200) : 0;
  EXPECT_GE(answered, readers.size()) << begun;
  EXPECT_GT(answered, statuses.count(503) ? statuses.at(503) : 0) << begun;
  if (kPlainAllocator) {
    EXPECT_LE(growth_mib, reading.budget_mib + kUnreadMarginMiB);
  }
  EXPECT_EQ(during_answer, idle_answer) << met;
  EXPECT_EQ(uploads.answered, 5) << uploads.tries << " tries; " << uploads.refusal_text();
  EXPECT_TRUE(health) << missed_probes();
}

INSTANTIATE_TEST_SUITE_P(
    TenThousandEntries, SlowWatchlistReaders,
    ::testing::Values(SlowReading{"FourAddressesOn64MiB", 64, 4}, SlowReading{"OneAddressOn128MiB", 128, 1},
                      SlowReading{"FourAddressesOn128MiB", 128, 4}),
    [](const ::testing::TestParamInfo<SlowReading>& info) { return std::string(info.param.name); });

// 500 addresses x 2 MCP sessions, each sending one get_history call for
// 1,000 detections (an answer of about 1.2 MB) and never reading it, at
// default settings: the answers are written by the event loop like any
// other, charged to the body budget before they are made, and give way to
// one another and to uploads, so no request thread waits for their readers.
// Health is answered throughout, five uploads at full speed honouring
// Retry-After are each answered within 10 s, and the connections dropped
// for not reading were reset (nothing left behind a FIN). A slower build
// makes each answer several times slower to build, all of them on the
// machine's processors: there the flood is as many times smaller, at the
// scale such a build makes in time.
TEST_F(AnswerFloods, UnreadMcpAnswersLeaveHealthAndUploadsAnswered) {
  constexpr int kAddresses = 500 / testkit::kBuildSlowdown;
  testkit::fill_busy_history(history_db(), 1000);
  start_with_workers();
  const std::vector<std::string> sessions = testkit::open_mcp_sessions(port_, kAddresses, 2);
  ASSERT_EQ(std::count(sessions.begin(), sessions.end(), std::string()), 0);

  UnreadMcpFlood flood;
  const bool health = healthy([&] { flood = unread_mcp_flood(port_, sessions, photo(), kUploadLimit); });
  EXPECT_GE(flood.unread->sent(), kAddresses * 2 * 95 / 100);
  const std::string statuses = flood.statuses();
  RecordProperty("answers_begun", statuses);
  EXPECT_EQ(flood.uploads.answered, 5) << flood.uploads.tries << " tries; " << flood.uploads.refusal_text();
  EXPECT_TRUE(health) << missed_probes();
  const testkit::ClosedQueues closed = testkit::closed_send_queues(port_);
  EXPECT_LE(closed.bytes, static_cast<std::size_t>(closed.sockets)) << closed.sockets << " sockets; " << statuses;
}

}  // namespace
}  // namespace zantrel::server::test
