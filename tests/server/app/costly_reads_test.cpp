// The za-anpr-server program (4 recognition workers) while clients of many
// addresses ask for answers that are costly to make, 1,000-row history
// pages read as fast as they come or MCP get_history calls nobody reads:
// health and uploads never wait behind them, nor a client's small pages
// behind the large ones. Health is probed every 0.5 s
// from an address of its own, each probe answered within 1 s or counted
// missed, and at least nine in ten must be answered. The server has 16
// request threads (connection_threads; 64 by default), so that the costly
// answers keep its threads as busy on this machine as they do at the
// default on a slower one (bench_server_flood has the figures of both).
// Last, searches that ask for one row and read every row of a large
// store, charged what they did, and an export among exports read at full
// speed, shared by client on the export readers.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/answer_floods.h"
#include "fixtures/busy_history.h"
#include "fixtures/large_history.h"
#include "fixtures/loopback_flood.h"
#include "fixtures/page_readers.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {

constexpr auto kHealthLimit = std::chrono::milliseconds(1000 * testkit::kBuildSlowdown);
// An upload honouring Retry-After within 10 s (several times what it takes
// on an idle machine).
constexpr auto kUploadLimit = 10s * testkit::kBuildSlowdown;

class CostlyReads : public HostileClients {
 protected:
  void start_with_workers() {
    raise_open_files();
    start("  threads: 4\n  connection_threads: 16\n  max_connections: 8192\n");
  }

  std::string history_db() const { return (home_.zantrel_dir() / "server_history.db").string(); }

  struct Probes {
    int sent = 0;
    int answered = 0;  // within kHealthLimit
    bool enough() const { return sent > 0 && answered * 10 >= sent * 9; }
    std::string text() const { return std::to_string(answered) + " of " + std::to_string(sent) + " within 1 s"; }
  };

  // Health probed every 0.5 s from 127.0.0.1 while `busy` runs.
  Probes probed_while(const std::function<void()>& busy) {
    std::atomic<bool> done{false};
    Probes out;
    std::thread prober([&] {
      while (!done) {
        const auto next = std::chrono::steady_clock::now() + 500ms;
        ++out.sent;
        out.answered += probe(kHealthLimit);
        std::this_thread::sleep_until(next);
      }
    });
    busy();
    done = true;
    prober.join();
    return out;
  }
};

// 1,000 detections of four plates; 200 addresses each ask for the page of
// all of them (about 1.8 MB) and read it at once, again and again. Three
// uploads paced at 100 KB/s from 127.0.0.2, one after the other, are each
// answered 200.
TEST_F(CostlyReads, HistoryPagesReadAtOnceLeaveHealthAndUploadsAnswered) {
  testkit::fill_busy_history(history_db(), 1000);
  start_with_workers();
  testkit::PageReaders readers(port_, "/api/history?limit=1000", 200);
  // Every reader has had a page: the flood runs in full.
  ASSERT_TRUE(eventually([&] { return readers.whole() >= 200; }, 120s * testkit::kBuildSlowdown))
      << readers.whole();
  std::vector<Paced> uploads;
  const Probes health = probed_while([&] {
    for (int i = 0; i < 3; ++i)
      uploads.push_back(paced_upload(port_, "127.0.0.2", "/api/anpr/binary?pretty=false", "image/jpeg", photo(), 100000));
  });
  std::string pages;
  for (const auto& [status, n] : readers.answers()) pages += std::to_string(status) + " x" + std::to_string(n) + " ";
  RecordProperty("pages", pages);
  RecordProperty("health", health.text());
  EXPECT_GT(readers.answers()[200], 200) << pages;
  for (const Paced& upload : uploads) EXPECT_EQ(upload.status, 200) << upload.body.substr(0, 200);
  EXPECT_TRUE(health.enough()) << health.text() << "; " << missed_probes();
}

// The same history; 500 addresses x 2 MCP sessions each send one
// get_history call for all of it (an answer of about 1.2 MB) and never
// read it. While the calls are answered (or refused for room), health is
// answered and five uploads at full speed honouring Retry-After are each
// answered within 10 s. A slower build makes each answer as many times
// slower to make: there the flood is as many times smaller.
TEST_F(CostlyReads, UnreadMcpHistoryCallsLeaveHealthAndUploadsAnswered) {
  constexpr int kAddresses = 500 / testkit::kBuildSlowdown;
  testkit::fill_busy_history(history_db(), 1000);
  start_with_workers();
  const std::vector<std::string> sessions = testkit::open_mcp_sessions(port_, kAddresses, 2);
  ASSERT_EQ(std::count(sessions.begin(), sessions.end(), std::string()), 0);

  UnreadMcpFlood flood;
  const Probes health = probed_while([&] { flood = unread_mcp_flood(port_, sessions, photo(), kUploadLimit); });
  EXPECT_GE(flood.unread->sent(), kAddresses * 2 * 95 / 100);
  const std::string statuses = flood.statuses();
  RecordProperty("answers_begun", statuses);
  RecordProperty("health", health.text());
  EXPECT_EQ(flood.uploads.answered, 5) << flood.uploads.tries << " tries; " << flood.uploads.refusal_text();
  EXPECT_TRUE(health.enough()) << health.text() << "; " << missed_probes();
}

// 5,000 detections; 2,000 addresses each ask for 1,000-row pages at
// offsets drawn anew below 4,000 (pages nobody else asked for lately, so
// that no answer made for another reader serves them), read each whole and
// ask again at once. Meanwhile a client on 127.0.0.1, on one kept-alive
// connection, asks for a 20-row page and a 50-row search in turn, each
// once a second: the costly answers are shared by what they cost, so its
// answers wait for a costly place, not for the readers' turns (each client
// one page in turn, they took over 3 s), and half of them come within 1 s,
// while the readers' pages go on being read whole.
TEST_F(CostlyReads, SmallPagesAmongUncachedLargeOnesAnsweredWithinASecond) {
  constexpr int kReaders = 2000 / testkit::kBuildSlowdown;
  constexpr int kSpread = 4000;
  constexpr int kAsked = 16;
  constexpr double kMedianLimit = 1.0 * testkit::kBuildSlowdown;
  testkit::fill_busy_history(history_db(), 5000);
  start_with_workers();
  testkit::PageReaders readers(port_, "/api/history?limit=1000", kReaders, kSpread);
  ASSERT_TRUE(eventually([&] { return readers.whole() >= kReaders; }, 120s * testkit::kBuildSlowdown))
      << readers.whole();
  const int pages_before = readers.answers()[200];
  const std::vector<testkit::TimedAnswer> asked =
      testkit::ask_in_turn(port_, "127.0.0.1", {"/api/history?limit=20", "/api/history/search?q=FL&limit=50"},
                           kAsked, 500ms, 5s * testkit::kBuildSlowdown, &readers, kSpread);
  const int pages = readers.answers()[200] - pages_before;
  std::vector<double> seconds;
  std::vector<int> meanwhile;
  std::string text;
  for (const testkit::TimedAnswer& a : asked) {
    // One not answered 200 within 5 s counts as never answered.
    seconds.push_back(a.status == 200 ? a.seconds : 1e9);
    meanwhile.push_back(a.pages_meanwhile);
    text += std::to_string(a.status) + " in " + std::to_string(a.seconds) + " s (" +
            std::to_string(a.pages_meanwhile) + " pages), ";
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(meanwhile.begin(), meanwhile.end());
  RecordProperty("answers", text);
  RecordProperty("pages", pages);
  EXPECT_LT(seconds[seconds.size() / 2], kMedianLimit) << text;
  // The readers were served while the client waited, one page at least
  // for each of its answers, and some while most of them waited.
  EXPECT_GE(pages, kAsked) << text;
  EXPECT_GE(meanwhile[meanwhile.size() / 2], 1) << text;
}

// 61,000 detections; 50 addresses each ask for a search that finds
// nothing, limit 1 (at an offset drawn anew, so that no answer made for
// another serves it), again as soon as its answer is whole: told to cost
// one row, each reads every row. Meanwhile a client on 127.0.0.1 asks for
// a 20-row page and a 50-row search in turn: the searches are charged what
// they did once they have run, so the client's requests wait for a costly
// place, not behind the searchers' one-row turns (20 and 50 of them each),
// and half of the pages and half of the searches come within 1 s.
TEST_F(CostlyReads, SearchesReadingEveryRowAreChargedWhatTheyDid) {
  constexpr int kSearchers = 50;
  constexpr int kAsked = 12;
  constexpr double kMedianLimit = 1.0 * testkit::kBuildSlowdown;
  testkit::fill_large_history(history_db(), 61000);
  start_with_workers();
  testkit::PageReaders searchers(port_, "/api/history/search?q=QQZZ&limit=1", kSearchers, 1000000);
  ASSERT_TRUE(eventually([&] { return searchers.whole() >= kSearchers; }, 120s * testkit::kBuildSlowdown))
      << searchers.whole();
  const std::vector<std::string> targets{"/api/history?limit=20", "/api/history/search?q=FL&limit=50"};
  const std::vector<testkit::TimedAnswer> asked =
      testkit::ask_in_turn(port_, "127.0.0.1", targets, kAsked, 500ms, 5s * testkit::kBuildSlowdown, nullptr, 1000);
  std::string text;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    std::vector<double> seconds;
    for (std::size_t i = t; i < asked.size(); i += targets.size()) {
      // One not answered 200 within 5 s counts as never answered.
      seconds.push_back(asked[i].status == 200 ? asked[i].seconds : 1e9);
      text += std::to_string(asked[i].status) + " in " + std::to_string(asked[i].seconds) + " s, ";
    }
    std::sort(seconds.begin(), seconds.end());
    EXPECT_LT(seconds[seconds.size() / 2], kMedianLimit) << targets[t] << ": " << text;
  }
  RecordProperty("answers", text);
  EXPECT_GT(searchers.answers()[200], kSearchers) << text;
}

// 61,000 detections (244,000 rows of CSV, 22 MB); 50 addresses
// (127.0.0.2 and up) each export the whole history as CSV, read as fast as
// it comes, again as soon as it is whole. Once the exporters have read an
// export and a half each (each has had more of the export readers than
// one export takes), a client on 127.0.0.1 exports it once: the readers
// take the next page from the client that has had least of them, so its
// pages wait for a reader to come free, not behind a page of every
// exporter asked for first (with the program of main, 30 s against 2.2 s
// alone). It is whole within twice the time the export took alone (the
// mean of two), with the same bytes. (Alone, it is asked for from an
// address of its own, 127.0.1.1, before the others begin: what a client
// has had counts until the readers have been idle a while, and the client
// on 127.0.0.1 is to have had nothing.) A slower build makes each export
// as many times slower to read: there the exporters are as many times
// fewer.
TEST_F(CostlyReads, ExportAmongFullSpeedExportsWithinTwiceItsTimeAlone) {
  constexpr int kExporters = 50 / testkit::kBuildSlowdown;
  const std::string kExport = "/api/history/export/csv";
  const auto kLimit = 300s * testkit::kBuildSlowdown;
  testkit::fill_large_history(history_db(), 61000);
  start_with_workers();
  testkit::read_answer(port_, "127.0.1.1", kExport, kLimit);  // the store's file read once (the page cache warm)
  // Its time alone: the mean of two.
  const testkit::WholeAnswer alone = testkit::read_answer(port_, "127.0.1.1", kExport, kLimit);
  const testkit::WholeAnswer alone_again = testkit::read_answer(port_, "127.0.1.1", kExport, kLimit);
  ASSERT_EQ(alone.status, 200);
  ASSERT_GT(alone.body.size(), 20'000'000u);
  ASSERT_TRUE(alone_again.body == alone.body);
  const double alone_s = (alone.seconds + alone_again.seconds) / 2;
  testkit::PageReaders exporters(port_, kExport, kExporters, 0, "GET", attacker);
  // Each exporter has had half as much again as the client's export will
  // take (the exporters are served alike).
  const std::uint64_t had = kExporters * alone.body.size() * 3 / 2;
  ASSERT_TRUE(eventually([&] { return exporters.bytes() >= had; }, kLimit)) << exporters.bytes() << " bytes";
  const testkit::WholeAnswer among = testkit::read_answer(port_, "127.0.0.1", kExport, kLimit);
  RecordProperty("alone_s", std::to_string(alone.seconds) + ", " + std::to_string(alone_again.seconds));
  RecordProperty("among_s", std::to_string(among.seconds));
  RecordProperty("exports_whole", exporters.whole());
  EXPECT_EQ(among.status, 200);
  EXPECT_TRUE(among.body == alone.body) << among.body.size() << " bytes, alone " << alone.body.size();
  EXPECT_LT(among.seconds, 2 * alone_s) << "alone " << alone.seconds << " and " << alone_again.seconds << " s";
  EXPECT_EQ(exporters.answers()[200], exporters.whole());
}

}  // namespace
}  // namespace zantrel::server::test
