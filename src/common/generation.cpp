/*
 * Turns an optional version text into a Generation under one of three named rules, and a
 * Generation back into its name. Only the selector rule folds letter case or throws; the other two
 * compare the text exactly and fall back to v14.
 */
#include "common/generation.h"

#include <string>

#include "common/ascii.h"
#include "common/errors.h"

namespace zantrel {

namespace {

Generation by_selector(std::optional<std::string_view> version) {
  if (!version || version->empty()) return Generation::v16;
  // Only ASCII letters can make a valid key, so ASCII lower-casing decides alike.
  const std::string key = ascii_lower(*version);
  if (key == "v14" || key == "14") return Generation::v14;
  if (key == "v15" || key == "15") return Generation::v15;
  if (key == "v16" || key == "16") return Generation::v16;
  // For example, "V15" lowers to "v15" and gives v15, while "v17" reaches this throw.
  throw ValueError("Invalid version: " + std::string(*version) + ". Use 'v14', 'v15', or 'v16'");
}

}  // namespace

Generation choose_generation(std::optional<std::string_view> version, VersionRule rule) {
  switch (rule) {
    case VersionRule::selector_any_case:
      return by_selector(version);
    case VersionRule::recogniser_exact_else_v14:
      // An empty optional compares unequal here, so none gives v14, and so does "V16".
      if (version == "v16") return Generation::v16;
      if (version == "v15") return Generation::v15;
      return Generation::v14;
    case VersionRule::detector_exact_else_v14:
      return version == "v16" ? Generation::v16 : Generation::v14;
  }
  // Reached only for a rule value outside the three named ones.
  return Generation::v14;
}

std::string_view generation_name(Generation generation) {
  switch (generation) {
    case Generation::v14: return "v14";
    case Generation::v15: return "v15";
    case Generation::v16: return "v16";
  }
  return "v14";
}

}  // namespace zantrel
