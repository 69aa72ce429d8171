#pragma once
// The standard reason phrase of an HTTP status ("Not Found" for 404), or ""
// for a status without one here.
#include <string_view>

namespace zantrel {

std::string_view http_reason_phrase(int status);

}  // namespace zantrel
