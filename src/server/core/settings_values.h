#pragma once
// How the server core reads loosely typed settings values (internal).
#include <string>

#include "common/json.h"

namespace zantrel::server::detail {

using zantrel::truthy;

// The message of a caught failure, as the log shows it.
std::string error_message(const std::exception& error);

}  // namespace zantrel::server::detail
