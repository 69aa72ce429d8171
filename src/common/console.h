#pragma once
// Console output shared by every module: whole lines (never interleaved
// between threads) and the ZANTREL_VERBOSE switch.
#include <string>
#include <string_view>

namespace zantrel {

// True when ZANTREL_VERBOSE holds an integer of 1 or more (read per call).
bool verbose_enabled();

// Writes text plus "\n" to standard output in one piece, and flushes.
void print_line(std::string_view text);
// Writes text as is (no newline added), in one piece, and flushes.
void print_raw(std::string_view text);

// ANSI colours used by the coloured tagged lines.
namespace ansi {
inline constexpr const char* red = "\033[91m";
inline constexpr const char* green = "\033[92m";
inline constexpr const char* yellow = "\033[93m";
inline constexpr const char* blue = "\033[94m";
inline constexpr const char* magenta = "\033[95m";
inline constexpr const char* cyan = "\033[96m";
inline constexpr const char* reset = "\033[0m";
}  // namespace ansi

}  // namespace zantrel
