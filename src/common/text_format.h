#pragma once
// Numbers as text, the way the rest of the system (and its stored files and
// answers) expects them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zantrel {

// Rounds half-to-even on the exact binary value of x (0.125 -> 0.12,
// 2.675 -> 2.67, 0.25 at 0 digits -> 0.0). Negative ndigits round to tens etc.
double round_half_even(double x, int ndigits);

// Shortest text that reads back as the same double, with ".0" for whole
// values; fixed notation for decimal exponents -4..15, otherwise exponent
// form with at least two exponent digits ("1e-05", "1e+16", "100.0").
// NaN and infinities as "nan", "inf", "-inf".
std::string format_float(double x);

// Fixed number of decimals, "%.*f" style (exact, round-half-even on the binary value).
std::string format_fixed(double x, int decimals);

// Integer and float parsing of settings and environment texts: surrounding
// white space, an optional sign, underscores between digits; floats also
// accept "inf", "infinity", "nan" in any case. "12abc", "0x10" and "" fail.
std::optional<int64_t> parse_int(std::string_view text);
std::optional<double> parse_float(std::string_view text);

}  // namespace zantrel
