// The watchlist marks of history rows found once (WatchlistMarks): what
// they hold is counted before any is made, and what is made is what
// matching the rows anew gives (_enrich_watchlist_data), whether the
// matches were few enough to keep or had to be matched again; the export's
// rows carry the first mark of each plate text; and the history's answers
// written with their marks straight into the text are byte for byte the
// rows with their marks made as values and written whole, at the size the
// marks were counted at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_append.h"
#include "server/core/history_rows.h"
#include "server/store/store_values.h"

namespace zantrel::server::test {
namespace {

// `count` entries, the i-th "X" with a label of its own (control
// characters and quotes in some, which a JSON text escapes), and "QQ".
store::WatchlistMatcher matcher_of(int count) {
  std::vector<Json> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back({{"id", i + 1}, {"plate", "X"}, {"label", i % 3 ? "label " + std::to_string(i) : "a\n\"b\x01"}});
  entries.push_back({{"id", count + 1}, {"plate", "qq"}, {"label", "quiet"}});
  return store::WatchlistMatcher(entries);
}

// `count` rows: plates as a list, as stored text, missing, none, or texts
// repeated (one of them a byte that is not UTF-8).
std::vector<Json> rows_of(int count) {
  std::vector<Json> rows;
  for (int i = 0; i < count; ++i) {
    Json row = {{"id", i + 1}};
    switch (i % 5) {
      case 0: row["plates"] = Json::array({"AX" + std::to_string(i), "QQ1"}); break;
      case 1: row["plates"] = "[\"X" + std::to_string(i) + "\", \"Z9\"]"; break;
      case 2: break;
      case 3: row["plates"] = Json::array(); break;
      case 4: row["plates"] = Json::array({i % 2 ? "X-1" : "X\xff", "X-1", "qq"}); break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(WatchlistMarks, CountedBeforeTheyAreMadeAndMadeAsMatchingGivesThem) {
  struct Case {
    const char* name;
    int entries;
    int rows;
  };
  // The last finds more matches than are kept: they are matched again.
  for (const Case& c : {Case{"no watchlist", 0, 20}, Case{"a few", 7, 40}, Case{"beyond those kept", 1000, 700}}) {
    for (const MarksOf marks : {MarksOf::every_match, MarksOf::first_of_each_plate}) {
      SCOPED_TRACE(std::string(c.name) + (marks == MarksOf::every_match ? ", every match" : ", first of each plate"));
      const store::WatchlistMatcher matcher = matcher_of(c.entries);
      std::vector<Json> made = rows_of(c.rows), matched = made;
      const WatchlistMarks found(made, matcher, marks);
      for (Json& row : made) row["added meanwhile"] = true;
      found.add_to(made);
      _enrich_watchlist_data(matched, matcher, marks);

      int64_t count = 0, bytes = 0;
      for (std::size_t r = 0; r < made.size(); ++r) {
        ASSERT_EQ(made[r]["watchlist_alerts"], matched[r]["watchlist_alerts"]) << r;
        for (const Json& mark : made[r]["watchlist_alerts"]) {
          ++count;
          // Each text as a JSON text writes it, without its quotes.
          bytes += static_cast<int64_t>(dump_answer_compact(mark["plate"]).size() - 2 +
                                        dump_answer_compact(mark["label"]).size() - 2);
        }
      }
      EXPECT_EQ(found.extent().matches, count);
      EXPECT_EQ(found.extent().bytes, bytes);
      if (c.entries == 1000 && marks == MarksOf::every_match) {
        EXPECT_GT(count, static_cast<int64_t>(WatchlistMarks::kKeptMatches));
      }
    }
  }
  // The first mark of each plate text, once for a text given twice.
  std::vector<Json> rows = {{{"plates", Json::array({"X-1", "X-1", "qq"})}}};
  _enrich_watchlist_data(rows, matcher_of(3), MarksOf::first_of_each_plate);
  EXPECT_EQ(rows[0]["watchlist_alerts"],
            (Json{{{"plate", "X-1"}, {"label", "a\n\"b\x01"}}, {{"plate", "qq"}, {"label", "quiet"}}}));
}

TEST(WatchlistMarks, WrittenIntoTheAnswerAsTheRowsWithTheirMarksWrittenWhole) {
  struct Case {
    const char* name;
    int entries;
    int rows;
  };
  for (const Case& c : {Case{"no watchlist", 0, 20}, Case{"no rows", 7, 0}, Case{"a few", 7, 40},
                        Case{"one row", 7, 1}, Case{"beyond those kept", 1000, 700}}) {
    for (const AnswerForm form : {AnswerForm::indented, AnswerForm::compact}) {
      for (const bool alone : {false, true}) {
        if (alone && c.rows != 1) continue;
        SCOPED_TRACE(std::string(c.name) + (form == AnswerForm::indented ? ", indented" : ", compact"));
        const store::WatchlistMatcher matcher = matcher_of(c.entries);
        const std::vector<Json> rows = rows_of(c.rows);
        const WatchlistMarks found(rows, matcher);
        std::vector<Json> made = rows;
        _enrich_watchlist_data(made, matcher);
        Json whole = Json::array();
        for (const Json& row : made) whole.push_back(row);
        if (alone) whole = whole.at(0);

        std::size_t copied = 0;
        const std::string text = found.answer_text(rows, form, alone, [&copied](std::size_t n) { copied = n; });
        ASSERT_EQ(text, form == AnswerForm::indented ? dump_pretty(whole) : dump_answer_compact(whole));
        if (found.extent().matches > 0) {
          // Put together at its exact size: the rows' own text and the
          // marks' as counted.
          EXPECT_EQ(text.size(), copied + found.text_bytes(rows, form, alone));
          EXPECT_EQ(text.capacity(), text.size());
        } else {
          EXPECT_EQ(copied, 0u);  // written at once, nothing copied
        }
      }
    }
  }
}

}  // namespace
}  // namespace zantrel::server::test
