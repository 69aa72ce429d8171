// UTF-8 decoding, Unicode case mapping and white space, ASCII case; lenient
// base64.
#include <gtest/gtest.h>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/errors.h"
#include "common/unicode.h"

using namespace zantrel;

TEST(Unicode, FullCaseMappingAndWhiteSpace) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
  };
  const Case cases[] = {
      {"stra\xc3\x9f" "e", "STRASSE", "stra\xc3\x9f" "e"},              // ß -> SS
      {"\xe2\x84\xaa", "\xe2\x84\xaa", "k"},                            // Kelvin sign
      {"\xef\xac\x81", "FI", "\xef\xac\x81"},                           // ﬁ ligature
      {"\xc5\x89", "\xca\xbcN", "\xc5\x89"},                            // ŉ
      {"\xc7\x85", "\xc7\x84", "\xc7\x86"},                             // title-case Ǆ
      {"\xc4\xb0", "\xc4\xb0", "i\xcc\x87"},                            // İ, not Turkish rules
      {"\xce\xa3\xce\x91\xce\xa3 \xce\x9f\xce\x94\xce\x9f\xce\xa3.",    // final sigma
       "\xce\xa3\xce\x91\xce\xa3 \xce\x9f\xce\x94\xce\x9f\xce\xa3.",
       "\xcf\x83\xce\xb1\xcf\x82 \xce\xbf\xce\xb4\xce\xbf\xcf\x82."},
      {"EuPlus 12", "EUPLUS 12", "euplus 12"},
      {"\xec\x84\x9c\xec\x9a\xb8", "\xec\x84\x9c\xec\x9a\xb8", "\xec\x84\x9c\xec\x9a\xb8"},  // Hangul
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
    EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
  }

  EXPECT_EQ(unicode_strip(" \t\n\v\f\r\x1c\x1f kr \xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a"
                          "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"),
            "kr");
  EXPECT_EQ(unicode_strip("\xe2\x80\x8b" "a b\xef\xbb\xbf"), "\xe2\x80\x8b" "a b\xef\xbb\xbf");  // not white space
  EXPECT_EQ(unicode_strip("   "), "");
  EXPECT_EQ(unicode_strip("\xe3\x80\x80\xea\xb0\x80"), "\xea\xb0\x80");

  using Words = std::vector<std::string>;
  EXPECT_EQ(unicode_split("  --pre \t\n --index-url\xe3\x80\x80http://x  "), (Words{"--pre", "--index-url", "http://x"}));
  EXPECT_EQ(unicode_split("a\xe2\x80\x8b" "b \xff"), (Words{"a\xe2\x80\x8b" "b", "\xff"}));  // U+200B is no white space
  EXPECT_EQ(unicode_split(" \xc2\xa0 "), Words{});
}

TEST(Utf8, DecodesStrictly) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t length;  // of the character, or of the run that went wrong
    bool valid;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {std::string(1, '\0'), 0, 1, true},
      {"\x7f", 0x7F, 1, true},
      {"\xc2\x80", 0x80, 2, true},                // smallest two-byte form
      {"\xdf\xbf", 0x7FF, 2, true},
      {"\xe0\xa0\x80", 0x800, 3, true},          // smallest three-byte form
      {"\xed\x9f\xbf", 0xD7FF, 3, true},         // last before the surrogates
      {"\xee\x80\x80", 0xE000, 3, true},         // first after them
      {"\xef\xbf\xbf", 0xFFFF, 3, true},
      {"\xf0\x90\x80\x80", 0x10000, 4, true},     // smallest four-byte form
      {"\xf0\x9f\x98\x80rest", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},    // the last code point
      {"\x80", 0xFFFD, 1, false},                  // continuation byte first
      {"\xbf\x80", 0xFFFD, 1, false},
      {"\xc0\xaf", 0xFFFD, 1, false},              // overlong lead bytes
      {"\xc1\xbf", 0xFFFD, 1, false},
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},          // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},      // overlong four-byte form
      {"\xed\xa0\x80", 0xFFFD, 1, false},          // surrogate U+D800
      {"\xed\xbf\xbf", 0xFFFD, 1, false},          // surrogate U+DFFF
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},      // past U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xfe", 0xFFFD, 1, false},
      {"\xff", 0xFFFD, 1, false},
      {"\xc3", 0xFFFD, 1, false},                  // cut short at the end
      {"\xe2\x82", 0xFFFD, 2, false},
      {"\xf0\x9f\x98", 0xFFFD, 3, false},
      {"\xe2\x82" "A", 0xFFFD, 2, false},           // cut short by another character
      {"\xf0\x9f" "\xc3\xa9", 0xFFFD, 2, false},
      {"\xc3\xc3\xa9", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const Utf8Char got = utf8_decode(c.bytes, 0);
    EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.valid, c.valid);
    // As whole texts (what follows a valid first character is valid too).
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_invalid_at(c.bytes), c.valid ? std::string::npos : 0u);
  }
  // A decoding that starts inside the text, and the first bad byte's offset.
  const std::string text = "ok \xc3\xa9\xe2\x82\xac \xed\xa0\x80!";
  EXPECT_EQ(utf8_decode(text, 3).code_point, 0xE9u);
  EXPECT_EQ(utf8_decode(text, 5).code_point, 0x20ACu);
  EXPECT_EQ(utf8_invalid_at(text), 9u);
  EXPECT_EQ(utf8_invalid_at(""), std::string::npos);
  static_assert(utf8_decode("\xe2\x82\xac", 0).code_point == 0x20AC);
}

TEST(Unicode, StripStopsAtBytesThatAreNotUtf8) {
  // An overlong form of a blank is not a blank.
  EXPECT_EQ(unicode_strip("\xe0\x80\xa0x\xe0\x80\xa0"), "\xe0\x80\xa0x\xe0\x80\xa0");
  EXPECT_EQ(unicode_strip(" \xff \xc2\xa0"), "\xff");
}

TEST(Ascii, ChangesTheCaseOfAsciiLettersOnly) {
  EXPECT_EQ(ascii_upper("cpu-fp16 \xc3\xa9z"), "CPU-FP16 \xc3\xa9Z");
  EXPECT_EQ(ascii_lower("Content-Type \xc3\x89Z@[`{"), "content-type \xc3\x89z@[`{");
  EXPECT_TRUE(ascii_iequals("Content-TYPE", "content-type"));
  EXPECT_FALSE(ascii_iequals("content-type", "content-typ"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // next to the letters, not letters
  EXPECT_FALSE(ascii_iequals("\xc3\xa9", "\xc3\x89"));  // é and É: not ASCII
}

TEST(Base64, EncodesAndDecodesLeniently) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode(std::string("\x00\xff\xfe", 3)), "AP/+");
  EXPECT_EQ(base64_encode("ABCD"), "QUJDRA==");

  struct Case {
    const char* text;
    const char* bytes;
  };
  const Case ok[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUJD", "ABC"},
      {"QUJ\nDRA==", "ABCD"},       // line breaks skipped
      {"QU JD RA = =", "ABCD"},     // blanks too, pads may be apart
      {"QU=JD", "ABC"},             // a pad that completes no quad is skipped
      {"=QUJD", "ABC"},
      {"QUJD===", "ABC"},
      {"QUJDRA==x", "ABCD"},        // nothing is read after the padding
      {"QQ==QUJD", "A"},
      {"QQ=x=", "A\x0c"},
      {"QUJDRA=\x7f=", "ABCD"},
  };
  // Written over the text itself, the same bytes.
  const auto in_place = [](std::string text) {
    base64_decode_in_place(text);
    return text;
  };
  for (const auto& c : ok) {
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
    EXPECT_EQ(in_place(c.text), c.bytes) << c.text;
  }
  // A data-URL prefix is not special: it decodes with the rest.
  EXPECT_EQ(base64_decode("data:image/jpeg;base64,QUJD").size(), 18u);

  const Case bad[] = {
      {"QQ", "Incorrect padding"},
      {"QQ=", "Incorrect padding"},
      {"QUJDRA=", "Incorrect padding"},
      {"QQ=QQQQ=", "Incorrect padding"},
      {"Q", "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"},
      {"QUJDR", "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
      {"QUJD\xc3\xa9", "string argument should contain only ASCII characters"},
  };
  for (const auto& c : bad) {
    for (const bool over_itself : {false, true}) {
      try {
        if (over_itself) in_place(c.text);
        else base64_decode(c.text);
        ADD_FAILURE() << "accepted: " << c.text;
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.bytes);
      }
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(in_place(base64_encode(all + all)), all + all);
}
