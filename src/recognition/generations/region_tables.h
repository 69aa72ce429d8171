/*
 * Holds the fixed token-to-key rows that the generation libraries read: kLatest for generation 16
 * and kEarlier for generations 14 and 15. Each is an inline constexpr array of RegionEntry pairs,
 * so every translation unit that includes it shares one definition that is built at compile time.
 * Each row pairs a normalised token with the key the recogniser is loaded for. Several tokens may
 * share one key: "de", "germany" and "deutschland" all give "eude". Row order is part of the data,
 * and the static_assert after each array pins its row count.
 */
#pragma once
// The REGION_MAPPING tables (normalised token -> recogniser region key), in
// their fixed order. Private to the generation libraries.
#include "recognition/generations/ocr_v1x_base.h"

namespace zantrel::ocr::tables {

// Generation 16: 215 entries over 95 region keys. "sa_group" cannot be
// reached by a normalised token (every "_" is removed) but is listed all
// the same, as the server's region catalogue shows it.
inline constexpr RegionEntry kLatest[] = {
    {"eup", "euplus"}, {"euplus", "euplus"}, {"europe", "euplus"}, {"european", "euplus"},
    {"europeplus", "euplus"}, {"eu", "eu"}, {"asia", "asia"}, {"africa", "africa"},
    {"oceania", "oceania"}, {"ussr", "exussr"}, {"exussr", "exussr"},
    {"southamerica", "southamerica"}, {"sa_group", "southamerica"},
    {"latinamerica", "southamerica"}, {"na", "na"}, {"northamerica", "na"}, {"northamerican", "na"},
    {"kr", "korea"}, {"korea", "korea"}, {"korean", "korea"}, {"southkorea", "korea"},
    {"korearepublic", "korea"}, {"kor", "korea"}, {"krkr", "korea"}, {"cn", "china"},
    {"china", "china"}, {"chinese", "china"}, {"chinacn", "china"}, {"chn", "china"},
    {"jp", "japan"}, {"japan", "japan"}, {"japanese", "japan"}, {"jpn", "japan"}, {"univ", "univ"},
    {"universal", "univ"}, {"all", "univ"}, {"global", "univ"}, {"world", "univ"}, {"ad", "euad"},
    {"al", "eual"}, {"at", "euat"}, {"ax", "euax"}, {"ba", "euba"}, {"be", "eube"}, {"bg", "eubg"},
    {"ch", "euch"}, {"cy", "eucy"}, {"cz", "eucz"}, {"de", "eude"}, {"dk", "eudk"}, {"es", "eues"},
    {"fi", "eufi"}, {"fr", "eufr"}, {"gr", "eugr"}, {"hr", "euhr"}, {"hu", "euhu"}, {"ie", "euie"},
    {"is", "euis"}, {"it", "euit"}, {"li", "euli"}, {"lu", "eulu"}, {"mc", "eumc"}, {"me", "eume"},
    {"mk", "eumk"}, {"mt", "eumt"}, {"nl", "eunl"}, {"no", "euno"}, {"pl", "eupl"}, {"pt", "eupt"},
    {"ro", "euro"}, {"rs", "eurs"}, {"se", "euse"}, {"si", "eusi"}, {"sk", "eusk"}, {"sm", "eusm"},
    {"andorra", "euad"}, {"albania", "eual"}, {"austria", "euat"}, {"aland", "euax"},
    {"bosnia", "euba"}, {"bosniaandherzegovina", "euba"}, {"belgium", "eube"}, {"bulgaria", "eubg"},
    {"switzerland", "euch"}, {"cyprus", "eucy"}, {"czechrepublic", "eucz"}, {"czechia", "eucz"},
    {"germany", "eude"}, {"deutschland", "eude"}, {"denmark", "eudk"}, {"spain", "eues"},
    {"finland", "eufi"}, {"france", "eufr"}, {"greece", "eugr"}, {"croatia", "euhr"},
    {"hungary", "euhu"}, {"ireland", "euie"}, {"iceland", "euis"}, {"italy", "euit"},
    {"liechtenstein", "euli"}, {"luxembourg", "eulu"}, {"monaco", "eumc"}, {"montenegro", "eume"},
    {"macedonia", "eumk"}, {"northmacedonia", "eumk"}, {"malta", "eumt"}, {"netherlands", "eunl"},
    {"norway", "euno"}, {"poland", "eupl"}, {"portugal", "eupt"}, {"romania", "euro"},
    {"serbia", "eurs"}, {"sweden", "euse"}, {"slovenia", "eusi"}, {"slovakia", "eusk"},
    {"sanmarino", "eusm"}, {"am", "exussram"}, {"az", "exussraz"}, {"by", "exussrby"},
    {"ee", "exussree"}, {"ge", "exussrge"}, {"kg", "exussrkg"}, {"kz", "exussrkz"},
    {"lt", "exussrlt"}, {"lv", "exussrlv"}, {"md", "exussrmd"}, {"ru", "exussrru"},
    {"su", "exussrsu"}, {"tj", "exussrtj"}, {"ua", "exussrua"}, {"uz", "exussruz"},
    {"armenia", "exussram"}, {"azerbaijan", "exussraz"}, {"belarus", "exussrby"},
    {"estonia", "exussree"}, {"georgia", "exussrge"}, {"kyrgyzstan", "exussrkg"},
    {"kazakhstan", "exussrkz"}, {"lithuania", "exussrlt"}, {"latvia", "exussrlv"},
    {"moldova", "exussrmd"}, {"russia", "exussrru"}, {"rus", "exussrru"},
    {"tajikistan", "exussrtj"}, {"ukraine", "exussrua"}, {"uzbekistan", "exussruz"},
    {"ae", "asiaae"}, {"bh", "asiabh"}, {"id", "asiaid"}, {"il", "asiail"}, {"iq", "asiaiq"},
    {"ir", "asiair"}, {"kh", "asiakh"}, {"la", "asiala"}, {"mn", "asiamn"}, {"my", "asiamy"},
    {"ps", "asiaps"}, {"qa", "asiaqa"}, {"sa", "asiasa"}, {"sg", "asiasg"}, {"th", "asiath"},
    {"tr", "asiatr"}, {"vn", "asiavn"}, {"uae", "asiaae"}, {"unitedarabemirates", "asiaae"},
    {"bahrain", "asiabh"}, {"indonesia", "asiaid"}, {"israel", "asiail"}, {"iraq", "asiaiq"},
    {"iran", "asiair"}, {"cambodia", "asiakh"}, {"laos", "asiala"}, {"mongolia", "asiamn"},
    {"malaysia", "asiamy"}, {"palestine", "asiaps"}, {"qatar", "asiaqa"}, {"saudiarabia", "asiasa"},
    {"singapore", "asiasg"}, {"thailand", "asiath"}, {"turkey", "asiatr"}, {"turkiye", "asiatr"},
    {"vietnam", "asiavn"}, {"eg", "africaeg"}, {"ma", "africama"}, {"egypt", "africaeg"},
    {"morocco", "africama"}, {"au", "oceaniaau"}, {"nz", "oceanianz"}, {"australia", "oceaniaau"},
    {"newzealand", "oceanianz"}, {"gb", "ukuk"}, {"uk", "ukuk"}, {"unitedkingdom", "ukuk"},
    {"britain", "ukuk"}, {"greatbritain", "ukuk"}, {"gg", "ukgg"}, {"gi", "ukgi"}, {"je", "ukje"},
    {"guernsey", "ukgg"}, {"gibraltar", "ukgi"}, {"jersey", "ukje"}, {"us", "northamericaus"},
    {"usa", "northamericaus"}, {"unitedstates", "northamericaus"}, {"america", "northamericaus"},
    {"ca", "northamericaca"}, {"canada", "northamericaca"}, {"mx", "northamericamx"},
    {"mexico", "northamericamx"}, {"ar", "southamericaar"}, {"br", "southamericabr"},
    {"argentina", "southamericaar"}, {"brazil", "southamericabr"}, {"hk", "chinahk"},
    {"hongkong", "chinahk"},
};
// A row added or dropped changes the count and fails the build. Country keys are a group prefix
// followed by the two-letter code: "de" gives "eude", "ru" gives "exussrru", "us" gives
// "northamericaus" and "gb" gives "ukuk". The short token "sa" belongs to Saudi Arabia ("asiasa"),
// so South America is reached only through "southamerica" or "latinamerica". The word "america"
// alone gives the United States key, and "eu" gives its own "eu" key while "europe" gives
// "euplus".
static_assert(std::size(kLatest) == 215);

// Generations 14 and 15: 22 entries over 5 region keys (Korea is "kor";
// there is no Japan row).
inline constexpr RegionEntry kEarlier[] = {
    {"kr", "kor"}, {"eup", "euplus"}, {"na", "na"}, {"cn", "china"}, {"univ", "univ"},
    {"kor", "kor"}, {"euplus", "euplus"}, {"china", "china"}, {"korea", "kor"}, {"korean", "kor"},
    {"korearepublic", "kor"}, {"eu", "euplus"}, {"europe", "euplus"}, {"european", "euplus"},
    {"europeplus", "euplus"}, {"northamerica", "na"}, {"northamerican", "na"}, {"chinese", "china"},
    {"universal", "univ"}, {"all", "univ"}, {"global", "univ"}, {"world", "univ"},
};
// Pins the earlier table at 22 rows. Compared with kLatest, "eu" falls under "euplus" instead of a
// key of its own, and Korean tokens give "kor" instead of "korea". No country code or country name
// is listed, so a token such as "de" or "germany" finds no row here. Tokens the two tables share,
// such as "na", "cn" and "univ", give the same keys in both. For example, "europe" gives "euplus"
// in every generation, while "eu" gives "eu" for 16 but "euplus" for 14 and 15.
static_assert(std::size(kEarlier) == 22);

}  // namespace zantrel::ocr::tables
