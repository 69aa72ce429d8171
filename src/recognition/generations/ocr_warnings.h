#pragma once
// Warnings of the recognisers (for example an unknown region that falls back
// to "univ"). By default a warning is written to standard error as
// "<category>: <text>"; a program (or a test) may install its own handler,
// which may also throw to turn the warning into an error.
#include <functional>
#include <string>

namespace zantrel::ocr {

using WarningHandler = std::function<void(const std::string& category, const std::string& text)>;

// Installs a handler (an empty one restores the default) and returns the previous one.
WarningHandler set_warning_handler(WarningHandler handler);

// Issues a warning through the current handler.
void warn(const std::string& category, const std::string& text);

}  // namespace zantrel::ocr
