// The za-anpr-server program (4 recognition workers, default request
// threads) while clients of many addresses ask for changes that touch
// every row of a large store: POST /api/alerts/read on a million unread
// alerts, back to back from 50 addresses. A change is made in short steps
// that take turns with the other writes, so it is never answered 500 for a
// busy store, and a recognition's write waits for one step, not for the
// changes: uploads beside them are stored and answered as fast as beside
// reads.
#include <algorithm>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "common/stopwatch.h"
#include "fixtures/large_history.h"
#include "fixtures/page_readers.h"
#include "hostile_program.h"

namespace zantrel::server::test {
namespace {

class StoreChanges : public HostileClients {
 protected:
  std::string history_db() const { return (home_.zantrel_dir() / "server_history.db").string(); }
};

// 1,000,000 unread alerts; 50 addresses (127.0.0.2 ... 127.0.0.51) each
// send POST /api/alerts/read again as soon as it is answered. From their
// start a client on 127.0.0.1 uploads the photo fifteen times, one every
// 0.5 s (or once the one before is answered): each is answered 200 with
// its detection stored, half of them within 1 s; and of the changes,
// answered until each address has had one more after the uploads, none is
// answered 500. (Before, each change was one transaction over every alert,
// and the changes queued into commits of dozens of them, seconds long:
// uploads took 5 s at the median, some stored nothing, their write failing
// "database is locked", and one change in ten was answered 500 so.)
TEST_F(StoreChanges, AlertsMarkedReadFromFiftyAddressesNeverFailNorHoldUploads) {
  constexpr int kAddresses = 50;
  constexpr int kUploads = 15;
  constexpr double kMedianLimit = 1.0 * testkit::kBuildSlowdown;
  testkit::fill_unread_alerts(history_db(), 1'000'000);
  raise_open_files();
  start("  threads: 4\n");
  testkit::PageReaders changes(port_, "/api/alerts/read", kAddresses, 0, "POST", attacker);
  const int answered_before = changes.whole();

  std::vector<double> seconds;
  std::string text;
  std::vector<int64_t> stored;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kUploads; ++i) {
    // One every 0.5 s (or once the one before is answered, when later),
    // so that they meet the changes at every point of their turns.
    std::this_thread::sleep_until(next);
    next = std::chrono::steady_clock::now() + 500ms;
    Stopwatch watch;
    const http::Response r =
        call("POST", "/api/anpr/binary?pretty=false", {{"Content-Type", "image/jpeg"}}, photo());
    const double took = watch.seconds();
    const Json answer = Json::parse(r.body, nullptr, false);
    const auto id = answer.is_object() ? answer.find("detection_id") : answer.end();
    const bool kept = r.status == 200 && id != answer.end() && id->is_number_integer();
    if (kept) stored.push_back(id->get<int64_t>());
    // A picture whose write failed is answered 200 with its error.
    text += std::to_string(r.status) + " in " + std::to_string(took) + " s" +
            (kept ? "" : " (" + r.body.substr(0, 160) + ")") + ", ";
    seconds.push_back(r.status == 200 ? took : 1e9);
  }
  const int answered_meanwhile = changes.whole() - answered_before;
  // As many more, after the uploads.
  ASSERT_TRUE(eventually([&] { return changes.whole() >= answered_before + answered_meanwhile + kAddresses; },
                         120s * testkit::kBuildSlowdown))
      << changes.whole() << "; uploads: " << text;
  const std::map<int, int> answers = changes.answers();
  std::string statuses;
  for (const auto& [status, n] : answers) statuses += std::to_string(status) + " x" + std::to_string(n) + " ";
  RecordProperty("uploads", text);
  RecordProperty("changes", statuses);
  RecordProperty("changes_beside_uploads", answered_meanwhile);

  EXPECT_EQ(answers.count(500), 0u) << statuses;
  EXPECT_EQ(answers.size(), 1u) << statuses;  // 200 alone
  std::sort(seconds.begin(), seconds.end());
  EXPECT_LT(seconds[seconds.size() / 2], kMedianLimit) << text;
  ASSERT_EQ(stored.size(), std::size_t{kUploads}) << text;
  for (const int64_t id : stored)
    EXPECT_EQ(call("GET", "/api/history/" + std::to_string(id) + "?pretty=false").status, 200) << id;
  // The first change marked them all.
  EXPECT_EQ(call("GET", "/api/alerts/count?pretty=false").body, R"({"count":0})");
}

}  // namespace
}  // namespace zantrel::server::test
