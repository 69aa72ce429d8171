#pragma once
// Console output shared by every module: whole lines (never interleaved
// between threads), asides that keep an open line readable on a terminal,
// colours, the download progress line and the ZANTREL_VERBOSE switch.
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

// ---- Asides on a terminal -------------------------------------------------
// A command may leave a line open ("car.jpg: " before the plates are known).
// Lines that other code prints meanwhile (a tagged line, a line on standard
// error, a download progress line) are asides: on a terminal they would land
// on the open line or, with a carriage return, wipe it out. So, when
// standard output is a terminal, the first aside ends the open line, and
// the next ordinary write (print_raw, print_line) shows the open text again
// before it continues, so the finished line still begins with its name.
// When standard output is not a terminal, every byte is written exactly as
// the calls give it.

// Whether standard output / standard error is a terminal (asked once).
bool stdout_is_terminal();
bool stderr_is_terminal();

// Colours follow the NO_COLOR convention: none when NO_COLOR is set and not
// empty (read on every call).
bool colours_enabled();

// colour + text + reset as one line on standard output, or the text alone
// when colours are off; an aside.
void print_coloured_line(std::string_view colour, std::string_view text);

// text + "\n" on standard error in one piece, flushed; an aside.
void print_error_line(std::string_view text);

// One progress line redrawn in place on standard output: update() writes
// "\r<desc>: <current MB>/<total MB> MB (<percent>%)" (or "\r<desc>:
// <current MB> MB" when no total was announced; MB = 1048576 bytes, one
// decimal; the percentage is the integer part and may pass 100) whenever
// that text has changed, and close() ends the line with "\n". Writes
// nothing when created; flushes after every write; an aside. unit and
// unit_scale are accepted and ignored.
class ProgressBar {
 public:
  explicit ProgressBar(int64_t total = 0, std::string_view unit = "B", bool unit_scale = true,
                       std::string desc = "");
  void update(int64_t n);
  void close();

  int64_t total;      // announced length in bytes; 0 when none was announced
  int64_t current;    // bytes received so far
  std::string desc;   // label
  std::string drawn;  // the line last written ("" before the first)
};

// ANSI colours used by the coloured tagged lines (print_coloured_line).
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
