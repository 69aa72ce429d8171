// The za-anpr-server program (4 recognition workers) beside a watchlist
// whose every entry matches the plates the test kit's pictures show: 10,000
// entries "AB" with 200-character labels, so that each plate "AB12" of a
// picture carries 10,000 watchlist marks in the history's answers and
// raises 10,000 alerts when it is read. What a row carries is bounded by
// its plates times the watchlist, not by the page: pages heavy with marks
// are charged what they will take before they are made (and refused for
// good when their marks alone pass a client's share), and a detection's
// log lines are a few, whatever its matches.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "fixtures/large_history.h"
#include "fixtures/loopback_flood.h"
#include "fixtures/page_readers.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {

constexpr int kEntries = 10'000;
// A picture's two plates, each matching every entry.
constexpr int kMarksPerRow = 2 * kEntries;
// A stored detection of four such plates.
constexpr int kMarksPerStoredRow = 4 * kEntries;

// Runs `sql` on the store file.
void run_sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string why = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(why);
}

// kEntries watchlist entries "AB", each with a label of 200 characters of
// its own, written into the store's file at once.
void fill_matching_watchlist(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  { store::ANPRDatabase schema(file); }
  run_sql(file, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(kEntries) +
                    ") INSERT INTO watchlist (plate, label, created_at) "
                    "SELECT 'AB', printf('%0200d', i), '2026-11-01T08:00:00' FROM n");
}

// Connections of one address, each asking for its own pages in turn (the
// next as soon as its last answer has come whole) and reading every answer
// whole; a connection the server closes is opened again. One thread serves
// them all.
class OneAddressReaders {
 public:
  OneAddressReaders(int port, const std::string& from, std::vector<std::vector<std::string>> targets)
      : port_(port), from_(from), conns_(targets.size()) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      conns_[i].targets = std::move(targets[i]);
      open(conns_[i]);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~OneAddressReaders() { stop(); }
  OneAddressReaders(const OneAddressReaders&) = delete;
  OneAddressReaders& operator=(const OneAddressReaders&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Whole answers, by the target's first part (before "&offset") and status.
  std::map<std::string, std::map<int, int>> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  struct Conn {
    std::vector<std::string> targets;
    std::size_t next = 0;
    std::string asked;
    std::unique_ptr<testkit::RawClient> raw;
    testkit::AnswerEnd answer;
  };

  void open(Conn& c) {
    c.raw = std::make_unique<testkit::RawClient>(port_, from_);
    c.answer = testkit::AnswerEnd();
    if (!c.raw->connected() || !ask(c)) c.raw.reset();
  }
  bool ask(Conn& c) {
    c.asked = c.targets[c.next++ % c.targets.size()];
    return c.raw->send("GET " + c.asked + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }

  void run() {
    testkit::read_kept_alive(
        conns_, stop_, 1 << 20, [this](Conn& c) { open(c); }, [](std::size_t) {},
        [this](Conn& c) {
          std::lock_guard lock(mutex_);
          ++answers_[c.asked.substr(0, c.asked.find("&offset"))][c.answer.status()];
        },
        [this](Conn& c) { return ask(c); });
  }

  const int port_;
  const std::string from_;
  std::vector<Conn> conns_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<int, int>> answers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class WatchlistMarksFloods : public HostileClients {
 protected:
  std::filesystem::path history_db() const { return home_.zantrel_dir() / "server_history.db"; }
};

// 1,000 ordinary detections (four plates "FL<i>X<p>" each, no mark) and,
// older than all of them, 20 detections of four plates "AB12": each of
// these rows carries 40,000 marks, 10.5 MB of indented JSON, a page of the
// 20 of them 210 MB. Eight connections of one address ask for pages of
// them, and read each answer whole, for 15 seconds: six a page of 15 to 20
// of them each (pages of their own, which no answer made for another
// serves; the text of their marks alone, 157 MB or more, more than the 128
// MiB a client may hold at default settings: refused for good, without
// Retry-After, naming the settings, before a mark is made), two pages of
// two of them at offsets in turn (about 18 MB of compact text each:
// charged that before they are made, and answered). Meanwhile a dashboard on
// 127.0.0.1 asks for 20-row pages of the ordinary rows at offsets of its
// own, one a second: each is answered 200 within 1 s; health is answered
// throughout. The server's peak resident size (VmHWM) stays within its
// resident size when it started, the body budget (512 MiB) and 128 MiB.
TEST_F(WatchlistMarksFloods, PagesHeavyWithMarksStayWithinTheBudgetBesideAnHonestPage) {
  testkit::fill_large_history(history_db(), 1000);
  fill_matching_watchlist(history_db());
  run_sql(history_db(),
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19) "
          "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time, success) "
          "SELECT printf('2026-11-30T10:00:%02d', i), 4, '[\"AB12\", \"AB12\", \"AB12\", \"AB12\"]', "
          "'[1.0, 1.0, 1.0, 1.0]', '[[480, 315, 800, 405], [240, 517, 400, 562], [80, 315, 240, 405], "
          "[600, 517, 760, 562]]', 0.25, 1 FROM n");
  raise_open_files();
  start("  threads: 4\n");
  const long idle_kb = memory_kb("VmRSS");

  // The pages as they are answered on the idle server.
  const http::Response marked = call("GET", "/api/history?limit=1&offset=1000&pretty=false");
  ASSERT_EQ(marked.status, 200) << marked.body.substr(0, 300);
  EXPECT_EQ(parse_json(marked.body).at(0)["watchlist_alerts"].size(), static_cast<std::size_t>(kMarksPerStoredRow));
  const http::Response too_heavy = call("GET", "/api/history?limit=20&offset=1000");
  EXPECT_EQ(too_heavy.status, 503) << too_heavy.body.size() << " bytes";
  if (too_heavy.status == 503) {
    EXPECT_EQ(too_heavy.header("retry-after"), "");
    const std::string detail = parse_json(too_heavy.body).value("detail", "");
    EXPECT_NE(detail.find("server.body_budget_per_client_percent of server.body_budget_mb"), std::string::npos)
        << detail;
  }
  EXPECT_EQ(call("GET", "/api/history?limit=20&pretty=false").status, 200);

  std::vector<std::vector<std::string>> targets;
  for (int rows = 20; rows > 14; --rows) targets.push_back({"/api/history?limit=" + std::to_string(rows) + "&offset=1000"});
  std::vector<std::string> pairs;
  for (int offset = 1000; offset < 1020; offset += 2)
    pairs.push_back("/api/history?limit=2&pretty=false&offset=" + std::to_string(offset));
  targets.push_back(pairs);
  std::rotate(pairs.begin(), pairs.begin() + 5, pairs.end());
  targets.push_back(pairs);

  std::vector<testkit::TimedAnswer> honest;
  std::map<std::string, std::map<int, int>> flood;
  const bool health = health_answers_throughout(
      [&] {
        OneAddressReaders readers(port_, testkit::flood_address(0), targets);
        honest = testkit::ask_in_turn(port_, "127.0.0.1", {"/api/history?limit=20"}, 15, 1s,
                                      10s * testkit::kBuildSlowdown, nullptr, 980);
        readers.stop();
        flood = readers.answers();
      },
      [this] { return probe(); });
  const long peak_kb = memory_kb("VmHWM");
  const long growth_mib = (peak_kb - idle_kb) / 1024;
  RecordProperty("idle_rss_kib", static_cast<int>(idle_kb));
  RecordProperty("peak_growth_mib", static_cast<int>(growth_mib));

  std::string honest_text;
  int within = 0;
  for (const testkit::TimedAnswer& a : honest) {
    honest_text += a.target + " " + std::to_string(a.status) + " in " + std::to_string(a.seconds) + " s; ";
    within += a.status == 200 && a.seconds <= 1.0 * testkit::kBuildSlowdown;
  }
  std::string flood_text;
  for (const auto& [target, statuses] : flood) {
    flood_text += target + ":";
    for (const auto& [status, n] : statuses) flood_text += " " + std::to_string(status) + " x" + std::to_string(n);
    flood_text += "; ";
  }
  RecordProperty("flood_answers", flood_text);
  EXPECT_EQ(within, static_cast<int>(honest.size())) << honest_text;
  EXPECT_TRUE(health) << missed_probes();
  if (kPlainAllocator) {
    EXPECT_LE(growth_mib, 512 + 128) << flood_text;
  }
  // The pages that fit were made; the others were refused, every time.
  for (int rows = 20; rows > 14; --rows) {
    const auto& heavy = flood["/api/history?limit=" + std::to_string(rows)];
    EXPECT_GT(heavy.count(503) ? heavy.at(503) : 0, 0) << flood_text;
    EXPECT_EQ(heavy.count(200), 0u) << flood_text;
  }
  const auto& pages = flood["/api/history?limit=2&pretty=false"];
  EXPECT_GT(pages.count(200) ? pages.at(200) : 0, 0) << flood_text;
}

// 20 uploads of a photo whose two plates each match every one of the
// 10,000 entries: each raises 20,000 alerts, all stored, and adds a few
// log lines (three of its matches one by one and one with the count of the
// rest), less than a megabyte of log for the twenty.
TEST_F(WatchlistMarksFloods, TwentyUploadsAgainstTenThousandMatchingEntriesAddUnderAMegabyteOfLog) {
  fill_matching_watchlist(history_db());
  start("  threads: 4\n");
  const std::size_t before = server_->out().size() + server_->err().size();
  for (int i = 0; i < 20; ++i) {
    const http::Response r =
        call("POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo());
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  }
  // The last upload's lines are written before its answer.
  const std::string out = server_->out();
  const std::size_t added = out.size() + server_->err().size() - before;
  RecordProperty("log_bytes_added", static_cast<int>(added));
  EXPECT_LT(added, 1'000'000u);
  EXPECT_EQ(parse_json(call("GET", "/api/alerts/count").body)["count"], 20 * kMarksPerRow);

  const std::string count_line = "WATCHLIST ALERT: " + std::to_string(kMarksPerRow - 3) + " more matches of detection #";
  std::size_t alert_lines = 0, count_lines = 0;
  for (std::size_t at = out.find("WATCHLIST ALERT: "); at != std::string::npos;
       at = out.find("WATCHLIST ALERT: ", at + 1)) {
    ++alert_lines;
    count_lines += out.compare(at, count_line.size(), count_line) == 0;
  }
  EXPECT_EQ(alert_lines, 20u * 4);
  EXPECT_EQ(count_lines, 20u);
}

}  // namespace
}  // namespace zantrel::server::test
