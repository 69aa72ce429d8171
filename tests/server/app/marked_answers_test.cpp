// History answers heavy with watchlist marks on the za-anpr-server program,
// at a small body budget (4 MiB: 1 MiB a client): 300 watchlist entries
// "X" and 40 detections of four plates "FL<i>X<p>" each
// (tests/fixtures/large_history.h), so that every row carries 1,200 marks
// (about 89 KB of indented text in a list, 47 KB compact). The marks are charged at
// what their text takes: a page, a search or a detection whose text fits
// the client's share is answered, in the form asked for, byte for byte the
// rows with their marks written whole; one whose marks alone pass the share
// is refused for good, before any is made. (Charged as values and twice
// their text, 400 bytes a mark, every one of these pages was refused.)
#include <string>
#include <vector>

#include "common/json.h"
#include "fixtures/large_history.h"
#include "hostile_program.h"
#include "server/store/anpr_database.h"

namespace zantrel::server::test {
namespace {

constexpr int kEntries = 300;
constexpr int kDetections = 40;
constexpr std::size_t kShare = 1024 * 1024;

class MarkedAnswers : public HostileClients {
 protected:
  void SetUp() override {
    HostileClients::SetUp();
    const std::filesystem::path file = home_.zantrel_dir() / "server_history.db";
    testkit::fill_large_history(file, kDetections);
    store::ANPRDatabase db(file);
    for (int i = 1; i <= kEntries; ++i) db.add_watchlist("X", "entry " + std::to_string(i));
  }

  // The rows of an answer of 200, checked as the rows with their marks
  // written whole in its form: each row's marks, last of its members, one
  // for each of its plates and each entry in turn.
  Json answered(const std::string& target, bool compact = false) {
    const http::Response r = call("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body.substr(0, 400);
    if (r.status != 200) return Json::array();
    const Json value = parse_json(r.body);
    EXPECT_EQ(r.body, compact ? dump_answer_compact(value) : dump_pretty(value)) << target;
    EXPECT_LE(r.body.size(), kShare) << target;
    const Json rows = value.is_array() ? value : Json::array({value});
    for (const Json& row : rows) {
      std::string last;
      for (auto it = row.begin(); it != row.end(); ++it) last = it.key();
      EXPECT_EQ(last, "watchlist_alerts") << target;
      const Json& marks = row.at("watchlist_alerts");
      const Json& stored = row.at("plates");
      const Json plates = stored.is_string() ? parse_json(stored.get<std::string>()) : stored;
      EXPECT_EQ(marks.size(), plates.size() * kEntries) << target;
      if (marks.size() != plates.size() * kEntries) break;
      for (std::size_t m = 0; m < marks.size(); m += 97) {
        const Json mark = {{"plate", plates[m / kEntries]}, {"label", "entry " + std::to_string(m % kEntries + 1)}};
        EXPECT_EQ(marks[m], mark) << target << " mark " << m;
      }
    }
    return value;
  }

  // Whether `target` is refused for good on its marks' text, which alone
  // passes the share.
  ::testing::AssertionResult refused_for_good(const std::string& target) {
    const http::Response r = call("GET", target);
    if (r.status != 503) return ::testing::AssertionFailure() << target << ": " << r.status;
    if (!r.header("retry-after").empty()) return ::testing::AssertionFailure() << target << ": Retry-After";
    const std::string detail = parse_json(r.body).value("detail", "");
    const std::string head = "Answer too large for this server: the watchlist marks of its rows would take about ";
    const std::string tail = " bytes, more than the " + std::to_string(kShare) + " bytes in flight";
    if (detail.rfind(head, 0) != 0 || detail.find(tail) == std::string::npos)
      return ::testing::AssertionFailure() << target << ": " << detail;
    const std::size_t marks = std::stoul(detail.substr(head.size()));
    if (marks <= kShare) return ::testing::AssertionFailure() << target << ": " << marks << " bytes";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(MarkedAnswers, AnsweredWhenTheirTextFitsTheShareAndRefusedForGoodWhenTheMarksAlonePassIt) {
  start("  body_budget_mb: 4\n");
  // 11 rows: 0.98 MB indented; 20: 0.95 MB compact. A search finds rows by
  // the same rule, and a detection is its row alone.
  const Json page = answered("/api/history?limit=11");
  ASSERT_EQ(page.size(), 11u);
  EXPECT_EQ(answered("/api/history?limit=20&pretty=false", true).size(), 20u);
  EXPECT_EQ(answered("/api/history/search?q=X&limit=11"), page);
  EXPECT_EQ(answered("/api/history/" + std::to_string(page[3]["id"].get<int64_t>())), page[3]);
  EXPECT_EQ(answered("/api/history/" + std::to_string(page[3]["id"].get<int64_t>()) + "?pretty=false", true),
            page[3]);
  // 14 rows: their marks alone take 1.2 MB indented; the 20 rows above,
  // indented, 1.7 MB.
  EXPECT_TRUE(refused_for_good("/api/history?limit=14"));
  EXPECT_TRUE(refused_for_good("/api/history?limit=20"));
  EXPECT_TRUE(refused_for_good("/api/history/search?q=X&limit=14"));
  EXPECT_TRUE(refused_for_good("/api/history?limit=28&pretty=false"));
  // Answered again as before.
  EXPECT_EQ(answered("/api/history?limit=11"), page);
}

}  // namespace
}  // namespace zantrel::server::test
