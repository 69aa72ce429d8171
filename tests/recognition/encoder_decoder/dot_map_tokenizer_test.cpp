/*
 * Tests two helpers of the encoder-decoder recogniser. One is DotMap, a map built from YAML with
 * attribute-style get, set and delete. The other is CustomTokenizer, whose reserved ids come
 * before the vocabulary.
 */
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/yaml.h"
#include "recognition/encoder_decoder/custom_tokenizer.h"
#include "recognition/encoder_decoder/dot_map.h"

namespace zantrel::plate_ocr {
namespace {

// A missing key raises KeyError with the key in quotes. Keys keep insertion order, toDict is an
// ordinary key, and deleting an absent key throws.
TEST(DotMap, TopLevelKeysAreAttributes) {
  DotMap m(yaml_load("max_seq_length: 32\nsize:\n  height: 64\n"));
  EXPECT_EQ(m.attr("max_seq_length"), 32);
  EXPECT_EQ(m.attr("size")["height"], 64);  // nested maps are plain maps
  try {
    m.attr("num_beams");
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "'num_beams'");
  }
  m.set_attr("x", 1);
  m.set_attr("toDict", "a key like any other");
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"max_seq_length", "size", "x", "toDict"}));
  m.del_attr("x");
  EXPECT_FALSE(m.contains("x"));
  EXPECT_THROW(m.del_attr("x"), KeyError);
}

// toDict returns a separate copy, so changing it leaves the map alone.
TEST(DotMap, ToDictIsAPlainCopy) {
  DotMap m(yaml_load("a: 1"));
  Json d = m.toDict();
  EXPECT_EQ(d, Json({{"a", 1}}));
  d["b"] = 2;
  EXPECT_FALSE(m.contains("b"));
}

// A list of two-item pairs builds a map, and an empty list an empty one. An empty document, a
// number or a boolean is a TypeError. A three-item pair, a bare item or a plain string is a
// ValueError.
TEST(DotMap, BuiltFromMapsOrPairsOnly) {
  EXPECT_EQ(DotMap(yaml_load("- [a, 1]\n- [b, 2]\n")).toDict(), Json({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(DotMap(Json::array()).size(), 0u);
  EXPECT_THROW(DotMap(yaml_load("")), TypeError);  // empty document
  EXPECT_THROW(DotMap(Json(5)), TypeError);
  EXPECT_THROW(DotMap(Json(true)), TypeError);
  EXPECT_THROW(DotMap(yaml_load("- [a, 1, 2]")), ValueError);
  EXPECT_THROW(DotMap(yaml_load("- 3")), ValueError);
  EXPECT_THROW(DotMap(yaml_load("plate")), ValueError);
}

TEST(CustomTokenizer, IdLayoutAndDecoding) {
  // Ids 0, 1 and 2 are pad, begin and end, and the vocabulary starts at 4. Three tokens give a
  // vocabulary size of 4 + 3 = 7.
  CustomTokenizer t({"A", "B", "7"}, 12);
  EXPECT_EQ(t.pad_token_id(), 0);
  EXPECT_EQ(t.bos_token_id(), 1);
  EXPECT_EQ(t.eos_token_id(), 2);
  EXPECT_EQ(t.vocab_size(), 7);
  EXPECT_EQ(t.max_len(), 12);
  EXPECT_EQ(t.token(4), "A");
  EXPECT_EQ(t.token(6), "7");
  EXPECT_EQ(t.decode({4, 6, 5, 2}), "A7B");           // greedy ids end with the end id
  // Ids 1 and 3 add no text, and decoding stops at the end id 2, so the 6 after it is not read.
  EXPECT_EQ(t.decode({1, 4, 3, 5, 2, 6, 0}), "AB");   // a beam row: begin id first, text ends at the end id
  EXPECT_EQ(t.decode({}), "");
  EXPECT_EQ(t.decode({2}), "");
  // 7 and -1 fall outside the seven ids and are refused.
  EXPECT_THROW(t.decode({4, 7}), ValueError);
  EXPECT_THROW(t.decode({-1}), ValueError);
}

}  // namespace
}  // namespace zantrel::plate_ocr
