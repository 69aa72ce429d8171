// YAML typing against the reference safe loader (data/make_yaml_golden.py),
// the block writer and round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/errors.h"
#include "common/json.h"
#include "common/yaml.h"

using namespace zantrel;

namespace {

std::string data_file(const std::string& name) {
  std::ifstream in(std::string(ZANTREL_COMMON_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Yaml, ScalarTypingMatchesTheReferenceLoader) {
  Json tree = yaml_load(data_file("yaml_types.yaml"));
  EXPECT_EQ(dump_compact(tree, NonFinite::literal), data_file("yaml_types.json"));
  // Integers and floats stay apart.
  EXPECT_TRUE(tree["nested"]["server"]["port"].is_number_integer());
  EXPECT_TRUE(tree["floats"][0].is_number_float());
}

TEST(Yaml, EmptyDocumentsAndLoaderFailures) {
  EXPECT_TRUE(yaml_load("").is_null());
  EXPECT_TRUE(yaml_load("# only a comment\n").is_null());
  EXPECT_TRUE(yaml_load("---\n").is_null());
  EXPECT_EQ(yaml_load("2024-01-02"), "2024-01-02");  // dates stay text

  const char* bad[] = {
      "a: 1\n---\nb: 2\n",   // several documents
      "a: [1, 2\n",          // unclosed flow sequence
      "a: b: c\n",           // mapping inside a plain scalar
      "v: =\n",              // the value indicator has no constructor
      "v: !custom x\n",      // unknown tag
      "? [a, b]\n: 1\n",     // a list as key
      "v: !!int abc\n",      // tagged integer that is none
      "v: \xff\xfe\n",       // not UTF-8
      "v: \xed\xa0\x80\n",   // a surrogate
      "v: \xe0\x80\xaf\n",   // an overlong form
      ", ",                  // a flow entry outside brackets (yaml-cpp would
      "[a], b\n",            //   hand out empty documents without end)
  };
  for (const char* text : bad) EXPECT_THROW(yaml_load(text), ValueError) << text;
}

TEST(Yaml, UnterminatedQuotedScalarsAreErrors) {
  // yaml-cpp alone ends such a scalar at the end of the text ("a: 'x\n"
  // would read as "x "); a settings file like that must not load altered.
  const char* bad[] = {
      "a: 'unterminated\n",  "a: \"unterminated\n", "a: 'unterminated",  "a: '\n",
      "\"",                    "'k: v\n",              "a: 'x''\n",          "a: \"x\\\"\n",
      "k: \"x\\\n",           "a: 'ok'\nb: 'bad\n",   "- 'a\n- b\n",        "a: !!str 'abc\n",
      "a: &x 'abc\n",         "a:\n  - \"x'\n",       "\xEF\xBB\xBF" "a: 'x\n",
  };
  for (const char* text : bad) {
    try {
      Json v = yaml_load(text);
      ADD_FAILURE() << text << " loaded as " << dump_compact(v);
    } catch (const ValueError&) {
    }
  }
  try {
    yaml_load("a: 1\nb: 'x\n");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "while scanning a quoted scalar at line 2, column 4: found unexpected end of stream");
  }
  EXPECT_THROW(yaml_load("a: [ 'x, y ]\n"), ValueError);

  // Closed quotes, escaped quotes and quotes outside scalars still load.
  const std::pair<const char*, const char*> good[] = {
      {"a: 'it''s'\nb: \"say \\\"hi\\\"\"\n", R"({"a": "it's", "b": "say \"hi\""})"},
      {"a: it's\n# don't\nb: |\n  'x\n", R"({"a": "it's", "b": "'x\n"})"},
      {"a: !!str\n  # note\n  &q 'x\n  y'\nb: *q\n", R"({"a": "x y", "b": "x y"})"},
      {"'k': ''\n\"\": 'a\\'\n", R"({"k": "", "": "a\\"})"},
      {"\xEF\xBB\xBF\xC3\xA9: 'x'\r\nb: [\"1\", '2']\r\n", R"({"\u00e9": "x", "b": ["1", "2"]})"},
  };
  for (const auto& [text, json] : good) EXPECT_EQ(dump_compact(yaml_load(text)), json) << text;
}

namespace {

// "a: &a <first>" followed by levels b, c, ... each a list of `fan` aliases
// of the level before: the last level expands to fan^levels copies of a.
std::string alias_chain(const std::string& first, int levels, int fan) {
  std::string doc = "a: &a " + first + "\n";
  char prev = 'a';
  for (int level = 1; level <= levels; ++level) {
    const char c = static_cast<char>('a' + level);
    doc += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < fan; ++i) doc += std::string(i ? ", *" : "*") + prev;
    doc += "]\n";
    prev = c;
  }
  return doc;
}

}  // namespace

TEST(Yaml, AliasesThatCycleOrExplodeAreRefused) {
  const std::string text_70k = "'" + std::string(70 * 1024, 'x') + "'";
  const std::pair<std::string, const char*> bad[] = {
      // An alias inside the collection it names: building would never end.
      {"a: &a [*a]\n", "cycle"},
      {"a: &a {b: *a}\n", "cycle"},
      {"a: &a {<<: *a}\n", "cycle"},
      {"- &a [x, {y: [*a]}]\n", "cycle"},
      {"settings: &s\n  models: *s\n", "cycle"},
      // Ten billion nodes from a short text.
      {alias_chain("[x, x, x, x, x, x, x, x, x, x]", 9, 10), "too large"},
      // Few nodes, many bytes: 1000 copies of a 70 KiB text are 70 MiB,
      // past the 64 MiB bound (the text itself is far below 640 KiB).
      {alias_chain(text_70k, 3, 10), "too large"},
  };
  for (const auto& [doc, why] : bad) {
    try {
      yaml_load(doc);
      ADD_FAILURE() << doc.substr(0, 60) << " loaded";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }

  // Shared aliases below the bounds load whole.
  Json fine = yaml_load(alias_chain(text_70k, 2, 10));
  EXPECT_EQ(fine["c"].size(), 10u);
  EXPECT_EQ(fine["c"][9][9].get_ref<const std::string&>().size(), 70u * 1024);
  EXPECT_EQ(yaml_load("a: &a [1, {b: 2}]\nc: [*a, *a]\n")["c"], Json::parse(R"([[1, {"b": 2}], [1, {"b": 2}]])"));
  // The bound grows with the text: 100 times a 1 MiB text.
  EXPECT_EQ(yaml_load(alias_chain("'" + std::string(1 << 20, 'y') + "'", 1, 80))["b"].size(), 80u);
}

TEST(Yaml, ManyKeyMappingKeepsOrderRepeatsAndMerges) {
  // A mapping of 60,000 keys (the loader is linear in them: bench_json's
  // YAML rows), with repeats and a merge.
  constexpr int kKeys = 60000;
  std::string doc = "base: &base {k1: merged, extra: merged}\nbig:\n  <<: *base\n";
  for (int i = 0; i < kKeys; ++i) doc += "  k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  doc += "  k7: seven\n  k0: zero\n";
  const Json tree = yaml_load(doc);
  const Json& big = tree["big"];
  ASSERT_EQ(big.size(), static_cast<size_t>(kKeys) + 1);
  auto it = big.begin();
  EXPECT_EQ(it.key(), "k1");  // merged keys first, own value wins
  EXPECT_EQ(*it, 1);
  EXPECT_EQ((++it).key(), "extra");
  EXPECT_EQ((++it).key(), "k0");  // a repeated key keeps its first place, takes its last value
  EXPECT_EQ(*it, "zero");
  EXPECT_EQ(big["k7"], "seven");
  EXPECT_EQ(big["k59999"], 59999);
  EXPECT_EQ((--big.end()).key(), "k59999");
}

TEST(Yaml, WriterQuotesTextsThatWouldReadAsAnotherType) {
  Json tree = Json::object();
  tree["server"] = {{"host", "0.0.0.0"}, {"port", 8000}, {"threads", 4}};
  tree["texts"] = Json::array({"", "yes", "No", "123", "null", "~", "1.5", "0x1F", "1:30", "2024-01-02",
                               "it's", "a: b", "- x", "#c", "line\nbreak", "tab\t", " lead", "ünï",
                               "=", "<<", "[x]", "plain text", "http://h:1/p"});
  tree["numbers"] = Json::array({12.0, 1e16, 1e-05, -0.0, std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), -3, 18446744073709551615ull});
  tree["flags"] = Json::array({true, false, nullptr});
  tree["empty"] = {{"map", Json::object()}, {"list", Json::array()}};
  tree["nested"] = Json::array({Json::object({{"a", 1}, {"b", Json::array({1, Json::array({2, 3})})}}),
                                Json::array({Json::object({{"c", "d"}})})});
  tree["yes"] = "key that reads as a boolean";

  const std::string text = yaml_dump(tree);
  EXPECT_EQ(dump_compact(yaml_load(text)), dump_compact(tree)) << text;

  // The block form, key order and the forms of floats, as written.
  EXPECT_EQ(text.substr(0, text.find("texts:")),
            "server:\n  host: 0.0.0.0\n  port: 8000\n  threads: 4\n");
  EXPECT_NE(text.find("numbers:\n- 12.0\n- 1.0e+16\n- 1.0e-05\n- -0.0\n- .inf\n- -.inf\n- -3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("empty:\n  map: {}\n  list: []\n"), std::string::npos) << text;
  EXPECT_NE(text.find("nested:\n- a: 1\n  b:\n  - 1\n  - - 2\n    - 3\n- - c: d\n"), std::string::npos) << text;
  EXPECT_NE(text.find("'yes': key that reads as a boolean\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('{', 0), text.find("{}"));  // no flow style besides empty containers

  // A NaN reads back as NaN.
  Json nan = yaml_load(yaml_dump(Json::array({std::nan("")})));
  EXPECT_TRUE(std::isnan(nan[0].get<double>()));
  // Top-level scalars.
  EXPECT_EQ(yaml_dump(Json("yes")), "'yes'\n");
  EXPECT_EQ(yaml_load(yaml_dump(Json::object())), Json::object());
}

namespace {
std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}
}  // namespace

TEST(Yaml, KeysPastTheImplicitKeyLimitSurviveARoundTrip) {
  // A key written before ":" may take at most 1024 characters; longer ones
  // are written in the explicit form. Plain, single- and double-quoted keys
  // (as written, with quotes and escapes) around the limit, with every kind
  // of value, at the top and inside a list.
  Json tree = Json::object();
  const Json values = Json::array({1, "text", Json::object({{"a", 1}}), Json::array({1, 2}), nullptr});
  int n = 0;
  for (const std::size_t size : {1021u, 1022u, 1023u, 1024u, 1025u, 3000u}) {
    for (const std::string& key : {std::string(size, 'k'), "'" + std::string(size - 2, 'q'),
                                   std::string(size / 4, '\x01') + std::string(size - size / 4, 'e'),
                                   repeated("\u00e9", size / 2)}) {
      tree[key] = values[n++ % values.size()];
    }
  }
  const Json in_list = Json::array({tree, Json::array({tree})});
  for (const Json& v : {tree, in_list}) {
    const std::string text = yaml_dump(v);
    Json back;
    ASSERT_NO_THROW(back = yaml_load(text)) << text;
    EXPECT_EQ(dump_compact(back), dump_compact(v));
  }
}

TEST(Yaml, ReferenceDocumentSurvivesARoundTrip) {
  Json tree = yaml_load(data_file("yaml_types.yaml"));
  EXPECT_EQ(dump_compact(yaml_load(yaml_dump(tree))), dump_compact(tree));
}
