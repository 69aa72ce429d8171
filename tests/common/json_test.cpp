// JSON text forms and the reader, against golden files written by the
// reference json module (data/make_json_golden.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "common/json.h"
#include "common/json_cost.h"

using namespace zantrel;

namespace {

std::string golden(const std::string& name) {
  std::ifstream in(std::string(ZANTREL_COMMON_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Json, TextFormsMatchTheReferenceWriter) {
  // The document holds NaN and infinities: only the stored form keeps them
  // as literals; every other form writes standard JSON (null).
  const std::string stored = golden("json_doc.compact.json");
  const std::string compact = golden("json_doc.compact_std.json");
  Json doc = parse_json(stored);
  EXPECT_EQ(dump_compact(doc, NonFinite::literal), stored);
  EXPECT_EQ(dump_compact(doc), compact);
  EXPECT_EQ(dump_pretty(doc), golden("json_doc.pretty.json"));
  EXPECT_EQ(dump_pretty_ascii(doc), golden("json_doc.pretty_ascii.json"));
  EXPECT_EQ(dump_answer_compact(doc), golden("json_doc.answer.json"));
  // Parsing the other two forms gives the same texts back.
  EXPECT_EQ(dump_compact(parse_json(golden("json_doc.pretty.json"))), compact);
  EXPECT_EQ(dump_compact(parse_json(golden("json_doc.pretty_ascii.json"))), compact);
}

TEST(Json, ReaderKeepsKindsOrderAndSpecialFloats) {
  Json v = parse_json(R"( {"b": 1, "a": 1.0, "c": -0, "d": 1e2, "n": NaN, "i": -Infinity,
                           "big": 18446744073709551616, "b": 2} )");
  ASSERT_TRUE(v.is_object());
  EXPECT_TRUE(v["b"].is_number_integer());
  EXPECT_EQ(v["b"], 2);  // a repeated key takes the last value ...
  EXPECT_EQ(v.begin().key(), "b");  // ... and keeps its first place
  EXPECT_TRUE(v["a"].is_number_float());
  EXPECT_TRUE(v["c"].is_number_integer());
  EXPECT_TRUE(v["d"].is_number_float());
  EXPECT_TRUE(std::isnan(v["n"].get<double>()));
  EXPECT_EQ(v["i"].get<double>(), -INFINITY);
  EXPECT_TRUE(v["big"].is_number_float());  // beyond 64 bits
  EXPECT_EQ(dump_compact(v, NonFinite::literal),
            R"({"b": 2, "a": 1.0, "c": 0, "d": 100.0, "n": NaN, "i": -Infinity, "big": 1.8446744073709552e+19})");
  EXPECT_EQ(dump_compact(parse_json(R"("\u00e9\ud83d\ude00\/")")), R"("\u00e9\ud83d\ude00/")");
  EXPECT_EQ(parse_json(R"("\u00e9\ud83d\ude00")").get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(parse_json("1e400").get<double>(), INFINITY);
}

TEST(Json, MalformedTextIsRefusedWithPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[1]\n x", "Extra data: line 2 column 2 (char 5)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\u12g4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"+1", "Expecting value: line 1 column 1 (char 0)"},
      {"-NaN", "Expecting value: line 1 column 1 (char 0)"},
      {"\"\xc3\xa9\" x", "Extra data: line 1 column 5 (char 4)"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  // Unpaired surrogates and bytes that are not UTF-8 cannot become text.
  EXPECT_THROW(parse_json(R"("\ud800")"), ValueError);
  EXPECT_THROW(parse_json(R"("\udc00\ud800")"), ValueError);
  EXPECT_THROW(parse_json("\"\xff\""), ValueError);
  EXPECT_THROW(parse_json(std::string(5000, '[') + std::string(5000, ']')), ValueError);
}

TEST(Json, WriterReplacesBytesThatAreNotUtf8) {
  Json v = std::string("a\xff" "b\xc3");
  EXPECT_EQ(dump_compact(v), R"("a\ufffdb\ufffd")");
  EXPECT_EQ(dump_pretty(v), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"");
  // Surrogates, overlong forms and values past U+10FFFF: one replacement per byte.
  Json w = std::string("\xed\xa0\x80|\xe0\x80\xaf|\xf4\x90\x80\x80|\xf0\x9f\x98");
  EXPECT_EQ(dump_compact(w), R"("\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd")");
}

TEST(Json, PlainTextForm) {
  const std::pair<Json, std::string> cases[] = {
      {Json("kr"), "kr"},          {Json(true), "True"},        {Json(false), "False"},
      {Json(nullptr), "None"},     {Json(12), "12"},            {Json(12.0), "12.0"},
      {Json(-3), "-3"},            {Json(0.1), "0.1"},          {Json(1e-05), "1e-05"},
      {Json(18446744073709551615ull), "18446744073709551615"},  {parse_json(R"({"a": [1, "b"]})"), R"({"a": [1, "b"]})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(display(value), text) << value.dump();
}

TEST(Json, TruthValue) {
  const std::pair<Json, bool> cases[] = {
      {Json(nullptr), false}, {Json(false), false}, {Json(true), true},   {Json(0), false},
      {Json(-1), true},       {Json(0u), false},    {Json(0.0), false},   {Json(0.5), true},
      {Json(""), false},      {Json("0"), true},    {Json::array(), false}, {Json::array({0}), true},
      {Json::object(), false}, {parse_json(R"({"a": null})"), true},
  };
  for (const auto& [value, truth] : cases) EXPECT_EQ(truthy(value), truth) << value.dump();
}

// A text handed over: the one string whose token takes at least half of it
// is made of its memory (the text is left empty), any other is copied (the
// text left as it was), and so is every string of a text under 64 KiB; the
// tree is parse_json's either way, and what the meter is told leaves out
// the string taken over.
TEST(Json, ATextHandedOverGivesItsMemoryToItsLongestString) {
  const std::string big(100000, 'Q');
  const std::string under_64k(64 * 1024 - 64, 'Q');
  struct Case {
    const char* what;
    std::string text;
    bool taken;
    bool copied;  // the long string was counted as a copy
  };
  const Case cases[] = {
      {"a member", R"({"image": ")" + big + R"(", "region": "eu"})", true, false},
      {"nested, after others", R"({"a": [1, {"b": "x"}], "c": {"d": [null, ")" + big + R"("]}})", true, false},
      {"the whole text", "\"" + big + "\"", true, false},
      {"with escapes", R"({"s": "\/\u00e9\n)" + big + R"(\"\\"})", true, false},
      // (Not in the tree: nothing taken over, and the text kept.)
      {"replaced by a repeated key", R"({"image": ")" + big + R"(", "image": "x"})", false, false},
      {"under half the text", R"({"pad": ")" + big + R"(", "more": ")" + big + R"("})", false, true},
      {"a short text", R"({"image": "QUJD"})", false, true},
      {"a text under 64 KiB, its string nearly all of it", R"({"image": ")" + under_64k + R"("})", false, true},
      {"an escaped quotation mark early in the string", R"({"s": "\")" + big + R"("})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t told = 0;
    JsonCostMeter meter;
    meter.charge = [&](std::size_t total, std::size_t) { told = total; };
    std::string text = c.text;
    const Json tree = parse_json_taking(text, meter);
    EXPECT_EQ(tree, parse_json(c.text));
    EXPECT_EQ(text.empty(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(text, c.text);
    }
    std::size_t copied = 0;
    JsonCostMeter counted;
    counted.charge = [&](std::size_t total, std::size_t) { copied = total; };
    parse_json(c.text, counted);
    if (c.copied) {
      EXPECT_EQ(told, copied);
    } else {
      EXPECT_LT(told + big.size() / 2, copied);
    }
  }
  // A malformed text fails as parse_json does, and is left as it was.
  for (const std::string& bad : {R"({"image": ")" + big + R"(})", R"({"image": ")" + big + "\x01\"}"}) {
    std::string text = bad;
    std::string taking_failure, failure;
    try {
      parse_json_taking(text, JsonCostMeter{});
    } catch (const ValueError& e) {
      taking_failure = e.what();
    }
    try {
      parse_json(bad);
    } catch (const ValueError& e) {
      failure = e.what();
    }
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(taking_failure, failure);
    EXPECT_EQ(text, bad);
  }
}
