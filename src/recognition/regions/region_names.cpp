/*
 * Turns a free-form region name into one of six API codes, and that code into an internal region
 * name. The text is normalised into a key, and the key is looked up by exact match in kAliasToApi,
 * which throws ValueError when nothing matches. The resulting code is then mapped through
 * kApiToInternal. to_api_region stops after the first lookup, and an absent region reads as univ.
 */
#include "recognition/regions/region_names.h"

#include <string_view>
#include <utility>

#include "common/errors.h"
#include "common/unicode.h"

namespace zantrel::regions {
namespace {

struct Pair {
  std::string_view from;
  std::string_view to;
};

// API code -> internal region name.
constexpr Pair kApiToInternal[] = {
    {"kr", "korea"}, {"eup", "euplus"}, {"na", "na"}, {"cn", "china"}, {"jp", "japan"}, {"univ", "univ"},
};

// Normalised alias -> API code. Regions without a code of their own (Asia,
// Africa, Oceania, the former Soviet countries, ...) read as eup.
constexpr Pair kAliasToApi[] = {
    {"eu", "eup"}, {"eup", "eup"}, {"euplus", "eup"}, {"europe", "eup"}, {"european", "eup"},
    {"europeplus", "eup"}, {"ussr", "eup"}, {"exussr", "eup"}, {"asia", "eup"}, {"africa", "eup"},
    {"oceania", "eup"}, {"ad", "eup"}, {"al", "eup"}, {"at", "eup"}, {"ba", "eup"}, {"be", "eup"},
    {"bg", "eup"}, {"ch", "eup"}, {"cy", "eup"}, {"de", "eup"}, {"dk", "eup"}, {"es", "eup"},
    {"fi", "eup"}, {"fr", "eup"}, {"gr", "eup"}, {"hr", "eup"}, {"hu", "eup"}, {"ie", "eup"},
    {"it", "eup"}, {"li", "eup"}, {"lu", "eup"}, {"mc", "eup"}, {"me", "eup"}, {"mk", "eup"},
    {"mt", "eup"}, {"nl", "eup"}, {"no", "eup"}, {"pl", "eup"}, {"pt", "eup"}, {"rs", "eup"},
    {"se", "eup"}, {"si", "eup"}, {"sk", "eup"}, {"andorra", "eup"}, {"albania", "eup"},
    {"austria", "eup"}, {"bosnia", "eup"}, {"bosniaandherzegovina", "eup"}, {"belgium", "eup"},
    {"bulgaria", "eup"}, {"switzerland", "eup"}, {"cyprus", "eup"}, {"germany", "eup"},
    {"denmark", "eup"}, {"spain", "eup"}, {"finland", "eup"}, {"france", "eup"}, {"greece", "eup"},
    {"croatia", "eup"}, {"hungary", "eup"}, {"ireland", "eup"}, {"italy", "eup"},
    {"liechtenstein", "eup"}, {"luxembourg", "eup"}, {"monaco", "eup"}, {"montenegro", "eup"},
    {"macedonia", "eup"}, {"northmacedonia", "eup"}, {"malta", "eup"}, {"netherlands", "eup"},
    {"norway", "eup"}, {"poland", "eup"}, {"portugal", "eup"}, {"serbia", "eup"}, {"sweden", "eup"},
    {"slovenia", "eup"}, {"slovakia", "eup"}, {"am", "eup"}, {"by", "eup"}, {"ee", "eup"},
    {"ge", "eup"}, {"kg", "eup"}, {"kz", "eup"}, {"lt", "eup"}, {"lv", "eup"}, {"ru", "eup"},
    {"su", "eup"}, {"tj", "eup"}, {"uz", "eup"}, {"armenia", "eup"}, {"belarus", "eup"},
    {"estonia", "eup"}, {"georgia", "eup"}, {"kyrgyzstan", "eup"}, {"kazakhstan", "eup"},
    {"lithuania", "eup"}, {"latvia", "eup"}, {"russia", "eup"}, {"tajikistan", "eup"},
    {"uzbekistan", "eup"}, {"id", "eup"}, {"my", "eup"}, {"tr", "eup"}, {"indonesia", "eup"},
    {"malaysia", "eup"}, {"turkey", "eup"}, {"turkiye", "eup"}, {"ma", "eup"}, {"morocco", "eup"},
    {"au", "eup"}, {"australia", "eup"}, {"gb", "eup"}, {"uk", "eup"}, {"unitedkingdom", "eup"},
    {"britain", "eup"}, {"greatbritain", "eup"}, {"na", "na"}, {"northamerica", "na"},
    {"northamerican", "na"}, {"us", "na"}, {"ca", "na"}, {"mx", "na"}, {"usa", "na"},
    {"unitedstates", "na"}, {"america", "na"}, {"canada", "na"}, {"mexico", "na"}, {"kr", "kr"},
    {"korea", "kr"}, {"korean", "kr"}, {"southkorea", "kr"}, {"korearepublic", "kr"}, {"kor", "kr"},
    {"krkr", "kr"}, {"cn", "cn"}, {"china", "cn"}, {"chinese", "cn"}, {"chinacn", "cn"},
    {"jp", "jp"}, {"japan", "jp"}, {"japanese", "jp"}, {"univ", "univ"}, {"universal", "univ"},
    {"all", "univ"}, {"global", "univ"}, {"world", "univ"},
};

// The counts are pinned, so a row added or dropped fails the build. Every code on the right side
// of kAliasToApi also appears on the left side of kApiToInternal, and to_internal_region depends
// on that.
static_assert(std::size(kApiToInternal) == 6);
static_assert(std::size(kAliasToApi) == 146);

std::string remove_all(std::string text, char c) {
  // std::erase removes every occurrence of the character, not only the first.
  std::erase(text, c);
  return text;
}

std::string alias_key(const std::optional<std::string>& region) {
  // An absent region defaults to the universal code instead of failing.
  if (!region) return "univ";
  std::string key = unicode_lower(unicode_strip(*region));
  // Separators are dropped after unicode_strip and unicode_lower. As a result, 'north_america',
  // 'north-america' and 'north america' all become 'northamerica', which reads as na.
  key = remove_all(std::move(key), '_');
  key = remove_all(std::move(key), ' ');
  return remove_all(std::move(key), '-');
}

}  // namespace

std::string normalize_region_alias(const std::optional<std::string>& region) {
  const std::string key = alias_key(region);
  // The scan is linear over the 146 rows, and the first exact match is returned. For example, 'de'
  // and 'germany' both give eup, and 'usa' gives na.
  for (const auto& [alias, api] : kAliasToApi)
    if (alias == key) return std::string(api);
  // The message echoes the caller's text as given, before normalisation. An absent region never
  // reaches this point, because its key univ is listed.
  throw ValueError("Unsupported region '" + region.value_or("None") +
                   "'. Use a 2-letter country code (de, kr, us...), country name (germany, korea...), "
                   "or region (eu, na, kr, cn, jp, univ).");
}

std::string to_api_region(const std::optional<std::string>& region) { return normalize_region_alias(region); }

std::string to_internal_region(const std::optional<std::string>& region) {
  // Two table scans run in turn: alias to API code, then code to internal name. For example,
  // 'south korea' gives kr and then korea, and 'jp' gives jp and then japan.
  const std::string api = normalize_region_alias(region);
  for (const auto& [code, internal] : kApiToInternal)
    if (code == api) return std::string(internal);
  throw KeyError(api);  // unreachable: every alias maps to a listed code
}

}  // namespace zantrel::regions
