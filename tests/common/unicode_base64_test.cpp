// Unicode case mapping and white space; lenient base64.
#include <gtest/gtest.h>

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
  for (const auto& c : ok) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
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
    try {
      base64_decode(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.bytes);
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}
