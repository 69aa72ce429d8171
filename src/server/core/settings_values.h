#pragma once
// Two small helpers the server core shares (internal): the truthiness of a
// JSON value and the message of a caught failure.
#include <string>

#include "common/json.h"

namespace zantrel::server::detail {

using zantrel::truthy;

// The message of a caught failure, as the log shows it.
std::string error_message(const std::exception& error);

}  // namespace zantrel::server::detail
