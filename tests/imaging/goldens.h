#pragma once
// Reads the golden pictures made by data/make_goldens.py.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "imaging/picture.h"

namespace zantrel::imaging::testing {

struct GoldenLine {
  std::vector<std::string> words;  // the line, split at blanks
  const std::string& at(std::size_t i) const { return words.at(i); }
  int num(std::size_t i) const { return std::stoi(words.at(i)); }
};

class Goldens {
 public:
  static const Goldens& get();
  std::vector<GoldenLine> lines(const std::string& kind) const;
  // Bytes [offset, offset + size) of goldens.bin as a picture.
  Picture picture(const GoldenLine& line, std::size_t w_col, std::size_t h_col, std::size_t off_col,
                  Mode mode) const;
  const Picture& source(const std::string& name) const { return sources_.at(name); }
  static std::string path(const std::string& file);

 private:
  Goldens();
  std::vector<GoldenLine> all_;
  std::string blob_;
  std::map<std::string, Picture> sources_;
};

Mode mode_from_name(const std::string& name);
// Position of the first differing byte, or -1 when equal (sizes included).
long first_difference(const Picture& a, const Picture& b);

}  // namespace zantrel::imaging::testing
