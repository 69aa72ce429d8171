#include "server/core/settings_values.h"

#include "common/text_format.h"

namespace zantrel::server::detail {


std::string plain_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) return format_float(value.get<double>());
  if (value.is_null()) return "None";
  return dump_compact(value);
}

std::string error_message(const std::exception& error) { return error.what(); }

}  // namespace zantrel::server::detail
