/*
 * Gives the text of a caught exception for log lines.
 */
#include "server/core/settings_values.h"

namespace zantrel::server::detail {

std::string error_message(const std::exception& error) { return error.what(); }

}  // namespace zantrel::server::detail
