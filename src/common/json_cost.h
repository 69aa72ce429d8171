#pragma once
// Reading JSON text with a bound on the memory its tree takes.
#include <cstddef>
#include <functional>
#include <string_view>

#include "common/json.h"

namespace zantrel {

// What a tree read by parse_json takes in memory, counted while it is built:
// each value's slot, the text of strings beyond their inline room, and the
// spare room of lists and objects as they grow. Every `step` bytes of it,
// and once more for the whole tree when it is read, `charge` is called
// with the total so far and the part of it that is the strings' text
// (never more than the text read); it may throw (what it
// throws ends the reading and leaves parse_json), so that a caller bounds
// what a text may cost before the tree exists.
struct JsonCostMeter {
  std::size_t step = std::size_t{1} << 20;
  std::function<void(std::size_t total, std::size_t texts)> charge;
};

// parse_json (json.h) with the meter.
Json parse_json(std::string_view text, const JsonCostMeter& meter);

// The same, but in a text of at least 64 KiB the one string whose token
// takes at least half of `text` (a picture's base64 in a JSON body), if
// any, is made of `text`'s own memory rather than copied beside it: its
// bytes are written over the front of `text`, which is moved into the
// tree (and left empty), so the text and its tree never hold it twice;
// that string costs the meter nothing (its memory is the text's). Nothing
// is taken over from a text under 64 KiB, nor a string that holds an
// escaped quotation mark within the first half of the text's length after
// its opening quote, nor one a repeated key replaced in the tree: then
// every string is copied, and `text` is left as it was. The tree is the
// same as parse_json's.
Json parse_json_taking(std::string& text, const JsonCostMeter& meter);

// What `value` takes in memory as it is now: its own slot, and the blocks
// the allocator hands out for its texts beyond their inline room, its
// lists' and objects' element arrays (their whole capacity) and their
// members' names, each with the allocator's overhead. Walks the whole tree.
std::size_t json_footprint(const Json& value);

}  // namespace zantrel
