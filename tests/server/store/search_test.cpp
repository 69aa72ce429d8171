// History search, statistics, hourly counts and most frequent plates.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <algorithm>
#include <optional>
#include <random>
#include <set>

#include "common/timestamps.h"
#include "fixtures/temp_home.h"
#include "server/store/anpr_database.h"
#include "server/store/sqlite_connection.h"
#include "server/store/stored_cells.h"
#include "server/store/wall_clock.h"
#include "store_test_util.h"

namespace zantrel::store {
namespace {

using testing::RawDb;
using testkit::TempDir;

class Search : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "server_history.db";
  ANPRDatabase db{path};

  static std::vector<int64_t> ids(const std::vector<DetectionRow>& rows) {
    std::vector<int64_t> out;
    for (const auto& row : rows) out.push_back(row["id"].get<int64_t>());
    return out;
  }
  static Json mmc(const Json& per_plate) {
    Json data = Json::object();
    data["meta"] = Json::object({{"mmc_model_sec", 0.5}});
    data["per_plate"] = per_plate;
    return data;
  }
};

TEST_F(Search, StatementWithoutFiltersHasNoWhere) {
  SqlStatement s = ANPRDatabase::search_statement({});
  EXPECT_EQ(s.sql, "SELECT * FROM detections ORDER BY timestamp DESC LIMIT ? OFFSET ?");
  EXPECT_EQ(s.params, (std::vector<SqlValue>{int64_t{100}, int64_t{0}}));
  // Empty dates and a confidence of zero or below add nothing either.
  s = ANPRDatabase::search_statement({.date_from = "", .date_to = "", .min_confidence = -5, .limit = 7, .offset = 3});
  EXPECT_EQ(s.sql, "SELECT * FROM detections ORDER BY timestamp DESC LIMIT ? OFFSET ?");
  EXPECT_EQ(s.params, (std::vector<SqlValue>{int64_t{7}, int64_t{3}}));
}

TEST_F(Search, StatementConditionsAndParametersInOrder) {
  SqlStatement s = ANPRDatabase::search_statement({
      .query = "AB_1%",
      .date_from = "2026-01-01",
      .date_to = "2026-02-01",
      .min_confidence = 50,
      .mmc_make = "Kia",
      .mmc_model = "K5",
      .mmc_color = "white",
      .mmc_type = "sedan",
      .mmc_nation = "KR",
      .mmc_side = "front",
      .limit = 20,
      .offset = 40,
  });
  EXPECT_EQ(s.sql,
            "SELECT * FROM detections WHERE plates_like(plates, ?) AND timestamp >= ? AND timestamp <= ?"
            " AND num_plates > 0 AND mmc_data LIKE ? AND mmc_data LIKE ? AND mmc_data LIKE ? AND mmc_data LIKE ? AND mmc_data LIKE ?"
            " AND mmc_data LIKE ? ORDER BY timestamp DESC LIMIT ? OFFSET ?");
  EXPECT_EQ(s.params, (std::vector<SqlValue>{
                          "%AB_1%%", "2026-01-01", "2026-02-01", "%\"mmc_make\"%Kia%", "%\"mmc_model\"%K5%",
                          "%\"mmc_color\"%white%", "%\"mmc_type\"%sedan%", "%\"mmc_plate_nation\"%KR%",
                          "%\"mmc_vehicle_side\"%front%", int64_t{20}, int64_t{40}}));

  // One filter alone; values are escaped the way the stored JSON is.
  s = ANPRDatabase::search_statement({.query = "\uc11c\uc6b8 \"x\\", .mmc_side = "\u00e9"});
  EXPECT_EQ(s.sql, "SELECT * FROM detections WHERE plates_like(plates, ?) AND mmc_data LIKE ?"
                   " ORDER BY timestamp DESC LIMIT ? OFFSET ?");
  EXPECT_EQ(s.params, (std::vector<SqlValue>{R"(%\uc11c\uc6b8 \"x\\%)", R"(%"mmc_vehicle_side"%\u00e9%)",
                                             int64_t{100}, int64_t{0}}));
}

TEST_F(Search, FindsPlatesAndVehicleAttributes) {
  int64_t kr = db.add_detection({.plates = {"\uc11c\uc6b812\uac003456"}, .confidences = Json::array({90})});
  int64_t ab = db.add_detection({.plates = {"AB123", "XY9"}, .confidences = Json::array({80, 70})});
  int64_t cn = db.add_detection({.plates = {"\u4eacA12345"}, .confidences = Json::array({60})});
  Json kr_plate = Json::object({{"mmc_make", "HYUNDAI"}, {"mmc_model", "Sonata"}, {"mmc_color", "\ud770\uc0c9"}});
  db.update_mmc_data(kr, mmc(Json::array({kr_plate})));
  Json ab_plates = Json::array({Json::object({{"mmc_make", "Volkswagen"}, {"mmc_plate_nation", "DE"},
                                              {"mmc_vehicle_side", "rear"}}),
                                Json::object({{"mmc_make", "Audi"}})});
  db.update_mmc_data(ab, mmc(ab_plates));

  struct Case {
    SearchFilters filters;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {{.query = "ab1"}, {ab}},                               // ASCII letters ignore case
      {{.query = "\uc11c\uc6b8"}, {kr}},                      // Hangul finds the escaped text
      {{.query = "\u4eac"}, {cn}},                            // and so do CJK letters
      {{.query = "\", \""}, {}},                              // quotes are part of the escaped text
      {{.query = "B_2"}, {ab}},                               // "_" is any one character
      {{.query = "B%9"}, {ab}},                               // "%" any run, across the list's items
      {{.mmc_make = "hyundai"}, {kr}},                        // case of ASCII letters ignored
      {{.mmc_make = "wagen"}, {ab}},                          // part of a longer value
      {{.mmc_make = "Audi"}, {ab}},                           // value of a later plate
      {{.mmc_model = "DE"}, {}},                              // no "mmc_model" key in that row
      {{.mmc_make = "rear"}, {ab}},                           // value of a later key after the named one
      {{.mmc_nation = "DE"}, {ab}},                           // searched under mmc_plate_nation
      {{.mmc_side = "rear"}, {ab}},                           // searched under mmc_vehicle_side
      {{.mmc_color = "\ud770\uc0c9"}, {kr}},                  // non-ASCII attribute value
      {{.mmc_make = "HYUNDAI", .mmc_color = "\ud770"}, {kr}},  // filters combine with AND
      {{.query = "AB", .mmc_make = "HYUNDAI"}, {}},
  };
  for (const auto& c : cases) {
    SqlStatement s = ANPRDatabase::search_statement(c.filters);
    EXPECT_EQ(ids(db.search_plates(c.filters)), c.expected) << s.sql << " " << std::get<std::string>(s.params[0]);
  }
}

// Rows stored by this server and plates cells left by other writers (a
// BLOB, unescaped UTF-8, escapes in other forms, text that is no JSON, a
// NUL): a plate search finds a row by what its pages show, whatever the
// cell holds, as it finds a row this server wrote with those plates.
TEST_F(Search, PlatesAreFoundByWhatThePagesShow) {
  const std::string nul("\0", 1);
  const std::vector<std::vector<std::string>> written = {
      {"AB123", "XY9"},                          // 1
      {"AB" + nul},                              // 2
      {"\uc11c\uc6b812\uac003456"},              // 3
  };
  for (const auto& plates : written) db.add_detection({.plates = plates});
  // Older than those, in id order 4, 5, ...
  const std::vector<std::string> cells = {
      R"(CAST('["AB\u0000"]' AS BLOB))",         // 4: the escaped NUL in a BLOB
      R"(CAST('["CD456", "XY9"]' AS BLOB))",     // 5
      "'[\"\uc11c\uc6b834\"]'",                  // 6: UTF-8 as it is
      "CAST('[\"\uc11c\uc6b856\"]' AS BLOB)",    // 7: the same in a BLOB
      R"('["\uC11C\uC6B878"]')",                 // 8: upper-case escapes
      R"('["EF\/78"]')",                         // 9: an escaped solidus
      R"('[ "GH1" ,"IJ2" ]')",                   // 10: other blanks
      R"(CAST('["KL\t3"]' AS BLOB))",            // 11: a tab, escaped
      R"('"MN4"')",                              // 12: JSON holding a text
      "'OP 5 raw'",                              // 13: no JSON: kept as it is
      "CAST(X'5152003738' AS TEXT)",             // 14: no JSON, with a NUL: QR\0 78
      "X'FF00FE'",                               // 15: a BLOB that is not UTF-8: no plates
      "CAST('ST9' AS BLOB)",                     // 16: a BLOB that is no JSON: no plates
      "NULL",                                    // 17
      "7",                                       // 18: a number, shown as it is
      R"('["UV1", 12, null]')",                  // 19: not only texts
      R"('"[\"WX2\"]"')",                        // 20: a list written as text
      R"('["\uD83D\uDE00YZ"]')",                 // 21: a surrogate pair in upper case
      "CAST(X'5B22FF225D' AS TEXT)",             // 22: text that is not UTF-8: no plates
  };
  {
    RawDb raw(path);
    for (size_t i = 0; i < cells.size(); ++i) {
      const std::string second = (i < 10 ? "0" : "") + std::to_string(i);
      raw.insert_detection("2000-01-01T00:00:" + second, 1, cells[i]);
    }
  }
  const auto found = [&](const std::string& q) {
    std::vector<int64_t> got = ids(db.search_plates({.query = q, .limit = -1}));
    std::sort(got.begin(), got.end());
    return got;
  };

  // What the pages show of each row.
  const Json shown[] = {
      nullptr,  // no row 0
      Json::array({"AB123", "XY9"}), Json::array({"AB" + nul}), Json::array({"\uc11c\uc6b812\uac003456"}),
      Json::array({"AB" + nul}), Json::array({"CD456", "XY9"}), Json::array({"\uc11c\uc6b834"}),
      Json::array({"\uc11c\uc6b856"}), Json::array({"\uc11c\uc6b878"}), Json::array({"EF/78"}),
      Json::array({"GH1", "IJ2"}), Json::array({"KL\t3"}), "MN4", "OP 5 raw", "QR" + nul + "78", Json::array(),
      Json::array(), nullptr, 7, Json::array({"UV1", 12, nullptr}), "[\"WX2\"]",
      Json::array({"\U0001F600YZ"}), Json::array(),
  };
  const int64_t rows = static_cast<int64_t>(std::size(shown)) - 1;
  ASSERT_EQ(rows, static_cast<int64_t>(written.size() + cells.size()));
  for (int64_t id = 1; id <= rows; ++id) {
    const std::optional<DetectionRow> row = db.get_detection(id);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(row->at("plates"), shown[id]) << id;
  }

  struct Case {
    std::string q;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {"AB", {1, 2, 4}},                     // the NUL plate, TEXT or BLOB
      {"AB" + nul, {2, 4}},                  // and by the NUL itself
      {"A", {1, 2, 3, 4, 13}},               // (3 by its escape \uac00, as ever)
      {"CD4", {5}},
      {"XY9", {1, 5}},
      {"\uc11c\uc6b8", {3, 6, 7, 8}},        // escaped, as it is, in a BLOB, in upper case
      {"\uc6b85", {7}},
      {"F/7", {9}},
      {"GH1", {10}},
      {"IJ2", {10}},
      {"L\t3", {11}},
      {"MN4", {12}},
      {"P 5", {13}},                         // text that is no JSON is searched as it is shown
      {"78", {8, 9, 14}},                    // past the NUL of a text
      {"ST9", {}},                           // a cell that reads as no plates
      {"7", {8, 9, 14, 18}},
      {"UV1", {19}},
      {"WX2", {20}},
      {"\U0001F600Y", {21}},
      {"B%9", {1}},                          // "%" spans the list's items, as ever
      {"\", \"", {}},                        // the quotes of the list are not its texts'
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.q), c.expected) << dump_compact(Json(c.q));

  // Every plate a page shows finds its row.
  for (int64_t id = 1; id <= rows; ++id) {
    const Json& value = shown[id];
    std::vector<std::string> plates;
    if (value.is_string()) plates.push_back(value.get<std::string>());
    if (value.is_array())
      for (const Json& plate : value)
        if (plate.is_string()) plates.push_back(plate.get<std::string>());
    for (const std::string& plate : plates) {
      const std::vector<int64_t> got = found(plate);
      EXPECT_TRUE(std::binary_search(got.begin(), got.end(), id)) << id << " " << dump_compact(Json(plate));
    }
  }

  // A row whose page shows a list of texts is found as the row this server
  // writes for those texts, whatever the pattern.
  const TempDir twin_dir;
  ANPRDatabase twin(twin_dir / "twin.db");
  std::set<int64_t> lists;
  for (int64_t id = 1; id <= rows; ++id) {
    const Json& value = shown[id];
    const bool texts = value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& p) {
      return p.is_string();
    });
    if (texts) lists.insert(id);
    twin.add_detection({.plates = texts ? value.get<std::vector<std::string>>() : std::vector<std::string>{}});
  }
  const std::vector<std::string> patterns = {"A", "AB", "B_", "_", "%", "B%9", "Y_", "\\", "u", "\"",
                                             "[", ", ", nul, "\uc6b8", "\uc6b8_", "1__", "\U0001F600", "ab%x"};
  for (const std::string& q : patterns) {
    std::vector<int64_t> here, there;
    for (int64_t id : found(q))
      if (lists.count(id)) here.push_back(id);
    for (int64_t id : ids(twin.search_plates({.query = q, .limit = -1})))
      if (lists.count(id)) there.push_back(id);
    std::sort(there.begin(), there.end());
    EXPECT_EQ(here, there) << dump_compact(Json(q));
  }

  // Paging, counts and order are the search's own: newest first.
  EXPECT_EQ(ids(db.search_plates({.query = "AB", .limit = 2})).size(), 2u);
  EXPECT_EQ(ids(db.search_plates({.query = "AB", .limit = 2, .offset = 2})), (std::vector<int64_t>{4}));
  EXPECT_EQ(ids(db.search_plates({.query = "78", .limit = 2, .offset = 1})), (std::vector<int64_t>{9, 8}));
  EXPECT_EQ(db.stored_search({.query = "\uc11c\uc6b8", .limit = 3}).extent.rows, 3);
}

// The plates cells the store writes are searched as they are stored, and
// every other cell as the store would write what it reads as.
TEST(SearchedPlates, CellsTheStoreWritesAreTheirOwnSearchedText) {
  using detail::searched_plates;
  using detail::written_plate_list;
  struct Case {
    const char* what;
    std::string cell;
    bool written;
  };
  const Case cases[] = {
      {"empty list", "[]", true},
      {"one text", R"(["AB12"])", true},
      {"two texts", R"(["AB12", "CD 3-4"])", true},
      {"empty text", R"([""])", true},
      {"escapes by name", R"(["\"\\\b\f\n\r\t"])", true},
      {"control characters", R"(["\u0000\u001f\u007f"])", true},
      {"beyond ASCII", R"(["\uc11c\u00e9\ufffd"])", true},
      {"surrogate pair", R"(["\ud83d\ude00"])", true},
      {"no blank after the comma", R"(["A","B"])", false},
      {"blanks", R"([ "A"])", false},
      {"upper-case escape", R"(["\u00E9"])", false},
      {"escaped solidus", R"(["\/"])", false},
      {"escape of a printable character", R"(["\u0041"])", false},
      {"tab written with digits", R"(["\u0009"])", false},
      {"lone high surrogate", R"(["\ud83d"])", false},
      {"lone low surrogate", R"(["\ude00"])", false},
      {"UTF-8 as it is", "[\"\xc3\xa9\"]", false},
      {"raw control character", std::string("[\"A\x01\"]"), false},
      {"raw NUL", std::string("[\"A\0\"]", 6), false},
      {"a number", "[12]", false},
      {"null inside", "[null]", false},
      {"a text alone", R"("AB")", false},
      {"no JSON", "AB12", false},
      {"unclosed", R"(["AB")", false},
      {"unclosed text", R"(["AB])", false},
      {"after the list", R"(["AB"] )", false},
      {"trailing comma", R"(["AB", ])", false},
      {"empty", "", false},
      {"bracket alone", "[", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(written_plate_list(c.cell), c.written);
    std::optional<Json> read;
    try {
      read = parse_json(c.cell);
    } catch (const ValueError&) {
    }
    // Written cells read as a list of texts that the store writes back as they are.
    if (c.written) {
      ASSERT_TRUE(read);
      EXPECT_EQ(dump_compact(*read, NonFinite::literal), c.cell);
      EXPECT_EQ(searched_plates(c.cell), c.cell);
    }
    // A BLOB is searched as the text of its bytes, or as no plates when it is no JSON.
    const std::vector<uint8_t> bytes(c.cell.begin(), c.cell.end());
    EXPECT_EQ(searched_plates(Json::binary(bytes)), read ? searched_plates(c.cell) : std::optional<std::string>("[]"));
  }

  // The SQL function on a connection of the store, over cells of each
  // kind: the LIKE operator on the searched text, whichever way it went.
  const TempDir dir;
  detail::Connection conn(dir / "cells.db");
  conn.execute("CREATE TABLE cells (cell)");
  for (const Case& c : cases) {
    conn.change("INSERT INTO cells VALUES (?)", {c.cell});
    conn.change("INSERT INTO cells VALUES (CAST(? AS BLOB))", {c.cell});
  }
  conn.change("INSERT INTO cells VALUES (NULL), (7), (2.5)");
  for (const std::string pattern : {"%", "%_%", "%A%", "%ab1%", "%\\u00%", "%\\\"%", "%[\"%", "%, %", "%2.%"}) {
    const std::vector<Json> rows =
        conn.query("SELECT plates_like(cell, ?) AS hit, cell FROM cells ORDER BY rowid", {pattern});
    ASSERT_EQ(rows.size(), 2 * std::size(cases) + 3);
    for (const Json& row : rows) {
      SCOPED_TRACE(pattern + " " + row.dump());
      const std::optional<std::string> searched = searched_plates(row["cell"]);
      const Json like = searched ? conn.query("SELECT ? LIKE ? AS hit", {*searched, pattern}).at(0)["hit"] : Json();
      EXPECT_EQ(row["hit"], like);
    }
  }
  // The LIKE operator's bound on a pattern, and its error.
  const std::string long_pattern(50001, '%');
  for (const std::string sql : {"SELECT 'x' LIKE ?", "SELECT plates_like('[]', ?)"}) {
    try {
      conn.query(sql, {long_pattern});
      ADD_FAILURE() << sql;
    } catch (const DatabaseError& e) {
      EXPECT_STREQ(e.what(), "LIKE or GLOB pattern too complex") << sql;
    }
  }
  conn.commit();

  // Lists of texts of any characters, as the store writes them.
  std::mt19937 random(20261215);
  const char32_t alphabet[] = {U'A', U'z', U'0', U' ', U'-', U'"', U'\\', U'/', U'%', U'_', 0, 1, 8, 9, 10, 12, 13,
                               0x1f, 0x7f, 0xe9, 0xc11c, 0xfffd, 0xd7ff, 0xe000, 0x1f600, 0x10ffff};
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string> plates(random() % 4);
    for (std::string& plate : plates) {
      std::u32string chars(random() % 6, U'A');
      for (char32_t& c : chars) c = alphabet[random() % std::size(alphabet)];
      for (char32_t c : chars) {
        // UTF-8 of c.
        if (c < 0x80) {
          plate += static_cast<char>(c);
        } else if (c < 0x800) {
          plate += static_cast<char>(0xc0 | (c >> 6));
          plate += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
          plate += static_cast<char>(0xe0 | (c >> 12));
          plate += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
          plate += static_cast<char>(0x80 | (c & 0x3f));
        } else {
          plate += static_cast<char>(0xf0 | (c >> 18));
          plate += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
          plate += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
          plate += static_cast<char>(0x80 | (c & 0x3f));
        }
      }
    }
    const std::string cell = dump_compact(Json(plates), NonFinite::literal);
    EXPECT_TRUE(written_plate_list(cell)) << cell;
    EXPECT_EQ(searched_plates(cell), cell);
    // The same list as another writer may leave it: found the same.
    const std::string spaced = dump_answer_compact(Json(plates));
    EXPECT_EQ(written_plate_list(spaced), spaced == cell) << spaced;
    EXPECT_EQ(searched_plates(spaced), cell) << spaced;
    EXPECT_EQ(searched_plates(Json::binary(std::vector<uint8_t>(spaced.begin(), spaced.end()))), cell) << spaced;
  }
}

TEST_F(Search, DatesAndTheConfidenceFilterOnTheFetchedPage) {
  RawDb raw(path);
  raw.insert_detection("2026-05-01T10:00:00", 2, "'[\"A1\", \"A2\"]'", {{"confidences", "'[42, 50]'"}});  // 1
  raw.insert_detection("2026-05-01T11:00:00", 1, "'[\"B1\"]'", {{"confidences", "'[49.9]'"}});            // 2
  raw.insert_detection("2026-05-02T09:00:00", 0, "'[]'", {{"confidences", "'[99]'"}});                    // 3
  raw.insert_detection("2026-05-02T10:00:00", 1, "'[\"C1\"]'", {{"confidences", "'[]'"}});                // 4
  raw.insert_detection("2026-05-02T11:00:00", 1, "'[\"D1\"]'", {{"confidences", "'[75]'"}});              // 5
  raw.insert_detection("2026-05-03T08:00:00", 1, "'[\"E1\"]'", {{"confidences", "'not json'"}});          // 6

  EXPECT_EQ(ids(db.search_plates({.date_from = "2026-05-02"})), (std::vector<int64_t>{6, 5, 4, 3}));
  EXPECT_EQ(ids(db.search_plates({.date_to = "2026-05-02"})), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(ids(db.search_plates({.date_from = "2026-05-01T11:00:00", .date_to = "2026-05-02T10:00:00"})),
            (std::vector<int64_t>{4, 3, 2}));

  // >= 50 keeps [42, 50], drops [49.9], the plate-less row, the empty list and text.
  EXPECT_EQ(ids(db.search_plates({.min_confidence = 50})), (std::vector<int64_t>{5, 1}));
  // The filter runs after LIMIT and OFFSET: the first page of three holds only
  // row 5, and the next page starts after the second unfiltered row.
  EXPECT_EQ(ids(db.search_plates({.min_confidence = 50, .limit = 3})), (std::vector<int64_t>{5}));
  EXPECT_EQ(ids(db.search_plates({.min_confidence = 50, .limit = 3, .offset = 3})), (std::vector<int64_t>{1}));
  EXPECT_TRUE(db.search_plates({.min_confidence = 100}).empty());
  EXPECT_EQ(ids(db.search_plates({.limit = -1})).size(), 6u);
}

// A read that also gives its extent (the rows as stored, measured as they
// are read) gives the rows the plain read gives, and the extent the file
// counts for them: the rows, their plates and the bytes of their texts,
// which for a text beyond ASCII (an image name: the JSON columns are
// stored ASCII-escaped) are more than the characters the file counts.
TEST_F(Search, ReadsGiveTheExtentTheFileCountsForTheirRows) {
  const Json vehicle = Json::object({{"mmc_make", "Volkswagen"}, {"mmc_color", "\ud770\uc0c9"}});
  for (int i = 0; i < 12; ++i) {
    NewDetection d{.plates = {}, .confidences = Json::array()};
    for (int p = 0; p < i % 4; ++p) {
      d.plates.push_back("AB" + std::to_string(i) + "\uc11c" + std::to_string(p));
      d.confidences.push_back(40 + 5 * i + p);
    }
    if (i % 3 == 0) d.mmc_data = mmc(Json::array({vehicle}));
    if (i % 2 == 0) d.detection_confidences = Json::array({0.5});
    if (i % 5 == 1) d.image_path = std::to_string(i) + "_full.jpg";
    d.success = !d.plates.empty();
    db.add_detection(d);
  }
  db.update_image_paths(12, "12_stra\u00dfe.jpg", "12_thumb.jpg");  // the newest: one character of 2 bytes

  const auto counted = [&](const std::vector<Json>& rows) {
    ReadExtent sum;
    for (const Json& row : rows) {
      const ReadExtent one = db.detection_extent(row.at("id").get<int64_t>());
      sum.rows += one.rows;
      sum.plates += one.plates;
      sum.bytes += one.bytes;
    }
    return sum;
  };
  struct Case {
    const char* what;
    std::optional<SearchFilters> search;  // none: a page of the history
    int64_t limit, offset;
    int64_t beyond_ascii;  // bytes of the read's texts beyond their characters
  };
  const Case cases[] = {
      {"history", std::nullopt, 100, 0, 1},
      {"later page", std::nullopt, 4, 3, 0},
      {"past the end", std::nullopt, 10, 12, 0},
      // Measured as fetched: the confidence filter then leaves fewer.
      {"search", SearchFilters{.query = "AB", .min_confidence = 60, .limit = 5, .offset = 2}, 0, 0, 0},
      {"vehicles", SearchFilters{.mmc_make = "wagen"}, 0, 0, 0},
      {"everything found", SearchFilters{.limit = -1}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoredRows read = c.search ? db.stored_search(*c.search) : db.stored_history(c.limit, c.offset);
    const ReadExtent file = counted(read.rows);
    EXPECT_EQ(read.extent.rows, static_cast<int64_t>(read.rows.size()));
    EXPECT_EQ(read.extent.rows, file.rows);
    EXPECT_EQ(read.extent.plates, file.plates);
    EXPECT_EQ(read.extent.bytes, file.bytes + c.beyond_ascii);
    if (!c.search) {
      EXPECT_EQ(read.extent.bytes, db.history_extent(c.limit, c.offset).bytes + c.beyond_ascii);
    }
    const std::vector<DetectionRow> rows = c.search ? db.found_detections(std::move(read.rows), *c.search)
                                                    : db.decode_detections(std::move(read.rows));
    EXPECT_EQ(rows, c.search ? db.search_plates(*c.search) : db.get_history(c.limit, c.offset));
  }
}

TEST_F(Search, StatisticsKeepIntegersApartFromReals) {
  Json empty = db.get_statistics();
  EXPECT_EQ(empty.dump(), R"({"total_detections":0,"successful_detections":0,"failed_detections":0,)"
                          R"("total_plates_found":0,"avg_processing_sec":0})");

  RawDb raw(path);
  raw.insert_detection("2026-01-01T00:00:01", 2, "'[\"A\", \"B\"]'", {{"processing_time", "0.1"}});
  raw.insert_detection("2026-01-01T00:00:02", 1, "'[\"C\"]'", {{"processing_time", "0.2"}});
  raw.insert_detection("2026-01-01T00:00:03", 0, "'[]'", {{"processing_time", "0.070368"}});
  raw.insert_detection("2026-01-01T00:00:04", 0, "'[]'", {{"processing_time", "NULL"}});
  raw.exec("UPDATE detections SET success = 0 WHERE id = 2");  // plates but not a success
  Json stats = db.get_statistics();
  EXPECT_EQ(stats.dump(), R"({"total_detections":4,"successful_detections":1,"failed_detections":3,)"
                          R"("total_plates_found":3,"avg_processing_sec":0.1235})");
  EXPECT_TRUE(stats["avg_processing_sec"].is_number_float());

  // A mean of exactly zero is the integer 0; counts of zero are integers too.
  raw.exec("DELETE FROM detections; INSERT INTO detections (timestamp, num_plates, success, processing_time)"
           " VALUES ('2026-01-01', 0, 0, 0.0)");
  EXPECT_EQ(db.get_statistics().dump(), R"({"total_detections":1,"successful_detections":0,)"
                                        R"("failed_detections":1,"total_plates_found":0,"avg_processing_sec":0})");
}

TEST_F(Search, HourlyCountsFromTheCutoffOldestFirst) {
  EXPECT_TRUE(db.get_hourly_stats().empty());
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::string recent = iso_local(now - minutes(5));
  const std::string two_hours = iso_local(now - hours(2));
  const std::string two_hours_b = iso_local(now - hours(2) + seconds(1));
  const std::string old = iso_local(now - hours(30));
  RawDb raw(path);
  raw.insert_detection(two_hours, 2, "'[\"A\", \"B\"]'");
  raw.insert_detection(recent, 1, "'[\"C\"]'");
  raw.insert_detection(old, 1, "'[\"D\"]'");
  raw.insert_detection(two_hours_b, 0, "'[]'");

  auto bucket = [](const std::string& ts) { return ts.substr(0, 13) + ":00:00"; };
  auto rows = db.get_hourly_stats();
  std::vector<Json> expected;
  if (bucket(two_hours) == bucket(two_hours_b)) {
    expected.push_back(Json::object({{"hour", bucket(two_hours)}, {"count", 2}, {"plates", 2}}));
  } else {  // the second fell into the next hour
    expected.push_back(Json::object({{"hour", bucket(two_hours)}, {"count", 1}, {"plates", 2}}));
    expected.push_back(Json::object({{"hour", bucket(two_hours_b)}, {"count", 1}, {"plates", 0}}));
  }
  expected.push_back(Json::object({{"hour", bucket(recent)}, {"count", 1}, {"plates", 1}}));
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(rows[0].begin().key(), "hour");

  EXPECT_EQ(db.get_hourly_stats(48).front()["hour"], bucket(old));
  EXPECT_EQ(db.get_hourly_stats(48).size(), expected.size() + 1);
  EXPECT_TRUE(db.get_hourly_stats(-1).empty());  // a window in the future
  // Windows beyond the clock's range count everything or nothing.
  EXPECT_EQ(db.get_hourly_stats(INT64_MAX).size(), expected.size() + 1);
  EXPECT_TRUE(db.get_hourly_stats(INT64_MIN).empty());
}

TEST_F(Search, TopPlatesCountTheNewestWindowWithStableTies) {
  EXPECT_TRUE(db.get_top_plates().empty());
  RawDb raw(path);
  // Oldest first; C first appears in a newer detection than B.
  raw.exec("BEGIN");
  raw.insert_detection("2026-01-01T00:00:00", 1, "'[\"OLD\"]'");  // pushed out of the window below
  raw.insert_detection("2026-01-02T00:00:00", 3, "'[\"B\", \"B\", \"A\"]'");
  raw.insert_detection("2026-01-03T00:00:00", 2, "'[\"B\", \"D\"]'");
  raw.insert_detection("2026-01-04T00:00:00", 2, "'[\"B\", \"B\"]'");
  raw.insert_detection("2026-01-05T00:00:00", 1, "'not json'");
  raw.insert_detection("2026-01-06T00:00:00", 3, "'[\"A\", \"C\", \"D\"]'");
  raw.insert_detection("2026-01-07T00:00:00", 0, "'[\"IGNORED\"]'");  // num_plates 0: outside the window
  raw.insert_detection("2026-01-08T00:00:00", 2, "'[\"C\", \"C\"]'");
  raw.insert_detection("2026-01-09T00:00:00", 3, "'[\"C\", \"C\", \"A\"]'");
  raw.insert_detection("2026-01-10T00:00:00", 1, "NULL");
  for (int i = 0; i < 492; ++i) raw.insert_detection("2026-02-01T00:00:00", 1, "'[\"\"]'");
  raw.exec("COMMIT");

  // 500 rows with plates after OLD: counts C 5, B 5, A 3, D 2, "" 492.
  auto top = db.get_top_plates(6);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& entry : top) got.emplace_back(entry["plate"], entry["count"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"", 492}, {"C", 5}, {"B", 5}, {"A", 3}, {"D", 2}}));
  EXPECT_EQ(top[1].dump(), R"({"plate":"C","count":5})");
  EXPECT_EQ(db.get_top_plates().size(), 5u);
  EXPECT_EQ(db.get_top_plates(2).size(), 2u);
  EXPECT_TRUE(db.get_top_plates(0).empty());

  // One more newer detection pushes the oldest counted row (B, B, A) out.
  raw.insert_detection("2026-03-01T00:00:00", 1, "'[\"D\"]'");
  got.clear();
  for (const auto& entry : db.get_top_plates(6)) got.emplace_back(entry["plate"], entry["count"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"", 492}, {"C", 5}, {"D", 3}, {"B", 3}, {"A", 2}}));
}

TEST(HourlyCutoff, CountsBackOnTheLocalClockAcrossDaylightSavingChanges) {
  struct ZoneReset {
    ~ZoneReset() { tzset(); }
  } reset;  // runs after TZ is restored below
  testkit::ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  using namespace std::chrono;
  // Noon local time on the days the clocks went forward (CEST, UTC+2) and back (CET, UTC+1).
  const system_clock::time_point spring = sys_days{2026y / March / 29} + 10h;
  const system_clock::time_point autumn = sys_days{2026y / October / 25} + 11h;
  struct Case {
    system_clock::time_point now;
    int64_t hours;
    const char* expected;
  };
  const Case cases[] = {
      {spring, 24, "2026-03-28T12:00:00"},  // 23 hours of real time, 24 on the clock
      {autumn, 24, "2026-10-24T12:00:00"},  // 25 hours of real time
      {spring, 0, "2026-03-29T12:00:00"},
      {spring + microseconds(250), 1, "2026-03-29T11:00:00.000250"},
      {spring, -36, "2026-03-31T00:00:00"},
      {spring, int64_t{2027} * 366 * 24, "0001-01-01T00:00:00"},  // before year 1
      {spring, INT64_MAX, "0001-01-01T00:00:00"},
      {spring, INT64_MIN, "9999-12-31T23:59:59.999999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::wall_clock_hours_before(c.now, c.hours), c.expected) << c.hours;
  }
}

}  // namespace
}  // namespace zantrel::store
