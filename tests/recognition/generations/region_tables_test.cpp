// Region tables, token normalisation and national-mapping preparation of the
// generation recognisers (no model needed).
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/errors.h"
#include "common/json.h"
#include "recognition/generations/plate_ocr_v14.h"
#include "recognition/generations/plate_ocr_v15.h"
#include "recognition/generations/plate_ocr_v16.h"

using namespace zantrel;

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Splits on the white space that operator>> skips, so a blank string gives no words; the builders
// below use this to list many tokens in one literal.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Collects expected (token, key) rows in the exact order the builder calls are made, because the
// table comparison checks order; each method returns *this so calls can chain.
struct Expected {
  Rows rows;
  // tokens -> one key
  Expected& to(const std::string& tokens, const std::string& key) {
    // For example, to("ca canada", "northamericaca") appends ("ca", "northamericaca") and then
    // ("canada", "northamericaca").
    for (const auto& t : words(tokens)) rows.emplace_back(t, key);
    return *this;
  }
  // codes -> prefix + code
  Expected& codes(const std::string& prefix, const std::string& list) {
    // For example, codes("eu", "ad al") appends ("ad", "euad") and then ("al", "eual").
    for (const auto& c : words(list)) rows.emplace_back(c, prefix + c);
    return *this;
  }
  // "name:code" -> prefix + code
  Expected& names(const std::string& prefix, const std::string& list) {
    for (const auto& w : words(list)) {
      // The text before the colon is the token and the text after it is the code, so "austria:at"
      // with prefix "eu" gives ("austria", "euat").
      const auto colon = w.find(':');
      rows.emplace_back(w.substr(0, colon), prefix + w.substr(colon + 1));
    }
    return *this;
  }
};

// Rows of the generation 16 table in table order. Group aliases come first, then each group's
// two-letter codes and country names keyed as group prefix plus code. Last come the United
// Kingdom, North American, South American and Hong Kong entries, whose keys are written out one by
// one.
Rows latest_rows() {
  Expected e;
  e.to("eup euplus europe european europeplus", "euplus").to("eu", "eu").to("asia", "asia").to("africa", "africa")
      .to("oceania", "oceania").to("ussr exussr", "exussr").to("southamerica sa_group latinamerica", "southamerica")
      .to("na northamerica northamerican", "na").to("kr korea korean southkorea korearepublic kor krkr", "korea")
      .to("cn china chinese chinacn chn", "china").to("jp japan japanese jpn", "japan")
      .to("univ universal all global world", "univ");
  e.codes("eu", "ad al at ax ba be bg ch cy cz de dk es fi fr gr hr hu ie is it li lu mc me mk mt nl no pl pt ro rs "
                "se si sk sm");
  e.names("eu", "andorra:ad albania:al austria:at aland:ax bosnia:ba bosniaandherzegovina:ba belgium:be "
                "bulgaria:bg switzerland:ch cyprus:cy czechrepublic:cz czechia:cz germany:de deutschland:de "
                "denmark:dk spain:es finland:fi france:fr greece:gr croatia:hr hungary:hu ireland:ie iceland:is "
                "italy:it liechtenstein:li luxembourg:lu monaco:mc montenegro:me macedonia:mk northmacedonia:mk "
                "malta:mt netherlands:nl norway:no poland:pl portugal:pt romania:ro serbia:rs sweden:se "
                "slovenia:si slovakia:sk sanmarino:sm");
  e.codes("exussr", "am az by ee ge kg kz lt lv md ru su tj ua uz");
  e.names("exussr", "armenia:am azerbaijan:az belarus:by estonia:ee georgia:ge kyrgyzstan:kg kazakhstan:kz "
                    "lithuania:lt latvia:lv moldova:md russia:ru rus:ru tajikistan:tj ukraine:ua uzbekistan:uz");
  e.codes("asia", "ae bh id il iq ir kh la mn my ps qa sa sg th tr vn");
  e.names("asia", "uae:ae unitedarabemirates:ae bahrain:bh indonesia:id israel:il iraq:iq iran:ir cambodia:kh "
                  "laos:la mongolia:mn malaysia:my palestine:ps qatar:qa saudiarabia:sa singapore:sg thailand:th "
                  "turkey:tr turkiye:tr vietnam:vn");
  e.codes("africa", "eg ma").names("africa", "egypt:eg morocco:ma");
  e.codes("oceania", "au nz").names("oceania", "australia:au newzealand:nz");
  e.to("gb uk unitedkingdom britain greatbritain", "ukuk").to("gg", "ukgg").to("gi", "ukgi").to("je", "ukje")
      .to("guernsey", "ukgg").to("gibraltar", "ukgi").to("jersey", "ukje");
  e.to("us usa unitedstates america", "northamericaus").to("ca canada", "northamericaca")
      .to("mx mexico", "northamericamx");
  e.to("ar", "southamericaar").to("br", "southamericabr").to("argentina", "southamericaar")
      .to("brazil", "southamericabr");
  e.to("hk hongkong", "chinahk");
  return e.rows;
}

// Table shared by generations 14 and 15, with only aliases and no country rows; here "kr" and
// "korea" map to "kor", and "eu" maps to "euplus" instead of to itself.
Rows earlier_rows() {
  Expected e;
  e.to("kr", "kor").to("eup", "euplus").to("na", "na").to("cn", "china").to("univ", "univ").to("kor", "kor")
      .to("euplus", "euplus").to("china", "china").to("korea korean korearepublic", "kor")
      .to("eu europe european europeplus", "euplus").to("northamerica northamerican", "na").to("chinese", "china")
      .to("universal all global world", "univ");
  return e.rows;
}

// Copies each entry's token and key into strings so that the whole table can be compared with
// operator== against the expected rows.
Rows rows_of(ocr::RegionTable table) {
  Rows out;
  for (const auto& e : table) out.emplace_back(std::string(e.token), std::string(e.key));
  return out;
}

// Many tokens share one key, so the set counts each key once. For example, the earlier rows give
// 5: kor, euplus, na, china and univ.
std::size_t distinct_keys(const Rows& rows) {
  std::set<std::string> keys;
  for (const auto& r : rows) keys.insert(r.second);
  return keys.size();
}

// The expected strings in the tests list keys in mapping order, not alphabetically (for example
// "eude" before "eu"), so the Json object keeps insertion order. Values are held by pointer and
// dereferenced, and this is used only on mappings whose values are all present.
std::string dump(const ocr::NationalMappings& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = *v;
  return j.dump();
}

}  // namespace

// Checks contents and order together. The generation 16 table has 215 rows over 95 keys, and
// generations 14 and 15 must both equal the same 22-row table.
TEST(RegionTables, EveryEntryInOrderWithTheirCounts) {
  const Rows latest = rows_of(ocr_v16::REGION_MAPPING);
  EXPECT_EQ(latest, latest_rows());
  EXPECT_EQ(latest.size(), 215u);
  EXPECT_EQ(distinct_keys(latest), 95u);

  const Rows earlier = earlier_rows();
  EXPECT_EQ(rows_of(ocr_v14::REGION_MAPPING), earlier);
  EXPECT_EQ(rows_of(ocr_v15::REGION_MAPPING), earlier);
  EXPECT_EQ(earlier.size(), 22u);
  EXPECT_EQ(distinct_keys(earlier), 5u);
}

// Each case normalises a written token and then resolves it; a token with no row comes back in its
// normalised form, as "u.s.a." does.
TEST(RegionTables, TokenNormalisationAndResolution) {
  auto v16 = [](const std::string& s) {
    return za_anpr_ocr_v16_base::resolve_region(za_anpr_ocr_v16_base::normalize_region_token(s));
  };
  auto v14 = [](const std::string& s) {
    return za_anpr_ocr_v14_base::resolve_region(za_anpr_ocr_v14_base::normalize_region_token(s));
  };
  // These cases show that case is folded, end white space is trimmed (Unicode included), and inner
  // spaces, hyphens and underscores are dropped, while dots and an inner tab stay. For example,
  // "north-america" becomes "northamerica" and resolves to "na". Generation 16 turns "+" into
  // "plus", so "euro+plus" becomes "europlusplus"; generations 14 and 15 keep "+", and "eu+" has
  // no row there.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // written, generation 16 key, generation 14/15 key
      {"EU+", "euplus", "eu+"},
      {"South Korea", "korea", "southkorea"},
      {"KR", "korea", "kor"},
      {"Korea", "korea", "kor"},
      {" DE ", "eude", "de"},
      {"uk", "ukuk", "uk"},
      {"jpn", "japan", "jpn"},
      {"japan", "japan", "japan"},
      {"Sa_Group", "sagroup", "sagroup"},
      {"U.S.A.", "u.s.a.", "u.s.a."},
      {"north-america", "na", "na"},
      {"Hong Kong", "chinahk", "hongkong"},
      {"euro+plus", "europlusplus", "euro+plus"},
      {"a\tb", "a\tb", "a\tb"},
      {"\u00A0World\u2003", "univ", "univ"},  // Unicode white space at the ends
      {"GLOBAL", "univ", "univ"},
  };
  for (const auto& [written, latest, earlier] : cases) {
    EXPECT_EQ(v16(written), latest) << written;
    EXPECT_EQ(v14(written), earlier) << written;
    // Generation 15 is checked against the generation 14 column, because both use the same table.
    EXPECT_EQ(za_anpr_ocr_v15_base::resolve_region(za_anpr_ocr_v15_base::normalize_region_token(written)), earlier);
  }
}

// Each key is normalised and resolved like a token, lists under one resolved key merge, and group
// keys are added afterwards from the country keys.
TEST(RegionTables, LatestNationalMappingsMergeAndGroup) {
  auto prepare = [](const char* text) { return dump(za_anpr_ocr_v16_base::normalize_national_mappings(parse_json(text))); };
  // Two spellings of one country merge (distinct, sorted); the group "eu" gathers its countries.
  EXPECT_EQ(prepare(R"({"DE": [5, 3], "germany": [3, 7], "fr": [9]})"), R"({"eude":[3,5,7],"eufr":[9],"eu":[3,5,7,9]})");
  // A first list keeps its order and repeats until another key merges into it.
  EXPECT_EQ(prepare(R"({"de": [5, 3, 5]})"), R"({"eude":[5,3,5],"eu":[3,5]})");
  // An existing "eu" stays untouched; "euplus" never joins the group.
  EXPECT_EQ(prepare(R"({"eu": [1], "de": [2], "EU+": [4]})"), R"({"eu":[1],"eude":[2],"euplus":[4]})");
  // "euplus" is present, yet "eu" is still built from "euat"; only an existing "eu" key blocks
  // that group.
  EXPECT_EQ(prepare(R"({"euplus": [4], "at": [2]})"), R"({"euplus":[4],"euat":[2],"eu":[2]})");
  // "uk" resolves to "ukuk", and the group "uk" is then added with the same list.
  EXPECT_EQ(prepare(R"({"uk": [1]})"), R"({"ukuk":[1],"uk":[1]})");
  // Groups in their order, later groups seeing earlier ones; North America and Hong Kong never group.
  EXPECT_EQ(prepare(R"({"ru": [1], "th": [2], "ma": [3], "au": [4], "br": [5], "us": [6], "hk": [7], "kr": [8]})"),
            R"({"exussrru":[1],"asiath":[2],"africama":[3],"oceaniaau":[4],"southamericabr":[5],)"
            R"("northamericaus":[6],"chinahk":[7],"korea":[8],"exussr":[1],"asia":[2],"africa":[3],)"
            R"("oceania":[4],"southamerica":[5]})");
  // In generation 16, a value that is not a list is refused at once with TypeError, and so is a
  // top level that is not an object.
  EXPECT_THROW(za_anpr_ocr_v16_base::normalize_national_mappings(parse_json(R"({"de": 5})")), TypeError);
  EXPECT_THROW(za_anpr_ocr_v16_base::normalize_national_mappings(parse_json("null")), TypeError);
}

// "korea" and "KR" both resolve to "kor", but only the first list [1, 2] stays: no merge and no
// duplicate removal ([4, 4] is kept), "de" stays unprefixed, and no group key is added.
TEST(RegionTables, EarlierNationalMappingsKeepTheFirstKey) {
  const auto m = za_anpr_ocr_v14_base::normalize_national_mappings(parse_json(R"({"korea": [1, 2], "KR": [3], "EU": [4, 4], "de": [5]})"));
  EXPECT_EQ(dump(m), R"({"kor":[1,2],"euplus":[4,4],"de":[5]})");
  // A value that is no list of indices is kept as "no list" and only fails when selected.
  const auto odd = za_anpr_ocr_v15_base::normalize_national_mappings(parse_json(R"({"na": "abc"})"));
  // The mapping is a sequence of (key, pointer) pairs, so a refused value appears as a null
  // pointer and is not dropped.
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].first, "na");
  EXPECT_EQ(odd[0].second, nullptr);
}
