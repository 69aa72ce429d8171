/*
 * Keeps one Json object of top-level entries. The constructor fills it from a mapping, an empty
 * text or a list of two-element pairs, and rejects other input with TypeError or ValueError texts
 * that name the failing element's index. The accessors read, replace, delete and list these
 * entries, and throw KeyError with the quoted key when a key is missing.
 */
#include "recognition/encoder_decoder/dot_map.h"

#include "common/errors.h"
#include "recognition/image_prep/config_values.h"

namespace zantrel::plate_ocr {

namespace {

// The text split into its characters (UTF-8 code points).
std::vector<std::string> characters(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    // A byte whose top two bits are 10 continues the current code point, so a two-byte "é" stays
    // one element.
    std::size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string key_text(const Json& key) {
  // A non-text key, such as a number, is stored under the text image_prep::display gives for it.
  return key.is_string() ? key.get<std::string>() : image_prep::display(key);
}

}  // namespace

DotMap::DotMap(const Json& value) : entries_(Json::object()) {
  if (value.is_object()) {
    entries_ = value;
    return;
  }
  if (value.is_string()) {
    // A text is a sequence of one-character elements, none of them a pair.
    if (!value.get_ref<const std::string&>().empty())
      throw ValueError("dictionary update sequence element #0 has length 1; 2 is required");
    // Only the empty text gets here; it leaves the map empty.
    return;
  }
  if (value.is_array()) {
    std::size_t index = 0;
    for (const auto& element : value) {
      if (!element.is_array() && !element.is_string())
        throw ValueError("cannot convert dictionary update sequence element #" + std::to_string(index) +
                         " to a sequence");
      // A text element counts code points, so "AB" is a pair with key "A" and value "B"; a list
      // element counts its items.
      const std::size_t length =
          element.is_string() ? characters(element.get_ref<const std::string&>()).size() : element.size();
      if (length != 2)
        throw ValueError("dictionary update sequence element #" + std::to_string(index) + " has length " +
                         std::to_string(length) + "; 2 is required");
      if (element.is_string()) {
        const auto chars = characters(element.get_ref<const std::string&>());
        // Assigning through [] means a repeated key keeps the value of its last pair.
        entries_[chars[0]] = chars[1];
      } else {
        entries_[key_text(element[0])] = element[1];
      }
      ++index;
    }
    return;
  }
  // Null, numbers and truth values reach this point.
  throw TypeError("'" + image_prep::kind_name(value) + "' object is not iterable");
}

const Json& DotMap::attr(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) throw KeyError(image_prep::quoted_key(key));
  return *it;
}

Json& DotMap::attr(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) throw KeyError(image_prep::quoted_key(key));
  return *it;
}

void DotMap::set_attr(const std::string& key, Json value) { entries_[key] = std::move(value); }

void DotMap::del_attr(const std::string& key) {
  // erase returns how many entries it removed, so 0 means the key was absent.
  if (entries_.erase(key) == 0) throw KeyError(image_prep::quoted_key(key));
}

std::vector<std::string> DotMap::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace zantrel::plate_ocr
