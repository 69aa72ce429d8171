// The HTTP engine's parts (src/server/http): its files in layers
// (docs/engine-layers.txt) with no include back up a layer, and no friend
// grant there but the allowed ones, each where one object is cut in two
// types. The layer check and the friend scan are tried on small trees and
// texts that break them in each way they catch.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "architecture/area_layers.h"
#include "fixtures/temp_home.h"

using namespace zantrel::testkit;
using namespace zantrel::testkit::arch;
namespace fs = std::filesystem;

namespace {

// The source root named by the ZANTREL_SOURCE_DIR macro, under which the engine tests read src/
// and docs/.
const fs::path kSourceDir = ZANTREL_SOURCE_DIR;
const fs::path kLayersPath = kSourceDir / "docs" / "engine-layers.txt";

// The friend grants the engine keeps: each where one object is cut in two
// types.
struct AllowedFriend {
  // Bare file name inside src/server/http, since the scan keys each grant by file name.
  const char* file;
  // Must equal the grant as friend_grants returns it (trimmed, trailing comment dropped), since
  // matching is by whole text.
  const char* grant;
  // Only documents the exception; the test never compares it.
  const char* why;
};
const AllowedFriend kAllowedFriends[] = {
    {"shared_budget.h", "friend class BudgetLease;",
     "a lease is the budget's record of one holder: its fields are the budget's, changed only under the "
     "budget's mutex, as the budget serves its holders"},
    {"shared_budget.h", "friend class SharedBudget;", "the same object, from the lease's side"},
};

// Puts each item on its own indented line for appending to a failure message; an empty list gives
// an empty string.
std::string lines_of(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "\n  " + item;
  return out;
}

// The friend declarations of `text` (comments and string literals aside),
// each as its trimmed line.
std::vector<std::string> friend_grants(const std::string& text) {
  std::vector<std::string> grants;
  std::istringstream in(text);
  // Carried across lines, since a block comment can span several; the quote state below starts
  // afresh on each line.
  bool in_block = false;  // inside /* ... */
  for (std::string line; std::getline(in, line);) {
    std::string code;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (in_block) {
        if (c == '*' && i + 1 < line.size() && line[i + 1] == '/') {
          in_block = false;
          ++i;
        }
        continue;
      }
      // Inside a literal a backslash skips the escaped character so an escaped quote does not end
      // it; the closing quote itself is not kept.
      if (quote) {
        if (c == '\\') ++i;
        else if (c == quote) quote = 0;
        continue;
      }
      // A line comment ends the code of this line.
      if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
      if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
        in_block = true;
        ++i;
        continue;
      }
      // The opening quote is kept in code and the literal's body is not, so a string holding
      // "friend class D;" leaves only a lone quote behind.
      if (c == '"' || c == '\'') quote = c;
      code += c;
    }
    // The word boundaries keep "friendly" from matching while "friend bool operator==" still does.
    static const std::regex kFriend(R"(\bfriend\b)");
    if (!std::regex_search(code, kFriend)) continue;
    // Trims the code part only, so "friend class B;  // the other half" becomes "friend class B;".
    const auto first = code.find_first_not_of(" \t");
    const auto last = code.find_last_not_of(" \t\r");
    grants.push_back(code.substr(first, last - first + 1));
  }
  return grants;
}

// ------------------------------------------------------------ the engine

TEST(EngineParts, NoIncludeGoesBackUpALayer) {
  const LayerTable table = parse_layer_table(read_file(kLayersPath));
  // ASSERT stops here on a broken table, so check_layers never judges the tree against partial
  // layers.
  ASSERT_TRUE(table.faults.empty()) << kLayersPath.string() << ":" << lines_of(table.faults);
  // Only files directly in src/server/http are checked; check_layers passes over its sub-folders.
  const std::vector<std::string> faults = check_layers(kSourceDir / "src", "server/http", table);
  EXPECT_TRUE(faults.empty()) << "the engine's files against its layers (docs/engine-layers.txt: move the code "
                                 "a file needs into a lower layer, or give the file its layer, and change "
                                 "docs/architecture.md with it):"
                              << lines_of(faults);
}

TEST(EngineParts, ArchitecturePageQuotesTheLayers) {
  std::istringstream in(read_file(kLayersPath));
  std::string quoted;
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with '#' are left out; every other line is kept exactly,
    // trailing comments included.
    if (line.empty() || line.starts_with("#")) continue;
    quoted += line + "\n";
  }
  const std::string page = read_file(kSourceDir / "docs" / "architecture.md");
  // The kept lines must appear together inside one fenced text block, with nothing between them
  // and the fence lines.
  EXPECT_NE(page.find("```text\n" + quoted + "```"), std::string::npos)
      << "docs/architecture.md should hold the lines of docs/engine-layers.txt as they are:\n"
      << quoted;
}

TEST(EngineParts, NoFriendButWhereOneObjectIsCutInTwo) {
  // Both sides are sets of (file name, grant text), so a grant repeated in one file counts once,
  // and a grant moved to another file shows up as both unexpected and stale.
  std::set<std::pair<std::string, std::string>> found, allowed;
  // Walks the folder's top level only, reading every entry.
  for (const auto& entry : fs::directory_iterator(kSourceDir / "src" / "server" / "http")) {
    const std::string file = entry.path().filename().string();
    for (const std::string& grant : friend_grants(read_file(entry.path()))) found.emplace(file, grant);
  }
  for (const AllowedFriend& a : kAllowedFriends) allowed.emplace(a.file, a.grant);
  std::vector<std::string> unexpected, stale;
  // Compares both ways: grants missing from the list, then listed grants the code no longer has.
  for (const auto& [file, grant] : found)
    if (!allowed.contains({file, grant})) unexpected.push_back(file + ": " + grant);
  for (const auto& [file, grant] : allowed)
    if (!found.contains({file, grant})) stale.push_back(file + ": " + grant);
  EXPECT_TRUE(unexpected.empty()) << "friend grants in src/server/http (the parts meet through named functions; a "
                                     "type cut in two belongs in kAllowedFriends, with why):"
                                  << lines_of(unexpected);
  EXPECT_TRUE(stale.empty()) << "allowed friend grants that the engine no longer has (remove them here and in "
                                "docs/architecture.md):"
                             << lines_of(stale);
}

// ------------------------------------------------------------ the checks

// A small area in three layers: low at the bottom, then mid (two files),
// then top.
constexpr const char* kFakeLayers = R"(# a comment
low: base
mid: left right   # a comment after the files
top: top
)";

const std::map<std::string, std::string> kFakeArea = {
    {"area/base.h", "#pragma once\n#include <vector>\n#include \"other/x.h\"\n"},
    {"area/base.cpp", "#include \"area/base.h\"\n"},
    {"area/left.h", "#pragma once\n#include \"area/base.h\"\n#include \"area/right.h\"\n"},
    {"area/right.h", "#pragma once\n// #include \"area/top.h\" (a comment)\n"},
    {"area/top.cpp", "#include \"area/left.h\"\n#  include \"area/base.h\"\n"},
    {"area/sub/deep.h", "#include \"area/top.h\"\n"},
    {"area/CMakeLists.txt", "add_library(area top.cpp)\n"},
};

TEST(LayerChecker, ReportsEachIncludeThatGoesBackUp) {
  struct Case {
    const char* name;
    // A file added to (or replacing one of) the clean area.
    std::string file;
    std::string text;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"clean area (its own layer and below, other areas, sub-folders aside)", "", "", {}},
      {"back up one layer", "area/base.cpp", "#include <string>\n\n#include \"area/left.h\"\n",
       {"src/area/base.cpp:3: #include \"area/left.h\": layer low includes mid, a higher layer (listed below it)"}},
      {"back up past a layer, through an angle include", "area/right.h", "#include <area/top.h>\n",
       {"src/area/right.h:1: #include <area/top.h>: layer mid includes top, a higher layer (listed below it)"}},
      {"a file in no layer", "area/stray.cpp", "#include \"area/base.h\"\n",
       {"src/area/stray.cpp:1: the file lies in no layer of the table"}},
      {"an include of a file in no layer", "area/top.cpp", "#include \"area/gone.h\"\n",
       {"src/area/top.cpp:1: #include \"area/gone.h\": gone lies in no layer of the table"}},
  };
  const LayerTable table = parse_layer_table(kFakeLayers);
  ASSERT_TRUE(table.faults.empty()) << lines_of(table.faults);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so one case's file never leaks into the next.
    TempDir dir("layers");
    for (const auto& [path, text] : kFakeArea) write_file(dir / path, text);
    if (!c.file.empty()) write_file(dir / c.file, c.text);
    EXPECT_EQ(check_layers(dir.path(), "area", table), c.faults);
  }
}

TEST(LayerChecker, ReportsANameNoFileHasAndABrokenTable) {
  TempDir dir("layers");
  for (const auto& [path, text] : kFakeArea) write_file(dir / path, text);
  // The appended "gone: old" layer has no file, giving only the trailing fault and none per file.
  EXPECT_EQ(check_layers(dir.path(), "area", parse_layer_table(std::string(kFakeLayers) + "gone: old\n")),
            std::vector<std::string>{"layer gone names old, which src/area has no file of"});

  struct TableCase {
    const char* text;
    std::vector<std::string> faults;
  };
  const std::vector<TableCase> cases = {
      {"a: x\nb: y\na: z\n", {"line 3: layer a is listed twice"}},
      {"a: x\nb: y x\n", {"line 2: x is in a already"}},
      {"a x\n", {"line 1: expected \"layer: its files\", got \"a x\""}},
      {": x\n", {"line 1: expected \"layer: its files\", got \": x\""}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_layer_table(c.text).faults, c.faults);
  }
}

TEST(FriendScan, FindsDeclarationsNotMentions) {
  const std::string text =
      "class A {\n"
      "  friend class B;  // the other half\n"
      "  // friend class C; (a comment)\n"
      "  const char* s = \"friend class D;\";\n"
      "  /* friend class E;\n"
      "     friend class F; */ int x;\n"
      "  friend bool operator==(const A&, const A&);\n"
      "  friendly();\n"
      "};\n";
  // Of seven friend mentions only B and the operator are declarations: C is in a line comment, D
  // in a string, E and F in a block comment spanning two lines, and friendly() is another word.
  EXPECT_EQ(friend_grants(text),
            (std::vector<std::string>{"friend class B;", "friend bool operator==(const A&, const A&);"}));
}

}  // namespace
