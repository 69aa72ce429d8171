#include "architecture/include_arrows.h"

#include <algorithm>
#include <fstream>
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

// "server/http" contains "server/http/server.cpp" but not "server/httpx/a.h".
bool lies_in(std::string_view path, std::string_view area) {
  return path.size() > area.size() && path.starts_with(area) && path[area.size()] == '/';
}

}  // namespace

std::optional<std::string> ArrowTable::area_of(std::string_view path) const {
  std::optional<std::string> best;
  for (const std::string& area : areas)
    if (lies_in(path, area) && (!best || area.size() > best->size())) best = area;
  return best;
}

bool ArrowTable::allows(const std::string& from, const std::string& to) const {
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
    if (area.empty() || words(area).size() != 1) {
      table.faults.push_back(where + "expected \"area: areas it may include\", got \"" + line + "\"");
      continue;
    }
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
  for (const auto& entry : fs::recursive_directory_iterator(src_root))
    if (entry.is_regular_file() && is_code_file(entry.path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  IncludeReport report;
  for (const fs::path& file : files) {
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
      const bool exists = fs::is_regular_file(src_root / target);
      if (!quoted && !exists) continue;  // an outside header
      const std::string at = shown + ":" + std::to_string(number) + ": ";
      if (("/" + target + "/").find("/../") != std::string::npos) {
        report.violations.push_back(at + directive +
                                    ": \"..\" in an include (headers are included by their path under src/)");
        continue;
      }
      const std::optional<std::string> to = table.area_of(target);
      if (!to) {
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
      if (*to == *from) continue;
      if (table.allows(*from, *to)) {
        report.used.emplace(*from, *to);
      } else {
        report.violations.push_back(at + directive + ": arrow " + *from + " -> " + *to + " is not allowed");
      }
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
