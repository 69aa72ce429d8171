#pragma once
// The layers inside one area of src/ (an area of include-arrows.txt): its
// files in layers, read from a table, and every include between them held
// to it: a file includes files of its own layer and of lower layers, never
// of a higher one.
//
// Table lines are "layer: file file ...", bottom-up (the lowest layer
// first), each file by its name without .h or .cpp (a header and its
// source are one file here); '#' starts a comment.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zantrel::testkit::arch {

struct LayerTable {
  std::vector<std::string> layers;            // bottom-up
  std::map<std::string, std::size_t> layer_of;  // file -> its layer's place in `layers`
  // Faults of the table itself ("line 4: ..."); empty for a good table.
  std::vector<std::string> faults;
};

LayerTable parse_layer_table(std::string_view text);

// The C/C++ files directly in `src_root`/`area` held to `table`: one line
// per fault, "src/<area>/<file>:<line>: <what>", in file order, then the
// table's names that no file has.
std::vector<std::string> check_layers(const std::filesystem::path& src_root, const std::string& area,
                                      const LayerTable& table);

}  // namespace zantrel::testkit::arch
