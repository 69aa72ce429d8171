#pragma once
// The include-arrow check: which area of src/ may include which, read from a
// table (docs/include-arrows.txt), and every #include of a source tree held
// to it.
//
// Table lines are "area: target target ...", bottom-up; '#' starts a
// comment. An area may name only areas listed above it (so the arrows can
// never form a cycle); an area is a folder path under src/ ("net",
// "server/http") or one component of a folder, the files of one name
// ("server/core/records": records.h and records.cpp), and a file belongs to
// the longest area its path begins with.
//
// Inside an area, the components (a file name without its extension) form
// layers too: an include from one component to another points down, and
// components that include one another, directly or around a circle, are
// reported.
//
// An include counts when it names a file of the tree: every quoted include
// (headers are included by their path under src/), and an angle include
// whose path is a file under src/. Other angle includes (<vector>,
// <net/if.h>) are outside headers.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zantrel::testkit::arch {

struct ArrowTable {
  // Areas in table order (bottom-up).
  std::vector<std::string> areas;
  // area -> the other areas it may include.
  std::map<std::string, std::set<std::string>> allowed;
  // Faults of the table itself ("line 4: ..."); empty for a good table.
  std::vector<std::string> faults;

  // The longest area that `path` (relative to src/, '/'-separated) lies in.
  std::optional<std::string> area_of(std::string_view path) const;
  bool allows(const std::string& from, const std::string& to) const;
};

ArrowTable parse_arrow_table(std::string_view text);

using Arrow = std::pair<std::string, std::string>;  // (from, to)

struct IncludeReport {
  // One line per fault, "src/<file>:<line>: <what>", in file order.
  std::vector<std::string> violations;
  // The arrows between different areas that includes use.
  std::set<Arrow> used;
  // Components of one area that include one another (directly or around a
  // circle): "server/core: a, b include one another", one line per circle.
  std::vector<std::string> circles;
};

// Reads every C/C++ source and header under `src_root` and checks its
// includes against `table`.
IncludeReport check_includes(const std::filesystem::path& src_root, const ArrowTable& table);

// The arrows of `table` that no include of `report` uses, as "from -> to".
std::vector<std::string> unused_arrows(const ArrowTable& table, const IncludeReport& report);

}  // namespace zantrel::testkit::arch
