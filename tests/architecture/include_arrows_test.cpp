// Who may include whom: the source tree held to the arrow table
// (docs/include-arrows.txt), and the checker itself tried on small trees that
// break the table in each way it catches.
#include "architecture/include_arrows.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/temp_home.h"

using namespace zantrel::testkit;
using namespace zantrel::testkit::arch;
namespace fs = std::filesystem;

namespace {

// Root of the real tree, named by the ZANTREL_SOURCE_DIR macro; the SourceTree tests read its src/
// and docs/.
const fs::path kSourceDir = ZANTREL_SOURCE_DIR;
const fs::path kTablePath = kSourceDir / "docs" / "include-arrows.txt";

std::string lines_of(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "\n  " + item;
  return out;
}

// ------------------------------------------------------------ the real tree

TEST(SourceTree, ArrowTableIsLayered) {
  const ArrowTable table = parse_arrow_table(read_file(kTablePath));
  EXPECT_TRUE(table.faults.empty()) << kTablePath.string() << ":" << lines_of(table.faults);
  // EXPECT rather than ASSERT, so a missing common area is reported alongside any table faults.
  EXPECT_TRUE(table.allowed.contains("common"));
}

TEST(SourceTree, IncludesFollowTheArrows) {
  const ArrowTable table = parse_arrow_table(read_file(kTablePath));
  // Table faults are not asserted here; ArrowTableIsLayered reports them, and arrows of refused
  // lines are simply absent from the table.
  const IncludeReport report = check_includes(kSourceDir / "src", table);
  EXPECT_TRUE(report.violations.empty())
      << "includes that cross the arrows of docs/include-arrows.txt (move the code down, or add the arrow "
         "there and in docs/architecture.md if it points down the table):"
      << lines_of(report.violations);
}

// Inside the server's core and store (and the areas that are components
// of them), files form layers: no two components include one another.
TEST(SourceTree, ComponentsOfTheCoreAndTheStoreIncludeOneWay) {
  const ArrowTable table = parse_arrow_table(read_file(kTablePath));
  const IncludeReport report = check_includes(kSourceDir / "src", table);
  std::vector<std::string> circles;
  for (const std::string& circle : report.circles)
    if (circle.starts_with("server/core") || circle.starts_with("server/store")) circles.push_back(circle);
  EXPECT_TRUE(circles.empty()) << "components of one area that include one another (move what both need into a "
                                  "lower file):"
                               << lines_of(circles);
}

// The table is the map of today's tree, not of what might be: an arrow no
// include uses any more goes.
TEST(SourceTree, EveryArrowOfTheTableIsUsed) {
  const ArrowTable table = parse_arrow_table(read_file(kTablePath));
  const IncludeReport report = check_includes(kSourceDir / "src", table);
  // unused_arrows is run a second time only to build the failure message.
  EXPECT_TRUE(unused_arrows(table, report).empty())
      << "arrows of docs/include-arrows.txt that no include of src/ uses (remove them there and in "
         "docs/architecture.md):"
      << lines_of(unused_arrows(table, report));
}

TEST(SourceTree, ArchitecturePageQuotesTheTable) {
  std::istringstream in(read_file(kTablePath));
  std::string quoted;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with '#' are dropped; the rest are kept exactly, trailing
    // comments included.
    if (line.empty() || line.starts_with("#")) continue;
    quoted += line + "\n";
  }
  const std::string page = read_file(kSourceDir / "docs" / "architecture.md");
  // The kept lines must appear in the page verbatim and in order, the first at the start of a
  // line; unlike the layer test, no fenced block is required.
  EXPECT_NE(page.find("\n" + quoted), std::string::npos)
      << "docs/architecture.md should hold the lines of docs/include-arrows.txt as they are:\n"
      << quoted;
}

// ------------------------------------------------------------ the checker

// A small tree: low at the bottom, mid above it, and an area split in two
// sub-areas, where top/b may include top/a but not low directly.
constexpr const char* kFakeTable = R"(# a comment
low:
mid: low      # a comment after the arrows
top/a: low mid
top/b: top/a
)";

const std::map<std::string, std::string> kFakeTree = {
    {"low/l.h", "#pragma once\n"},
    {"low/l.cpp", "#include \"low/l.h\"\n#include <vector>\n"},
    {"mid/m.h", "#pragma once\n#include \"low/l.h\"\n"},
    {"mid/m.cpp", "#include \"mid/m.h\"\n#include <net/if.h>\n// #include \"top/a/y.h\" (a comment)\n"},
    {"top/a/y.h", "#pragma once\n#  include \"mid/m.h\"\n"},
    {"top/b/x.h", "#pragma once\n#include \"top/a/y.h\"\n"},
    {"CMakeLists.txt", "add_subdirectory(low)\n"},
};

// One case: file replaces or adds one file of kFakeTree, and violations is the whole expected
// list, in order.
struct TreeCase {
  const char* name;
  // A file added to (or replacing one of) the clean tree.
  std::string file;
  std::string text;
  std::vector<std::string> violations;
};

TEST(IncludeChecker, ReportsEachIncludeThatLeavesTheTable) {
  // Each case breaks one rule. In "past a layer", top/b reaches low only through top/a and arrows
  // are not followed onward, while x.cpp's include of its own header passes; in "the parent of
  // sub-areas", top/t.h lies in neither top/a nor top/b, so its folder "top" is named; "m.h" is no
  // file under src/ and has no slash.
  const std::vector<TreeCase> cases = {
      {"clean tree", "", "", {}},
      {"back up", "low/l.cpp", "#include <string>\n\n#include \"mid/m.h\"\n",
       {"src/low/l.cpp:3: #include \"mid/m.h\": arrow low -> mid is not allowed"}},
      {"back up through an angle include of a tree header", "low/l.cpp", "#include <mid/m.h>\n",
       {"src/low/l.cpp:1: #include <mid/m.h>: arrow low -> mid is not allowed"}},
      {"sideways between sub-areas", "top/a/y.cpp", "#include \"top/b/x.h\"\n",
       {"src/top/a/y.cpp:1: #include \"top/b/x.h\": arrow top/a -> top/b is not allowed"}},
      {"past a layer (no arrow is implied)", "top/b/x.cpp", "#include \"top/b/x.h\"\n#include \"low/l.h\"\n",
       {"src/top/b/x.cpp:2: #include \"low/l.h\": arrow top/b -> low is not allowed"}},
      {"unknown area", "mid/m.cpp", "#include \"widgets/w.h\"\n",
       {"src/mid/m.cpp:1: #include \"widgets/w.h\": unknown area \"widgets\" (not an area of the table)"}},
      {"the parent of sub-areas is no area", "mid/m.cpp", "#include \"top/t.h\"\n",
       {"src/mid/m.cpp:1: #include \"top/t.h\": unknown area \"top\" (not an area of the table)"}},
      {"a name beside the file", "mid/m.cpp", "#include \"m.h\"\n",
       {"src/mid/m.cpp:1: #include \"m.h\": unknown area (headers are included by their path under src/)"}},
      {"a path that climbs out of its area", "low/l.cpp", "#include \"low/../mid/m.h\"\n",
       {"src/low/l.cpp:1: #include \"low/../mid/m.h\": \"..\" in an include (headers are included by their path "
        "under src/)"}},
      {"a file the area does not have", "mid/m.cpp", "#include \"low/gone.h\"\n",
       {"src/mid/m.cpp:1: #include \"low/gone.h\": no such file under src/"}},
      {"a file outside every area", "stray/s.cpp", "#include \"low/l.h\"\n",
       {"src/stray/s.cpp:1: the file lies in no area of the table"}},
  };
  const ArrowTable table = parse_arrow_table(kFakeTable);
  ASSERT_TRUE(table.faults.empty()) << lines_of(table.faults);
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so added files do not carry over.
    TempDir dir("arrows");
    for (const auto& [path, text] : kFakeTree) write_file(dir / path, text);
    if (!c.file.empty()) write_file(dir / c.file, c.text);
    EXPECT_EQ(check_includes(dir.path(), table).violations, c.violations);
  }
}

// A wall inside areas: the store's class (low/store, a component of low)
// is seen by the records' component (mid/records) alone; the rest of mid
// sees only low, and what includes the records sits above them.
constexpr const char* kWallTable = R"(low:
low/store: low
mid: low
mid/records: low low/store mid
top: mid mid/records
)";

// low/store.h and store.cpp lie in the area low/store, not low, as area_of takes the longest
// match; mid/records.h and .cpp likewise lie in mid/records. The clean tree uses store to low,
// records to low, mid and low/store, and routes to mid and mid/records.
const std::map<std::string, std::string> kWallTree = {
    {"low/values.h", "#pragma once\n"},
    {"low/store.h", "#pragma once\n#include \"low/values.h\"\n"},
    {"low/store.cpp", "#include \"low/store.h\"\n"},
    {"mid/log.h", "#pragma once\n"},
    {"mid/records.h", "#pragma once\n#include \"low/values.h\"\n#include \"mid/log.h\"\n"},
    {"mid/records.cpp", "#include \"mid/records.h\"\n#include \"low/store.h\"\n"},
    {"top/routes.cpp", "#include \"mid/records.h\"\n#include \"mid/log.h\"\n"},
};

TEST(IncludeChecker, HoldsAWallOfComponentsAndLayersInsideAnArea) {
  struct Case {
    const char* name;
    // Files added to (or replacing ones of) the clean tree.
    std::map<std::string, std::string> files;
    std::vector<std::string> violations;
    std::vector<std::string> circles;
  };
  // A forbidden arrow between areas shows as a violation, while includes between components of one
  // area never do and come out only as circles; in the circle of three the empty mid/c.h must
  // exist, or b.h's include would be a missing file.
  const std::vector<Case> cases = {
      {"clean tree", {}, {}, {}},
      {"a file beside the records reaches the store",
       {{"mid/log.cpp", "#include \"low/store.h\"\n"}},
       {"src/mid/log.cpp:1: #include \"low/store.h\": arrow mid -> low/store is not allowed"},
       {}},
      {"a route reaches the store",
       {{"top/routes.cpp", "#include \"low/store.h\"\n"}},
       {"src/top/routes.cpp:1: #include \"low/store.h\": arrow top -> low/store is not allowed"},
       {}},
      {"a file below the records includes them",
       {{"mid/log.h", "#pragma once\n#include \"mid/records.h\"\n"}},
       {"src/mid/log.h:2: #include \"mid/records.h\": arrow mid -> mid/records is not allowed"},
       {}},
      {"two components include each other",
       {{"mid/log.h", "#pragma once\n#include \"mid/clock.h\"\n"}, {"mid/clock.h", "#pragma once\n"},
        {"mid/clock.cpp", "#include \"mid/clock.h\"\n#include \"mid/log.h\"\n"}},
       {},
       {"mid: clock, log include one another"}},
      {"around a circle of three",
       {{"mid/a.h", "#include \"mid/b.h\"\n"}, {"mid/b.h", "#include \"mid/c.h\"\n"},
        {"mid/c.cpp", "#include \"mid/a.h\"\n"}, {"mid/c.h", ""}},
       {},
       {"mid: a, b, c include one another"}},
  };
  const ArrowTable table = parse_arrow_table(kWallTable);
  ASSERT_TRUE(table.faults.empty()) << lines_of(table.faults);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("arrows");
    for (const auto& [path, text] : kWallTree) write_file(dir / path, text);
    // Case files are written after the clean tree, so a case's file replaces the tree's file of
    // the same path.
    for (const auto& [path, text] : c.files) write_file(dir / path, text);
    const IncludeReport report = check_includes(dir.path(), table);
    EXPECT_EQ(report.violations, c.violations);
    EXPECT_EQ(report.circles, c.circles);
  }
}

TEST(IncludeChecker, CountsTheArrowsInUse) {
  TempDir dir("arrows");
  for (const auto& [path, text] : kFakeTree) write_file(dir / path, text);
  const ArrowTable table = parse_arrow_table(kFakeTable);
  const IncludeReport report = check_includes(dir.path(), table);
  ASSERT_TRUE(report.violations.empty()) << lines_of(report.violations);
  EXPECT_EQ(report.used, (std::set<Arrow>{{"mid", "low"}, {"top/a", "mid"}, {"top/b", "top/a"}}));
  // top/a -> low goes unused: y.h reaches low only through mid/m.h.
  EXPECT_EQ(unused_arrows(table, report), std::vector<std::string>{"top/a -> low"});
}

TEST(IncludeChecker, RefusesATableWhoseArrowsRunBackUp) {
  struct TableCase {
    const char* name;
    const char* text;
    std::vector<std::string> faults;
  };
  // Each text breaks one parsing rule; in the first, "b: a c" still keeps a, so only c is
  // reported.
  const std::vector<TableCase> cases = {
      {"arrow to an area listed further down", "a:\nb: a c\nc: a\n",
       {"line 2: b -> c: c is not listed above b (arrows point only down the table)"}},
      {"arrow to no area", "a:\nb: a nowhere\n",
       {"line 2: b -> nowhere: nowhere is not listed above b (arrows point only down the table)"}},
      {"area listed twice", "a:\nb: a\nb:\n", {"line 3: area b is listed twice"}},
      {"area names itself", "a: a\n", {"line 1: a names itself (an area always includes its own files)"}},
      {"line without a colon", "a\n", {"line 1: expected \"area: areas it may include\", got \"a\""}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_arrow_table(c.text).faults, c.faults);
  }
}

}  // namespace
