#pragma once
// DotMap: the record a parsed YAML configuration is held in. Its top-level
// keys are its attributes; reading a missing one fails with KeyError naming
// the key. Nested maps stay plain Json maps.
#include <string>
#include <vector>

#include "common/json.h"

namespace zantrel::plate_ocr {

class DotMap {
 public:
  DotMap() : entries_(Json::object()) {}
  // Built from a mapping (its top-level entries are copied) or from a list of
  // [key, value] pairs. Null, numbers and truth values throw TypeError; a
  // list or text whose elements are not pairs throws ValueError.
  explicit DotMap(const Json& value);

  const Json& attr(const std::string& key) const;  // KeyError "'key'" when missing
  Json& attr(const std::string& key);
  void set_attr(const std::string& key, Json value);
  void del_attr(const std::string& key);  // KeyError when missing

  bool contains(const std::string& key) const { return entries_.contains(key); }
  std::vector<std::string> keys() const;
  std::size_t size() const { return entries_.size(); }

  // A plain map with the same top-level keys and values.
  Json toDict() const { return entries_; }

 private:
  Json entries_;
};

}  // namespace zantrel::plate_ocr
