#pragma once
// How the server core reads loosely typed settings values (internal).
#include <string>

#include "common/json.h"

namespace zantrel::server::detail {

using zantrel::truthy;

// A value in its plain text form, as log lines show it: texts as they are,
// True/False, integers in decimal, floats in shortest round-trip form,
// None for null; lists and mappings in compact JSON.
std::string plain_text(const Json& value);

// The message of a caught failure, as the log shows it.
std::string error_message(const std::exception& error);

}  // namespace zantrel::server::detail
