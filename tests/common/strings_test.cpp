// Trimming the optional whitespace of header texts.
#include <gtest/gtest.h>

#include "common/strings.h"

using namespace zantrel;

TEST(TrimBlanks, RemovesOnlyOuterSpacesAndTabs) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t \t", ""},
      {"\t form-data ; name=x \t", "form-data ; name=x"},  // inner blanks kept
      {"\r\nvalue\r\n", "\r\nvalue\r\n"},                  // CR and LF are no blanks
      {"\v\fvalue\xc2\xa0", "\v\fvalue\xc2\xa0"},         // nor other white space
  };
  for (const Case& c : cases) EXPECT_EQ(trim_blanks(c.text), c.want) << '"' << c.text << '"';
  static_assert(trim_blanks("  a b ") == "a b");
}
