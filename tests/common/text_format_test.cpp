// Numbers as text: rounding, shortest float form, fixed decimals, parsing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/text_format.h"

using namespace zantrel;

TEST(RoundHalfEven, MatchesReferenceRounding) {
  struct Case {
    double x;
    int nd;
    const char* want;  // as format_float prints the result
  };
  // With nd of -1, 25.0 is a tie between 20 and 30 and goes to the even 20, while 35.0 goes to 40.
  // At -300 the largest double keeps nine significant digits, and 123.456 at -5 becomes 0. The
  // sign of a zero result is kept, as in -0.5 giving -0.0.
  const Case cases[] = {
      {0.125, 2, "0.12"},      {2.675, 2, "2.67"},        {0.25, 0, "0.0"},
      {0.5, 0, "0.0"},         {1.5, 0, "2.0"},           {2.5, 0, "2.0"},
      {-2.5, 0, "-2.0"},       {-0.5, 0, "-0.0"},         {-0.001, 2, "-0.0"},
      {0.285, 2, "0.28"},      {1.005, 2, "1.0"},         {87.6, 1, "87.6"},
      {1.0 / 3, 4, "0.3333"},  {12.345, 5, "12.345"},     {1234.5678, -2, "1200.0"},
      {15.5, -1, "20.0"},      {25.0, -1, "20.0"},        {25.3, -1, "30.0"},
      {35.0, -1, "40.0"},      {-45.0, -1, "-40.0"},      {123.456, -5, "0.0"},
      {1e300, -299, "1e+300"}, {5e-324, 400, "5e-324"},
      {1.7976931348623157e308, -300, "1.79769313e+308"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_float(round_half_even(c.x, c.nd)), c.want) << c.x << " at " << c.nd;

  // NaN and infinity come back unchanged.
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  EXPECT_EQ(round_half_even(std::numeric_limits<double>::infinity(), 2),
            std::numeric_limits<double>::infinity());
}

// The integer overload rounds to multiples of 10 to the power -nd. 1250 at -2 lies between 1200
// and 1300 and goes to the even 1200, and -50 goes to 0. INT64_MAX at nd 0 comes back exact, with
// no loss of digits.
TEST(RoundHalfEven, IntegersStayIntegers) {
  EXPECT_EQ(round_half_even(7, 2), 7);
  EXPECT_EQ(round_half_even(1250, -2), 1200);
  EXPECT_EQ(round_half_even(1350, -2), 1400);
  EXPECT_EQ(round_half_even(-1250, -2), -1200);
  EXPECT_EQ(round_half_even(1251, -2), 1300);
  EXPECT_EQ(round_half_even(-50, -2), 0);
  EXPECT_EQ(round_half_even(150, -2), 200);
  EXPECT_EQ(round_half_even(int64_t{9223372036854775807}, 0), int64_t{9223372036854775807});
}

// Prints the fewest digits that read back as the same double, and adds ".0" to integral values in
// fixed form. Exponent form starts at 1e16 and below 1e-4, with at least two exponent digits, as
// in 1e-05.
TEST(FormatFloat, ShortestRoundTripForm) {
  struct Case {
    double x;
    const char* want;
  };
  const Case cases[] = {
      {100.0, "100.0"},
      {12.0, "12.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1.5e-7, "1.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5e20, "2.5e+20"},
      {1e100, "1e+100"},
      {-1e-100, "-1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.x), c.want);
}

// Works like printf's fixed form on the exact stored value, so 2.675 gives 2.67, and the exact
// ties 0.5, 1.5 and 2.5 go to 0, 2 and 2. NaN prints without a sign, but negative infinity keeps
// its minus.
TEST(FormatFixed, PrintfStyleOnTheExactValue) {
  EXPECT_EQ(format_fixed(2.675, 2), "2.67");
  EXPECT_EQ(format_fixed(0.125, 2), "0.12");
  EXPECT_EQ(format_fixed(1e20, 2), "100000000000000000000.00");
  EXPECT_EQ(format_fixed(-0.001, 2), "-0.00");
  EXPECT_EQ(format_fixed(0.5, 0), "0");
  EXPECT_EQ(format_fixed(1.5, 0), "2");
  EXPECT_EQ(format_fixed(2.5, 0), "2");
  EXPECT_EQ(format_fixed(3.14159, 3), "3.142");
  EXPECT_EQ(format_fixed(std::nan(""), 2), "nan");
  EXPECT_EQ(format_fixed(-std::nan(""), 1), "nan");
  EXPECT_EQ(format_fixed(-std::numeric_limits<double>::infinity(), 3), "-inf");
}

// Decimal only. Unicode white space around the number is trimmed, and one sign is allowed, but no
// blank after it. Underscores are allowed only singly between digits. The range is exactly int64,
// so 9223372036854775808 fails while its negative is INT64_MIN.
TEST(ParseNumbers, IntegersAsSettingsTextsAreRead) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"42", 42},
      {"  -7\n", -7},
      {"+15", 15},
      {"1_000", 1000},
      {"007", 7},
      {"\xc2\xa0" "12\xe3\x80\x80", 12},  // no-break space, ideographic space
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"- 5", std::nullopt},
      {"+", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.want) << "'" << c.text << "'";
}

// One side of the point may lack digits, but not both sides, and an exponent needs digits.
// Underscores may not touch the point. Overflow gives infinity and underflow gives a signed zero,
// not nullopt. "inf" and "Infinity" are read in any case, but a partial word is not, and a comma
// is no decimal mark.
TEST(ParseNumbers, FloatsAsSettingsTextsAreRead) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"0.5", 0.5},
      {" -2.25 ", -2.25},
      {"+3", 3.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"1_0.2_5", 10.25},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e-400", -0.0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"", std::nullopt},
      {".", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"1._5", std::nullopt},
      {"1_.5", std::nullopt},
      {"infinit", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float(c.text), c.want) << "'" << c.text << "'";
  // NaN never equals itself, so isnan checks it.
  auto nan = parse_float(" NaN ");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(EscapeControls, ControlCharactersAndBadBytesBecomeEscapes) {
  struct Case {
    std::string text;
    std::size_t max_chars;
    std::string want;
  };
  const std::size_t all = std::string_view::npos;
  const Case cases[] = {
      {"plain name.jpg", all, "plain name.jpg"},
      {"x\nTotal: 999 plates", all, "x\\nTotal: 999 plates"},
      {"\r\t", all, "\\r\\t"},
      {"\x1b[2J\x07", all, "\\x1b[2J\\x07"},
      {std::string("a\0b", 3), all, "a\\x00b"},
      {"\x7f", all, "\\x7f"},
      {"\xc2\x9b" "31m", all, "\\x9b31m"},          // C1 control (CSI), as UTF-8
      {"\xe2\x80\xa8|\xe2\x80\xa9", all, "\\u2028|\\u2029"},
      {"caf\xe9 \xff", all, "caf\\xe9 \\xff"},      // not UTF-8: byte by byte
      {"\xe2\x82", all, "\\xe2\\x82"},              // cut-off sequence
      {"Öß 가 \\n", all, "Öß 가 \\n"},               // letters and backslashes stay
      // Cutting: characters of the escaped text, escapes never split.
      {"abcdef", 6, "abcdef"},
      {"abcdef", 3, "abc…"},
      {"가나다라", 2, "가나…"},
      {"ab\x1b", 4, "ab…"},
      {"ab\x1b", 6, "ab\\x1b"},
      {"ab\ncd", 3, "ab…"},
      {"x", 0, "…"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text, c.max_chars), c.want) << c.text;

  // A forged log line with a long tail becomes one short line.
  const std::string huge = "'\n[22:27:04] [+] 10.0.0.66 - Detected: FORGED1\n" + std::string(1u << 20, 'A');
  // The newline becomes an escape, so the result is one line. This text is all ASCII, so 200
  // characters are 200 bytes, plus the ellipsis's UTF-8 bytes.
  const std::string shown = escape_controls(huge, 200);
  EXPECT_EQ(shown.find('\n'), std::string::npos);
  EXPECT_EQ(shown.substr(0, 9), "'\\n[22:27");
  EXPECT_EQ(shown.size(), 200 + std::string("…").size());
}
