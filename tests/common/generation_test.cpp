// The rules by which version texts name model generations.
#include "common/generation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/errors.h"

namespace zantrel {
namespace {

using enum Generation;
using enum VersionRule;

// Each row gives a text and what each of the three rules makes of it. Only selector_any_case
// accepts a capital V or a bare number, and it turns an empty or absent text into v16. The
// recogniser accepts only exact lowercase names and otherwise gives v14. The detector also maps
// "v15" to v14.
TEST(ChooseGeneration, EachRuleReadsTheSameTextsItsOwnWay) {
  const std::optional<std::string_view> none;
  const struct {
    std::optional<std::string_view> text;
    Generation selector, recogniser, detector;
  } rows[] = {
      {"v14", v14, v14, v14}, {"v15", v15, v15, v14}, {"v16", v16, v16, v16},
      {"14", v14, v14, v14},  {"15", v15, v14, v14},  {"16", v16, v14, v14},
      {"V16", v16, v14, v14}, {"V15", v15, v14, v14}, {"", v16, v14, v14},
      {none, v16, v14, v14},
  };
  for (const auto& row : rows) {
    // Quotes the text so that an empty string can be told apart from an absent one in failure
    // output.
    const std::string shown = row.text ? "\"" + std::string(*row.text) + "\"" : "none";
    EXPECT_EQ(choose_generation(row.text, selector_any_case), row.selector) << shown;
    EXPECT_EQ(choose_generation(row.text, recogniser_exact_else_v14), row.recogniser) << shown;
    EXPECT_EQ(choose_generation(row.text, detector_exact_else_v14), row.detector) << shown;
  }
}

TEST(ChooseGeneration, OnlyTheSelectorRefusesAnUnknownText) {
  // Near-misses include a space, a decimal, leading non-ASCII bytes and a trailing newline.
  for (const char* text : {"v17", "v 16", "16.0", "\xC4\xB0v16", "v16\n"}) {
    try {
      choose_generation(text, selector_any_case);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      // The message repeats the text unchanged and lists the accepted names.
      EXPECT_EQ(std::string(e.what()), "Invalid version: " + std::string(text) + ". Use 'v14', 'v15', or 'v16'");
    }
    EXPECT_EQ(choose_generation(text, recogniser_exact_else_v14), v14) << text;
    EXPECT_EQ(choose_generation(text, detector_exact_else_v14), v14) << text;
  }
}

TEST(ChooseGeneration, NamesRoundTrip) {
  // The exact rule reads back each name that generation_name writes.
  for (Generation g : {v14, v15, v16})
    EXPECT_EQ(choose_generation(generation_name(g), recogniser_exact_else_v14), g);
}

}  // namespace
}  // namespace zantrel
