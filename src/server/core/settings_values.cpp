#include "server/core/settings_values.h"

#include "common/text_format.h"

namespace zantrel::server::detail {


std::string plain_text(const Json& value) { return display(value); }

std::string error_message(const std::exception& error) { return error.what(); }

}  // namespace zantrel::server::detail
