#pragma once
// Numbers as text, the way the rest of the system (and its stored files and
// answers) expects them; and outside text made safe to print on one line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zantrel {

// Rounds half-to-even on the exact binary value of x (0.125 -> 0.12,
// 2.675 -> 2.67, 0.25 at 0 digits -> 0.0). Negative ndigits round to tens etc.
double round_half_even(double x, int ndigits);
// Integers stay integers: unchanged for ndigits >= 0, otherwise rounded to
// tens, hundreds, ... half-to-even (1250 at -2 -> 1200).
int64_t round_half_even(int64_t x, int ndigits);
inline int64_t round_half_even(int x, int ndigits) { return round_half_even(int64_t{x}, ndigits); }

// Shortest text that reads back as the same double, with ".0" for whole
// values; fixed notation for decimal exponents -4..15, otherwise exponent
// form with at least two exponent digits ("1e-05", "1e+16", "100.0").
// NaN and infinities as "nan", "inf", "-inf".
std::string format_float(double x);

// Fixed number of decimals, "%.*f" style (exact, round-half-even on the binary value).
// NaN and infinities as "nan", "inf", "-inf"; negative decimals count as 0.
std::string format_fixed(double x, int decimals);

// Integer and float parsing of settings and environment texts: surrounding
// white space, an optional sign, underscores between digits; floats also
// accept "inf", "infinity", "nan" in any case. "12abc", "0x10" and "" fail.
// White space is the Unicode set unicode_strip removes. Integers outside the
// 64-bit range fail; floats beyond the double range read as +-inf or 0.
std::optional<int64_t> parse_int(std::string_view text);
std::optional<double> parse_float(std::string_view text);

// Text from outside (a file or archive member name, a client's field) as it
// may be shown on a console, in a log line or in an event: every control
// character (U+0000-U+001F, U+007F, U+0080-U+009F) and line separator
// (U+2028, U+2029) is written as a backslash escape -- "\n", "\r", "\t",
// else "\xHH" (ESC as "\x1b") or "\uHHHH" -- and so is each byte that is not
// UTF-8 ("\xHH"); everything else, backslashes included, stays as it is.
// With `max_chars`, at most that many characters (code points) of the
// escaped text are kept -- an escape counts as its length and is never
// split -- followed by "…" (U+2026) when anything was cut. Only as much of
// `text` is read as the cut needs, so a huge text costs no more than a short
// one. Safe to call from any thread.
//   escape_controls("a\nb")                   -> a\nb  (4 characters: a, \, n, b)
//   escape_controls("\x1b[31mred")            -> \x1b[31mred
//   escape_controls(std::string(300, 'x'), 200) -> 200 x's and the ellipsis
std::string escape_controls(std::string_view text, std::size_t max_chars = std::string_view::npos);

namespace detail {
// format_float into a caller's buffer of at least 32 bytes, finite x only;
// returns the length. For writers that build large texts.
size_t format_float_to(double x, char* out);
}  // namespace detail

}  // namespace zantrel
