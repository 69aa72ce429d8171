/*
 * Tests the three region lookups against one alias table. Each alias in kGroups, written bare and
 * in two decorated spellings, must give its group's API code, and the internal name that kInternal
 * pairs with that code. A second test pins single examples, among them an absent region giving
 * univ. A third checks that unknown text throws ValueError quoting the input exactly as passed.
 * The alias counts are asserted, so editing the table means editing those numbers too.
 */
#include "recognition/regions/region_names.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "common/errors.h"

using namespace zantrel;
using regions::normalize_region_alias;
using regions::to_api_region;
using regions::to_internal_region;

namespace {

// Every alias, grouped by the API code it gives, in table order.
const std::vector<std::pair<std::string, std::string>> kGroups = {
    {"eup",
     "eu eup euplus europe european europeplus ussr exussr asia africa oceania ad al at ba be bg ch cy de dk "
     "es fi fr gr hr hu ie it li lu mc me mk mt nl no pl pt rs se si sk andorra albania austria bosnia "
     "bosniaandherzegovina belgium bulgaria switzerland cyprus germany denmark spain finland france greece "
     "croatia hungary ireland italy liechtenstein luxembourg monaco montenegro macedonia northmacedonia malta "
     "netherlands norway poland portugal serbia sweden slovenia slovakia am by ee ge kg kz lt lv ru su tj uz "
     "armenia belarus estonia georgia kyrgyzstan kazakhstan lithuania latvia russia tajikistan uzbekistan id my "
     "tr indonesia malaysia turkey turkiye ma morocco au australia gb uk unitedkingdom britain greatbritain"},
    {"na", "na northamerica northamerican us ca mx usa unitedstates america canada mexico"},
    {"kr", "kr korea korean southkorea korearepublic kor krkr"},
    {"cn", "cn china chinese chinacn"},
    {"jp", "jp japan japanese"},
    {"univ", "univ universal all global world"},
};

// Internal name for each API code; the at() call in the alias test throws for any code missing
// here.
const std::map<std::string, std::string> kInternal = {{"kr", "korea"}, {"eup", "euplus"}, {"na", "na"},
                                                      {"cn", "china"}, {"jp", "japan"}, {"univ", "univ"}};

// Splits on any run of white space, so the line breaks and double blanks in kGroups give no empty
// aliases.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The alias spelled the way people write it: upper case with separators inside.
std::string decorate(const std::string& alias, int variant) {
  std::string out;
  const char* seps[] = {"_", " ", "-"};
  for (std::size_t i = 0; i < alias.size(); ++i) {
    // A separator goes before every even index after the first, chosen by (variant + i) % 3:
    // "korea" with variant 1 gets "_" before index 2 and "-" before index 4.
    if (i > 0 && i % 2 == 0) out += seps[(variant + i) % 3];
    // Odd variants upper-case by ASCII offset, giving "KO_RE-A" for variant 1; variant 2 stays
    // lower case as "ko re_a".
    out += variant % 2 ? static_cast<char>(alias[i] - 'a' + 'A') : alias[i];
  }
  // Blanks at both ends check that lookups trim before matching.
  return "  " + out + " ";
}

// The message quotes the input untrimmed, so "  Atlantis " appears with its blanks.
std::string expected_message(const std::string& shown) {
  return "Unsupported region '" + shown +
         "'. Use a 2-letter country code (de, kr, us...), country name (germany, korea...), or region (eu, na, "
         "kr, cn, jp, univ).";
}

}  // namespace

TEST(RegionNames, EveryAliasInAnySpellingGivesItsCode) {
  std::set<std::string> seen;
  std::map<std::string, int> per_code;
  for (const auto& [code, list] : kGroups) {
    for (const auto& alias : words(list)) {
      // Duplicates are caught across groups as well, since seen is shared by all of them.
      EXPECT_TRUE(seen.insert(alias).second) << alias << " listed twice";
      ++per_code[code];
      // Variant 0 is the bare alias; 1 and 2 are the upper-case and lower-case decorated forms.
      for (int variant = 0; variant < 3; ++variant) {
        const std::string written = variant == 0 ? alias : decorate(alias, variant);
        EXPECT_EQ(normalize_region_alias(written), code) << written;
        EXPECT_EQ(to_api_region(written), code) << written;
        EXPECT_EQ(to_internal_region(written), kInternal.at(code)) << written;
      }
    }
  }
  // 116 + 11 + 7 + 4 + 3 + 5 = 146, all distinct.
  EXPECT_EQ(seen.size(), 146u);
  EXPECT_EQ(per_code, (std::map<std::string, int>{{"eup", 116}, {"na", 11}, {"kr", 7}, {"cn", 4}, {"jp", 3}, {"univ", 5}}));
}

TEST(RegionNames, Examples) {
  EXPECT_EQ(normalize_region_alias(std::nullopt), "univ");
  EXPECT_EQ(to_api_region(std::nullopt), "univ");
  EXPECT_EQ(to_internal_region(std::nullopt), "univ");
  EXPECT_EQ(to_api_region(" South-Korea "), "kr");
  EXPECT_EQ(to_internal_region(" South-Korea "), "korea");
  EXPECT_EQ(to_internal_region("Great_Britain"), "euplus");
  EXPECT_EQ(to_internal_region("UK"), "euplus");
  EXPECT_EQ(to_api_region("USA"), "na");
  EXPECT_EQ(to_api_region("MA"), "eup");
  EXPECT_EQ(to_api_region("mx"), "na");
  EXPECT_EQ(to_api_region("TR"), "eup");
  EXPECT_EQ(to_api_region("eu"), "eup");
  EXPECT_EQ(to_internal_region("eu"), "euplus");
  EXPECT_EQ(to_internal_region("kor"), "korea");
  EXPECT_EQ(to_internal_region("all"), "univ");
  EXPECT_EQ(to_internal_region("\tJAPAN\n"), "japan");  // Unicode white space at both ends
}

TEST(RegionNames, UnknownRegionsAreRefusedNamingTheTextAsGiven) {
  // A space inside an alias is accepted (see decorate), but a tab inside "eu\tplus" is refused.
  for (const std::string region : {"", "U.S.A.", "EU+", "7", "eu\tplus", "  Atlantis "}) {
    for (auto* fn : {&normalize_region_alias, &to_api_region, &to_internal_region}) {
      try {
        fn(region);
        ADD_FAILURE() << "accepted " << region;
      } catch (const ValueError& e) {
        // Each of the three functions must refuse the text with the same message.
        EXPECT_EQ(e.what(), expected_message(region));
      }
    }
  }
}
