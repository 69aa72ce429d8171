/*
 * Builds the markdown settings tables from kSettingRows. reference_tables() walks the rows three
 * times, once per table, and the helpers fill each cell: the allowed range, the default (taken as
 * written or looked up in the default tree) and the description with the Retry-After seconds
 * filled in.
 */
#include "settings/schema.h"

#include "common/json.h"
#include "common/retry_timing.h"
#include "common/text_format.h"
#include "settings/server_config.h"

namespace zantrel::settings {
namespace {

// Whole values print without a fraction: 65535.0 gives "65535", while 0.25 goes to format_float.
std::string bound(double value) {
  const auto whole = static_cast<int64_t>(value);
  return static_cast<double>(whole) == value ? std::to_string(whole) : format_float(value);
}

// What the value may be, as the documentation says it.
std::string allowed(const SettingRow& row) {
  if (row.ranged) return bound(row.low) + "–" + bound(row.high);
  if (row.zero_is_auto) return "0 or more";
  if (row.positive_limit) return "1 or more";
  return "";
}

std::string shown_default(const SettingRow& row, const Json& defaults) {
  // A written default is used as it stands. Otherwise the dotted section is walked down the
  // default tree, so "mmc.local" is looked up as "mmc" and then "local".
  if (row.documented_default) return row.documented_default;
  const Json* section = &defaults;
  std::string_view rest = row.section;
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    section = &section->at(std::string(rest.substr(0, dot)));
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  // A text as it reads (an empty one as ""), any other value as the
  // settings' messages quote it (common/json.h).
  const Json& value = section->at(std::string(row.key));
  const bool plain_text = value.is_string() && !value.get_ref<const std::string&>().empty();
  return "`" + (plain_text ? display(value) : dump_answer_compact(value)) + "`";
}

// A row's description as the documentation reads it: the Retry-After of
// busy refusals written in (ZANTREL_RETRY_AFTER).
std::string meaning(const SettingRow& row) {
  static constexpr std::string_view kRetryAfter = "{retry_after}";
  std::string text(row.description);
  const std::string seconds = std::to_string(retry_timing::kRetryAfter.count());
  // The search goes on from where the replacement starts, and the seconds are only digits, so the
  // same spot cannot match twice.
  for (std::size_t at = text.find(kRetryAfter); at != std::string::npos; at = text.find(kRetryAfter, at))
    text.replace(at, kRetryAfter.size(), seconds);
  return text;
}

const char* variable_note(SettingKind kind) {
  switch (kind) {
    case SettingKind::integer: return " (an integer)";
    case SettingKind::number: return " (a number)";
    case SettingKind::flag: return " (`1`, `true` or `yes`, any case, turn it on; anything else off)";
    default: return "";
  }
}

}  // namespace

std::string reference_tables() {
  // The default tree is built once per call and shared by every shown_default lookup below.
  const Json defaults = get_default_config().tree();
  std::string out = "### ANPR variables\n\n| variable | setting |\n|---|---|\n";
  // Only rows with an ANPR_ variable get a line, in row order.
  for (const SettingRow& row : kSettingRows)
    if (row.variable)
      out += "| `" + std::string(row.variable) + "` | `" + row.name() + "`" + variable_note(row.kind) + " |\n";

  out += "\n### The `server` section\n\n| key | meaning | allowed | default |\n|---|---|---|---|\n";
  for (const SettingRow& row : kSettingRows)
    if (row.section == "server")
      out += "| `" + std::string(row.key) + "` | " + meaning(row) + " | " + allowed(row) + " | " +
             shown_default(row, defaults) + " |\n";

  out += "\n### The other sections\n\n| key | meaning | allowed | default |\n|---|---|---|---|\n";
  for (const SettingRow& row : kSettingRows)
    if (row.section != "server")
      out += "| `" + row.name() + "` | " + meaning(row) + " | " + allowed(row) + " | " +
             shown_default(row, defaults) + " |\n";
  return out;
}

}  // namespace zantrel::settings
