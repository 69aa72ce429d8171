#pragma once
// Which model generation a version text names. Each caller reads the text
// by a rule of its own; the rules sit here side by side, named, so a caller
// shows by its choice which one it follows.
#include <optional>
#include <string_view>

namespace zantrel {

enum class Generation { v14, v15, v16 };

enum class VersionRule {
  // The library's recogniser selector: "v14"/"14", "v15"/"15", "v16"/"16"
  // in any letter case; none or "" is v16; any other text: ValueError
  // "Invalid version: <text>. Use 'v14', 'v15', or 'v16'".
  selector_any_case,
  // A recogniser named by a setting (the console's `read`, the server's
  // models section): exactly "v16" or "v15" names that generation; any other
  // text, or none (a value that is not text), is v14.
  recogniser_exact_else_v14,
  // A detector named by a setting (detectors come in v14 and v16 only):
  // exactly "v16" is v16; anything else, or none, is v14.
  detector_exact_else_v14,
};

Generation choose_generation(std::optional<std::string_view> version, VersionRule rule);

// "v14", "v15" or "v16".
std::string_view generation_name(Generation generation);

}  // namespace zantrel
