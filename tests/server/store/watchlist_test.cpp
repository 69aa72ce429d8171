// Watchlist entries, plate matching and alerts.
#include <gtest/gtest.h>

#include "common/timestamps.h"
#include "fixtures/temp_home.h"
#include "server/store/anpr_database.h"
#include "store_test_util.h"

namespace zantrel::store {
namespace {

using testing::RawDb;
using testkit::TempDir;

class Watchlist : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "server_history.db";
  ANPRDatabase db{path};

  // (detected, watched, id) of each match.
  std::vector<std::tuple<std::string, std::string, int64_t>> matches(const std::vector<std::string>& plates) {
    std::vector<std::tuple<std::string, std::string, int64_t>> out;
    for (const auto& m : db.check_watchlist(plates)) out.emplace_back(m.detected_plate, m.watchlist_plate, m.watchlist_id);
    return out;
  }
};

// The input shows both kinds of trimming: surrounding spaces and the tab are dropped, while inner
// spaces and hyphens stay in the stored plate ("AB-12 3"). The label is trimmed too, and it is
// empty when it is omitted.
TEST_F(Watchlist, AddStoresUpperCasedTrimmedPlateAndTrimmedLabel) {
  EXPECT_TRUE(db.get_watchlist().empty());
  // Taken before the add so that created_at must be at or after it. The two are compared as
  // strings, which orders them correctly only while both share one fixed-width format.
  const std::string before = iso_now();
  int64_t first = db.add_watchlist(" ab-12 3 ", "  night shift");
  int64_t second = db.add_watchlist("stra\u00dfe\t");  // full case mapping: ß -> SS
  EXPECT_GT(second, first);

  auto entries = db.get_watchlist();
  ASSERT_EQ(entries.size(), 2u);
  // Both entries may share one created_at, which would leave their order tied, so the entry is
  // picked by id rather than by position.
  const Json& e = entries[1].at("id") == first ? entries[1] : entries[0];
  EXPECT_EQ(e["plate"], "AB-12 3");
  EXPECT_EQ(e["label"], "night shift");
  EXPECT_EQ(e["note"], "");
  EXPECT_LE(before, e["created_at"].get<std::string>());
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  // The expected keys are not alphabetical, so this pins the order in which the row's fields are
  // emitted, not just which fields exist.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "plate", "label", "note", "created_at"}));
  const Json& other = entries[1].at("id") == first ? entries[0] : entries[1];
  EXPECT_EQ(other["plate"], "STRASSE");
  EXPECT_EQ(other["label"], "");

  // Newest first by created_at.
  RawDb(path).exec("UPDATE watchlist SET created_at = '2020-01-01' WHERE id = " + std::to_string(second));
  // Once second's created_at is backdated, first sorts ahead of it even though its id is lower.
  EXPECT_EQ(db.get_watchlist()[0]["id"], first);

  // A second entry with the same plate is its own row.
  int64_t again = db.add_watchlist("AB-12 3", "day");
  EXPECT_GT(again, second);
  EXPECT_EQ(db.get_watchlist().size(), 3u);
}

TEST_F(Watchlist, PlatesOfOnlySpacesAndHyphensAreRefused) {
  // The tab and U+3000 (ideographic space) are also refused, so the whitespace that normalises
  // away goes beyond ASCII spaces.
  for (const char* plate : {"", " ", "-", " - -", "\t", "\u3000"}) {
    EXPECT_THROW(db.add_watchlist(plate, "x"), ValueError) << '"' << plate << '"';
  }
  EXPECT_TRUE(db.get_watchlist().empty());
}

TEST_F(Watchlist, MatchingNormalisesBothSidesAndAcceptsContainment) {
  int64_t id = db.add_watchlist("AB-123", "stolen");
  struct Case {
    std::string text;
    bool matches;
  };
  // Both sides lose spaces and hyphens before comparing. "AB12" and "B" match because their
  // normalised text lies inside "AB123". An inner dot, tab or underscore stays, so those texts
  // fail.
  const Case cases[] = {
      {"ab 123", true},   {"AB123", true},  {"a-b-1-2-3", true}, {"XAB123Y", true},  // equal, or contains the entry
      {"AB12", true},     {"B", true},                                                // contained in the entry
      {"AB.123", false},  {"AB\t123", false}, {"AB_123", false}, {"ZZ9", false},      // other characters stay
  };
  for (const auto& c : cases) {
    auto found = db.check_watchlist({c.text});
    if (!c.matches) {
      EXPECT_TRUE(found.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.text;
    // The detected plate comes back exactly as given and the entry plate as stored; neither is
    // normalised.
    EXPECT_EQ(found[0], (WatchlistMatch{c.text, "AB-123", "stolen", id}));
  }
  // This pins the JSON field names and their order, with watchlist_id last.
  EXPECT_EQ(Json(db.check_watchlist({"ab 123"})[0]).dump(),
            R"({"detected_plate":"ab 123","watchlist_plate":"AB-123","label":"stolen","watchlist_id":)" +
                std::to_string(id) + "}");
}

TEST_F(Watchlist, TextsThatNormaliseToNothingMatchNothing) {
  int64_t id = db.add_watchlist("AB-123");
  // An unread plate comes as an empty text: it must not raise an alert for every entry.
  EXPECT_TRUE(db.check_watchlist({"", " ", "-", " - "}).empty());
  // An entry written past add_watchlist as a lone hyphen matches no text either.
  RawDb(path).exec("INSERT INTO watchlist (plate, label, created_at) VALUES ('-', 'bad', '2026-01-01')");
  // The stored '-' normalises to an empty text, which would lie inside any text, "Q" included; the
  // expected single match shows it is skipped.
  EXPECT_EQ(matches({"AB123", "Q"}), (std::vector<std::tuple<std::string, std::string, int64_t>>{{"AB123", "AB-123", id}}));
}

TEST_F(Watchlist, MatchOrderFollowsTextsThenEntryIds) {
  int64_t b2 = db.add_watchlist("B2");
  int64_t a1 = db.add_watchlist("A1");
  int64_t a1_again = db.add_watchlist("a 1", "twice");
  int64_t korean = db.add_watchlist("\uc11c\uc6b8 12\uac00");
  int64_t accented = db.add_watchlist("\u00e9-7");
  using M = std::vector<std::tuple<std::string, std::string, int64_t>>;
  // Matches are grouped by text in the order given. Within one text they follow entry id: a1 comes
  // before a1_again, and b2 comes last despite its lowest id.
  EXPECT_EQ(matches({"A1", "B2"}), (M{{"A1", "A1", a1}, {"A1", "A 1", a1_again}, {"B2", "B2", b2}}));
  // A repeated text yields its matches again.
  EXPECT_EQ(matches({"B2", "B2"}), (M{{"B2", "B2", b2}, {"B2", "B2", b2}}));
  // Letters without case stay as they are; others are upper-cased on both sides.
  EXPECT_EQ(matches({"\uc11c\uc6b812\uac003456"}), (M{{"\uc11c\uc6b812\uac003456", "\uc11c\uc6b8 12\uac00", korean}}));
  // The entry's lower-case é is upper-cased to É, so it meets the text's É.
  EXPECT_EQ(matches({"\u00c97"}), (M{{"\u00c97", "\u00c9-7", accented}}));
  EXPECT_TRUE(db.check_watchlist({"ZZZ"}).empty());

  // Removing an entry: true once, then false; its alerts stay.
  db.add_alert("B2", "", 0, 90);
  EXPECT_TRUE(db.remove_watchlist(b2));
  EXPECT_FALSE(db.remove_watchlist(b2));
  EXPECT_TRUE(matches({"B2"}).empty());
  EXPECT_EQ(db.get_alerts().size(), 1u);
}

TEST_F(Watchlist, MatcherReadOnceMatchesLikeCheckWatchlist) {
  db.add_watchlist("B2", "second");
  db.add_watchlist("AB-12", "first");
  db.add_watchlist("ab 12", "again");
  // This entry normalises to nothing, so the matcher must skip it just as check_watchlist does.
  RawDb(path).exec("INSERT INTO watchlist (plate, label, created_at) VALUES (' - ', 'bad', '2026-01-01')");
  const WatchlistMatcher matcher = db.watchlist_matcher();
  EXPECT_FALSE(matcher.empty());
  // Entries added after the read are not seen by that matcher.
  db.add_watchlist("ZZ9");
  for (const auto& plates : std::vector<std::vector<std::string>>{
           {"XAB12Y", "B2"}, {"ab12", "ab12"}, {"", "-"}, {"B", "Q"}, {}}) {
    // check_watchlist reads the current table, ZZ9 included, so ZZ9 matches are dropped to compare
    // against the matcher's earlier snapshot.
    auto expected = db.check_watchlist(plates);
    std::erase_if(expected, [](const WatchlistMatch& m) { return m.watchlist_plate == "ZZ9"; });
    EXPECT_EQ(matcher.match(plates), expected) << plates.size();
  }
  // "AB-12" and "ab 12" both normalise to AB12, so one text yields two matches.
  EXPECT_EQ(matcher.match({"XAB12Y"}).size(), 2u);
  // A default-constructed matcher holds no entries.
  EXPECT_TRUE(WatchlistMatcher().match({"AB12"}).empty());
}

TEST_F(Watchlist, AlertsCountsAndReadFlags) {
  EXPECT_TRUE(db.get_alerts().empty());
  EXPECT_EQ(db.get_alert_count(), 0);
  EXPECT_EQ(db.get_alert_count(false), 0);

  int64_t first = db.add_alert("AB123", "stolen", 7, 87);
  AlertRow row = db.get_alerts()[0];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "plate", "watchlist_label", "note", "detection_id",
                                            "confidence", "is_read"}));
  EXPECT_EQ(row["id"], first);
  EXPECT_EQ(row["plate"], "AB123");
  EXPECT_EQ(row["watchlist_label"], "stolen");
  EXPECT_EQ(row["note"], "");
  EXPECT_EQ(row["detection_id"], 7);
  // The integer 87 is stored and read back as a real.
  EXPECT_TRUE(row["confidence"].is_number_float());  // 87 reads back as 87.0
  EXPECT_EQ(row["confidence"].get<double>(), 87.0);
  EXPECT_EQ(row["is_read"], 0);
  EXPECT_EQ(db.get_alert_count(), 1);

  int64_t second = db.add_alert("CD", "", 0, 55.5);
  int64_t third = db.add_alert("EF", "", 8, 60);
  RawDb raw(path);
  raw.exec("UPDATE alerts SET timestamp = '2026-01-01' WHERE id = " + std::to_string(first));
  raw.exec("UPDATE alerts SET timestamp = '2026-01-03' WHERE id = " + std::to_string(second));
  raw.exec("UPDATE alerts SET timestamp = '2026-01-02' WHERE id = " + std::to_string(third));
  // Ordered by timestamp, newest first: second (01-03), then third (01-02); the limit of 2 drops
  // first.
  auto latest = db.get_alerts(2);
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[0]["id"], second);
  EXPECT_EQ(latest[1]["id"], third);
  // A negative limit returns every alert, and a limit of 0 returns none.
  EXPECT_EQ(db.get_alerts(-1).size(), 3u);
  EXPECT_TRUE(db.get_alerts(0).empty());

  EXPECT_EQ(db.get_alert_count(), 3);
  EXPECT_EQ(db.mark_alerts_read(), 3);
  EXPECT_EQ(db.mark_alerts_read(), 0);
  EXPECT_EQ(db.get_alert_count(), 0);
  // With false the count covers all alerts; the default counts unread ones only.
  EXPECT_EQ(db.get_alert_count(false), 3);
  db.add_alert("GH", "", 9, 1);
  EXPECT_EQ(db.get_alert_count(), 1);
  EXPECT_EQ(db.get_alert_count(false), 4);
  EXPECT_EQ(db.get_alerts()[0]["is_read"], 0);
}

TEST_F(Watchlist, AlertsGroupedByDetection) {
  int64_t a = db.add_alert("X", "", 9, 1);
  int64_t b = db.add_alert("Y", "", 5, 2);
  int64_t c = db.add_alert("Z", "", 9, 3);
  int64_t d = db.add_alert("W", "", 5, 4);
  // The list repeats 5 and includes an unknown 404. Groups follow their first alert id rather than
  // the request order: detection 9's alert a has the lowest id, so 9 comes first.
  auto grouped = db.get_alerts_for_detections({5, 5, 9, 404});
  ASSERT_EQ(grouped.size(), 2u);
  // Keys in the order of their first alert, alerts in id order, no duplicates.
  EXPECT_EQ(grouped[0].first, 9);
  ASSERT_EQ(grouped[0].second.size(), 2u);
  EXPECT_EQ(grouped[0].second[0]["id"], a);
  EXPECT_EQ(grouped[0].second[1]["id"], c);
  EXPECT_EQ(grouped[1].first, 5);
  ASSERT_EQ(grouped[1].second.size(), 2u);
  EXPECT_EQ(grouped[1].second[0]["id"], b);
  EXPECT_EQ(grouped[1].second[1]["id"], d);
  EXPECT_TRUE(db.get_alerts_for_detections({404}).empty());
}

}  // namespace
}  // namespace zantrel::store
