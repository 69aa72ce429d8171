/*
 * Reads a layer table into ordered layer names and a map from file name to layer index, then walks
 * the code files directly inside one area folder and reports each include of an area file that
 * points to a layer listed later in the table. parse_layer_table comes first; check_layers only
 * reads the table it returns and relies on every index in layer_of pointing into layers. Files are
 * matched to the table by stem, so a header and its source share one entry, and includes into
 * other areas, sub-folders or outside headers are passed over. Faults come back as text lines,
 * leaving the caller to decide what to assert.
 */
#include "architecture/area_layers.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace zantrel::testkit::arch {
namespace fs = std::filesystem;

namespace {

// Strips spaces, tabs and carriage returns from both ends; an all-blank input gives an empty
// string, which callers treat as a line to skip or a missing name.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// Picks C and C++ sources and headers by their last extension, so a CMakeLists.txt or a notes file
// in the area folder is never scanned or required to have a layer.
bool is_code_file(const fs::path& p) {
  static const std::set<std::string> kinds = {".h", ".hpp", ".hh", ".inc", ".c", ".cc", ".cpp", ".cxx"};
  return kinds.contains(p.extension().string());
}

}  // namespace

LayerTable parse_layer_table(std::string_view text) {
  LayerTable table;
  std::istringstream in{std::string(text)};
  int number = 0;
  for (std::string raw; std::getline(in, raw);) {
    // Every line is counted, comments and blanks included, so "line N" in a fault points at the
    // real line of the text.
    ++number;
    const std::string line = trim(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    const auto colon = line.find(':');
    const std::string layer = colon == std::string::npos ? std::string() : trim(line.substr(0, colon));
    // A missing colon, an empty name (": x") or a name with a space is one fault for the line, and
    // none of the line's files are recorded.
    if (layer.empty() || layer.find_first_of(" \t") != std::string::npos) {
      table.faults.push_back(where + "expected \"layer: its files\", got \"" + line + "\"");
      continue;
    }
    // A repeated layer is refused whole: its files are not mapped and the name is not pushed
    // again, so each index names one layer.
    if (std::find(table.layers.begin(), table.layers.end(), layer) != table.layers.end()) {
      table.faults.push_back(where + "layer " + layer + " is listed twice");
      continue;
    }
    std::istringstream files(line.substr(colon + 1));
    for (std::string file; files >> file;) {
      // A file already mapped keeps its first layer; the later mention is only reported.
      if (table.layer_of.contains(file)) {
        table.faults.push_back(where + file + " is in " + table.layers[table.layer_of.at(file)] + " already");
        continue;
      }
      // The index is the size of layers before this line's layer is pushed, which is the place it
      // is about to take: for "low: base" then "mid: left right", base gets 0 and left and right
      // get 1.
      table.layer_of.emplace(file, table.layers.size());
    }
    // A layer with no files after its colon is still pushed and keeps its place in the order.
    table.layers.push_back(layer);
  }
  return table;
}

std::vector<std::string> check_layers(const fs::path& src_root, const std::string& area, const LayerTable& table) {
  // #include "path" or #include <path>, directives only.
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^">]*)[">])");
  const std::string prefix = area + "/";
  std::vector<fs::path> files;
  // Only the top level of the area folder is read, so files in a sub-folder are never scanned.
  for (const auto& entry : fs::directory_iterator(src_root / area))
    if (entry.is_regular_file() && is_code_file(entry.path())) files.push_back(entry.path());
  // Sorting gives faults in path order whatever order the folder yields.
  std::sort(files.begin(), files.end());

  std::vector<std::string> faults;
  std::set<std::string> present;
  for (const fs::path& file : files) {
    // The stem joins a header and its source into one name: base.h and base.cpp both look up
    // "base".
    const std::string name = file.stem().string();
    const std::string shown = "src/" + prefix + file.filename().string();
    present.insert(name);
    const auto from = table.layer_of.find(name);
    if (from == table.layer_of.end()) {
      faults.push_back(shown + ":1: the file lies in no layer of the table");
      continue;
    }
    std::ifstream in(file);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::smatch m;
      if (!std::regex_search(line, m, kInclude)) continue;
      const std::string target = m[2];
      // Another area's file, or an outside header.
      if (!target.starts_with(prefix) || target.find('/', prefix.size()) != std::string::npos) continue;
      const std::string to_name = fs::path(target).stem().string();
      // Rebuilds the directive with the brackets the file used, so the fault shows <area/top.h> or
      // "area/left.h" as written, spacing aside.
      const std::string directive = "#include " + std::string(m[1]) + target + (m[1] == "\"" ? "\"" : ">");
      const auto to = table.layer_of.find(to_name);
      if (to == table.layer_of.end()) {
        faults.push_back(shown + ":" + std::to_string(number) + ": " + directive + ": " + to_name +
                         " lies in no layer of the table");
      } else if (to->second > from->second) {
        faults.push_back(shown + ":" + std::to_string(number) + ": " + directive + ": layer " +
                         table.layers[from->second] + " includes " + table.layers[to->second] +
                         ", a higher layer (listed below it)");
      }
    }
  }
  // Runs over the map in name order after all files, so these faults follow the per-file ones.
  for (const auto& [name, layer] : table.layer_of)
    if (!present.contains(name))
      faults.push_back("layer " + table.layers[layer] + " names " + name + ", which src/" + area + " has no file of");
  return faults;
}

}  // namespace zantrel::testkit::arch
