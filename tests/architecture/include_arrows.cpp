/*
 * Turns the arrow table into an ordered list of areas and, per area, the set of earlier areas it
 * may include, then walks every code file under the source root, gives each file and each include
 * target its longest area, and sorts each include into an outside header, a fault, an allowed
 * cross-area arrow or an edge between two components of one area. Allowed arrows gather in the
 * report's used set; edges are gathered per area and searched for cycles once all files are read.
 * unused_arrows takes the same table and the report made from it, and lists the table's arrows
 * absent from used.
 */
#include "architecture/include_arrows.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace zantrel::testkit::arch {
namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// Splits on any whitespace; serves both to check that an area name is one word and to read the
// targets.
std::vector<std::string> words(std::string_view s) {
  std::istringstream in{std::string(s)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool is_code_file(const fs::path& p) {
  static const std::set<std::string> kinds = {".h", ".hpp", ".hh", ".inc", ".c", ".cc", ".cpp", ".cxx"};
  return kinds.contains(p.extension().string());
}

// "server/http" contains "server/http/server.cpp" but not "server/httpx/a.h";
// the component "server/core/records" contains "server/core/records.h".
bool lies_in(std::string_view path, std::string_view area) {
  // The character after the prefix must be '/' or '.', which keeps "server/core/records" from
  // taking "server/core/records_old.h" while it still takes records.h and records.cpp.
  return path.size() > area.size() && path.starts_with(area) && (path[area.size()] == '/' || path[area.size()] == '.');
}

// The component of a file: its path without the extension.
std::string component_of(const std::string& path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name, so such a path has no extension and is
  // kept whole; "mid/log.h" gives "mid/log".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

// The groups of components that include one another (strongly connected,
// more than one each) of `edges`, each sorted, in order of their first.
std::vector<std::vector<std::string>> circles_of(const std::map<std::string, std::set<std::string>>& edges) {
  // Tarjan's algorithm, recursive (an area holds a few dozen components).
  std::map<std::string, int> index, low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::vector<std::string>> out;
  int next = 0;
  // std::function lets the lambda call itself; index holds visit order, low the smallest index
  // reachable from the vertex through vertices still on the stack.
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    if (const auto it = edges.find(v); it != edges.end()) {
      for (const std::string& w : it->second) {
        if (!index.contains(w)) {
          visit(w);
          low[v] = std::min(low[v], low[w]);
        } else if (on_stack.contains(w)) {
          // A target still on the stack is on the current search path, so its index lowers low[v];
          // targets already closed into another group are ignored.
          low[v] = std::min(low[v], index[w]);
        }
      }
    }
    // A vertex whose low equals its index roots a group: everything above it on the stack belongs
    // to that group.
    if (low[v] != index[v]) return;
    std::vector<std::string> group;
    std::string w;
    do {
      w = stack.back();
      stack.pop_back();
      on_stack.erase(w);
      group.push_back(w);
    } while (w != v);
    // A lone component is no circle; a component never includes itself here, since check_includes
    // drops those edges.
    if (group.size() < 2) return;
    std::sort(group.begin(), group.end());
    out.push_back(std::move(group));
  };
  // Only components that include something start a visit; pure targets are reached through them.
  // Example: a→b, b→c, c→a numbers them 0, 1, 2, c finds a on the stack, low drops to 0 back up to
  // a, and all three pop as one group.
  for (const auto& [v, targets] : edges)
    if (!index.contains(v)) visit(v);
  // Groups are disjoint, so sorting the lists orders them by first name.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<std::string> ArrowTable::area_of(std::string_view path) const {
  std::optional<std::string> best;
  // Longest wins: "low/store.h" lies in both "low" and "low/store" and gets "low/store".
  for (const std::string& area : areas)
    if (lies_in(path, area) && (!best || area.size() > best->size())) best = area;
  return best;
}

bool ArrowTable::allows(const std::string& from, const std::string& to) const {
  // Within one area any include is allowed; an area missing from allowed allows nothing else.
  if (from == to) return true;
  auto it = allowed.find(from);
  return it != allowed.end() && it->second.contains(to);
}

ArrowTable parse_arrow_table(std::string_view text) {
  ArrowTable table;
  std::istringstream in{std::string(text)};
  int number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    const std::string line = trim(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    const auto colon = line.find(':');
    const std::string area = colon == std::string::npos ? std::string() : trim(line.substr(0, colon));
    // Rejects a missing colon, an empty name and a name of more than one word.
    if (area.empty() || words(area).size() != 1) {
      table.faults.push_back(where + "expected \"area: areas it may include\", got \"" + line + "\"");
      continue;
    }
    // A repeated area is refused before its targets are read, so areas and allowed gain an entry
    // together or not at all.
    if (table.allowed.contains(area)) {
      table.faults.push_back(where + "area " + area + " is listed twice");
      continue;
    }
    std::set<std::string> targets;
    for (const std::string& to : words(line.substr(colon + 1))) {
      if (to == area) {
        table.faults.push_back(where + area + " names itself (an area always includes its own files)");
      } else if (std::find(table.areas.begin(), table.areas.end(), to) != table.areas.end()) {
        targets.insert(to);
      } else {
        // Either listed further down (an arrow back up) or nowhere.
        table.faults.push_back(where + area + " -> " + to + ": " + to +
                               " is not listed above " + area + " (arrows point only down the table)");
      }
    }
    // The area is kept even when some targets were refused, so later lines may still name it.
    table.areas.push_back(area);
    table.allowed.emplace(area, std::move(targets));
  }
  return table;
}

IncludeReport check_includes(const fs::path& src_root, const ArrowTable& table) {
  // #include "path" or #include <path>, directives only (comments and
  // strings that mention an include start otherwise).
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^">]*)[">])");
  std::vector<fs::path> files;
  // Recursive, unlike the layer check; sorting gives faults in path order.
  for (const auto& entry : fs::recursive_directory_iterator(src_root))
    if (entry.is_regular_file() && is_code_file(entry.path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  IncludeReport report;
  // area -> component -> the other components of the area it includes.
  std::map<std::string, std::map<std::string, std::set<std::string>>> inside;
  for (const fs::path& file : files) {
    // generic_string gives '/' separators, matching the table's areas and the include paths.
    const std::string rel = fs::relative(file, src_root).generic_string();
    const std::string shown = "src/" + rel;
    const std::optional<std::string> from = table.area_of(rel);
    if (!from) {
      report.violations.push_back(shown + ":1: the file lies in no area of the table");
      continue;
    }
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::smatch m;
      if (!std::regex_search(line, m, kInclude)) continue;
      const bool quoted = m[1] == "\"";
      const std::string target = m[2];
      const std::string directive = "#include " + (quoted ? "\"" + target + "\"" : "<" + target + ">");
      // Existence is tested under src_root, so an angle include counts only when it names a file
      // of the tree: <mid/m.h> counts, <net/if.h> and <vector> do not.
      const bool exists = fs::is_regular_file(src_root / target);
      if (!quoted && !exists) continue;  // an outside header
      const std::string at = shown + ":" + std::to_string(number) + ": ";
      // Slashes around the target let one search catch ".." at the start, middle or end:
      // "low/../mid/m.h" becomes "/low/../mid/m.h/".
      if (("/" + target + "/").find("/../") != std::string::npos) {
        report.violations.push_back(at + directive +
                                    ": \"..\" in an include (headers are included by their path under src/)");
        continue;
      }
      // The area is checked before existence, so "widgets/w.h" reports its unknown area rather
      // than a missing file.
      const std::optional<std::string> to = table.area_of(target);
      if (!to) {
        // A target with no slash, such as "m.h", has no folder to name in the fault.
        const auto slash = target.rfind('/');
        report.violations.push_back(
            at + directive +
            (slash == std::string::npos
                 ? std::string(": unknown area (headers are included by their path under src/)")
                 : ": unknown area \"" + target.substr(0, slash) + "\" (not an area of the table)"));
        continue;
      }
      if (!exists) {
        report.violations.push_back(at + directive + ": no such file under src/");
        continue;
      }
      if (*to == *from) {
        const std::string mine = component_of(rel), theirs = component_of(target);
        // Same area is no arrow but an edge between components, dropped when a file includes its
        // own header (records.cpp to records.h).
        if (mine != theirs) inside[*from][mine].insert(theirs);
        continue;
      }
      // Only allowed arrows are recorded as used, so a refused include never keeps an arrow alive.
      if (table.allows(*from, *to)) {
        report.used.emplace(*from, *to);
      } else {
        report.violations.push_back(at + directive + ": arrow " + *from + " -> " + *to + " is not allowed");
      }
    }
  }
  for (const auto& [area, edges] : inside) {
    for (const std::vector<std::string>& group : circles_of(edges)) {
      std::string names;
      for (const std::string& component : group) {
        // Named from inside the area ("records", "v14/detector_v14").
        const std::string name = component.size() > area.size() ? component.substr(area.size() + 1) : component;
        names += (names.empty() ? "" : ", ") + name;
      }
      report.circles.push_back(area + ": " + names + " include one another");
    }
  }
  return report;
}

std::vector<std::string> unused_arrows(const ArrowTable& table, const IncludeReport& report) {
  std::vector<std::string> out;
  for (const std::string& from : table.areas)
    for (const std::string& to : table.allowed.at(from))
      if (!report.used.contains({from, to})) out.push_back(from + " -> " + to);
  return out;
}

}  // namespace zantrel::testkit::arch
