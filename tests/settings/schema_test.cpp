// The settings table: the defaults, the ANPR_ variables and the settings
// tables of docs/configuration.md all follow its rows.
#include "settings/schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "anpr_variables.h"
#include "common/retry_timing.h"
#include "fixtures/temp_home.h"
#include "settings/server_config.h"

using zantrel::Json;
using namespace zantrel::settings;
using namespace zantrel::testkit;

namespace {

// The names of the tree's leaves ("mmc.local.ctx"), in order.
void leaf_names(const Json& tree, const std::string& prefix, std::vector<std::string>& out) {
  // Recurses only into objects, extending the prefix with the key and a dot, so arrays and scalars
  // both count as leaves; names come out in the tree's own key order, which is what lets the test
  // compare them with the table's row order.
  for (const auto& [key, value] : tree.items()) {
    if (value.is_object()) leaf_names(value, prefix + key + ".", out);
    else out.push_back(prefix + key);
  }
}

// Only the "mmc.local" section is split into two levels; any other section name is looked up as
// one top-level key, and at() throws if the section or the key is absent.
const Json& at_row(const Json& tree, const SettingRow& row) {
  const Json& section = row.section == "mmc.local" ? tree.at("mmc").at("local") : tree.at(std::string(row.section));
  return section.at(std::string(row.key));
}

}  // namespace

// A row without a default, a default without a row, or a reordering fails the first check; then
// each default must have its row's JSON kind and lie within the row's bounds, inclusive, when the
// row is ranged.
TEST(SettingsTable, DefaultsHoldEveryRowInTableOrderAndOfItsKind) {
  TempHome home;
  const Json defaults = get_default_config().tree();
  std::vector<std::string> leaves;
  leaf_names(defaults, "", leaves);
  std::vector<std::string> rows;
  for (const SettingRow& row : kSettingRows) rows.push_back(row.name());
  EXPECT_EQ(leaves, rows);

  for (const SettingRow& row : kSettingRows) {
    SCOPED_TRACE(row.name());
    const Json& value = at_row(defaults, row);
    switch (row.kind) {
      case SettingKind::text: EXPECT_TRUE(value.is_string()); break;
      case SettingKind::integer: EXPECT_TRUE(value.is_number_integer()); break;
      // A number row needs a float default, so a default written as an integer fails even when its
      // value would fit.
      case SettingKind::number: EXPECT_TRUE(value.is_number_float()); break;
      case SettingKind::flag: EXPECT_TRUE(value.is_boolean()); break;
      case SettingKind::list: EXPECT_TRUE(value.is_array()); break;
    }
    if (row.ranged) {
      EXPECT_GE(value.get<double>(), row.low);
      EXPECT_LE(value.get<double>(), row.high);
    }
    EXPECT_FALSE(row.description.empty());
  }
}

TEST(SettingsTable, EveryVariableOfTheTableSetsItsRowAndNoOther) {
  TempHome home;
  std::vector<std::unique_ptr<ScopedEnv>> clean;
  // Every table variable is unset first and stays unset through the loop, so each load sees only
  // the one variable set below.
  for (const char* name : kAnprVariables) clean.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  const Json defaults = get_default_config().tree();
  for (const SettingRow& row : kSettingRows) {
    if (!row.variable) continue;
    SCOPED_TRACE(row.variable);
    // A value of the row's kind that differs from its default, within its range.
    std::string text;
    Json expected;
    switch (row.kind) {
      // Trace for integers: a row with low 1 gives the text "2" and expects the integer 2.
      case SettingKind::integer: text = std::to_string(static_cast<int64_t>(row.low) + 1); expected = std::stoll(text); break;
      case SettingKind::number: text = "0.5"; expected = 0.5; break;
      // A flag is flipped from its default: default true gives "0" and expects false, default
      // false gives "1" and expects true.
      case SettingKind::flag: text = at_row(defaults, row).get<bool>() ? "0" : "1"; expected = text == "1"; break;
      default: text = "set-by-variable"; expected = text; break;
    }
    ScopedEnv var(row.variable, text);
    Json tree = load_config().tree();
    EXPECT_EQ(at_row(tree, row).dump(), expected.dump());
    // Defaults with only this row replaced; comparing whole dumps proves no other key changed and
    // the row kept its place.
    Json rest = defaults;
    (row.section == "mmc.local" ? rest["mmc"]["local"] : rest[std::string(row.section)])[std::string(row.key)] = expected;
    EXPECT_EQ(tree.dump(), rest.dump());
  }
}

TEST(SettingsTable, ConfigurationPageShowsTheTable) {
  const std::string page_path = std::string(ZANTREL_SOURCE_DIR) + "/docs/configuration.md";
  std::ifstream in(page_path);
  ASSERT_TRUE(in) << page_path;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string page = buffer.str();
  const std::string begin = "<!-- settings tables: made from src/settings/schema.h -->\n";
  const std::string end = "<!-- end of settings tables -->";
  const size_t from = page.find(begin);
  const size_t to = page.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // Since begin ends in a newline and made is wrapped in newlines, the page needs a blank line
  // after the opening marker and a newline before the closing one.
  const std::string shown = page.substr(from + begin.size(), to - from - begin.size());
  const std::string made = "\n" + reference_tables() + "\n";
  if (shown != made) {
    // The part the page should hold, for copying into it.
    const std::string out = std::string(::testing::TempDir()) + "configuration-settings-tables.md";
    // ADD_FAILURE marks the test failed but lets it finish, after the expected text has been
    // written out.
    std::ofstream(out) << made;
    ADD_FAILURE() << "docs/configuration.md differs from the settings table; the tables it should show are in "
                  << out;
  }
}

// The descriptions name the Retry-After of busy refusals as the server
// sends it (retry_timing::kRetryAfter), written in where each row says
// so: none is left unwritten, and none is written by hand.
TEST(SettingsTable, DescriptionsNameTheRetryAfterTheServerSends) {
  const std::string tables = reference_tables();
  // The header as the tables must show it, in backticks: for a count of N it is Retry-After: N.
  const std::string sent = "`Retry-After: " + std::to_string(zantrel::retry_timing::kRetryAfter.count()) + "`";
  const auto count = [](std::string_view text, std::string_view part) {
    int n = 0;
    // Searching again from one past each match counts overlapping occurrences too.
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  int marked = 0;
  for (const SettingRow& row : kSettingRows) {
    marked += count(row.description, ZANTREL_RETRY_AFTER);
    // Equal counts per row mean every "Retry-After: " in a raw description comes from the marker.
    EXPECT_EQ(count(row.description, "Retry-After: "), count(row.description, ZANTREL_RETRY_AFTER))
        << row.name() << ": a Retry-After written by hand";
  }
  EXPECT_GT(marked, 0);
  // Each marker must be rendered as the sent header, and no literal {retry_after} may survive in
  // the tables.
  EXPECT_EQ(count(tables, sent), marked);
  EXPECT_EQ(tables.find("{retry_after}"), std::string::npos);
}
