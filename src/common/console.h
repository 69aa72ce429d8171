#pragma once
// Console output shared by every module: whole lines (never interleaved
// between threads) and the ZANTREL_VERBOSE switch.
#include <cstdint>
#include <string>
#include <string_view>

namespace zantrel {

// An integer setting from the environment: unset, or text that is not an
// integer (see parse_int), gives 0; an integer outside the signed 32-bit
// range throws OverflowError (Fail) or is clamped to that range (Clamp).
enum class OutOfRange { Fail, Clamp };
int32_t env_int32(const char* name, OutOfRange out_of_range);

// The ZANTREL_VERBOSE level, clamped to 32 bits.
inline int32_t verbosity_level() { return env_int32("ZANTREL_VERBOSE", OutOfRange::Clamp); }

// True when ZANTREL_VERBOSE holds an integer of 1 or more (read per call).
inline bool verbose_enabled() { return verbosity_level() >= 1; }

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
