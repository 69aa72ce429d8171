#include "common/console.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/text_format.h"

namespace zantrel {
namespace {

constexpr double kMiB = 1048576.0;

// Every console write holds this lock, so lines never interleave and the
// open-line state below stays whole.
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

// On a terminal: the text written since the last line end (the open line),
// and whether an aside has ended it on screen.
struct OpenLine {
  std::string text;
  bool suspended = false;
};
OpenLine& open_line() {
  static OpenLine line;
  return line;
}

void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Called with the lock held, before an aside: ends a shown open line.
void begin_aside() {
  OpenLine& line = open_line();
  if (line.text.empty() || line.suspended) return;
  write_out("\n");
  std::fflush(stdout);
  line.suspended = true;
}

}  // namespace

bool stdout_is_terminal() {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

bool stderr_is_terminal() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

bool colours_enabled() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

int32_t env_int32(const char* name, OutOfRange out_of_range) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return 0;
  std::optional<int64_t> value = parse_int(raw);
  if (!value) {
    // An integer too long even for 64 bits is still an integer (out of
    // range); only text that is no integer at all reads as 0.
    const std::string_view text(raw);
    const std::optional<double> number = parse_float(text);
    const bool integer_form = number && std::isfinite(*number) && text.find_first_of(".eE") == std::string_view::npos;
    if (!integer_form) return 0;
    value = *number < 0 ? INT64_MIN : INT64_MAX;
  }
  if (*value < INT32_MIN || *value > INT32_MAX) {
    if (out_of_range == OutOfRange::Fail)
      throw OverflowError(std::string(name) + " is outside the 32-bit integer range: " + raw);
    return *value < 0 ? INT32_MIN : INT32_MAX;
  }
  return static_cast<int32_t>(*value);
}

void print_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  print_raw(line);
}

void print_raw(std::string_view text) {
  std::lock_guard<std::mutex> lock(out_mutex());
  if (stdout_is_terminal()) {
    OpenLine& line = open_line();
    if (line.suspended) {
      write_out(line.text);  // the open line again, where it was cut off
      line.suspended = false;
    }
    const std::size_t end = text.rfind('\n');
    if (end == std::string_view::npos)
      line.text.append(text);
    else
      line.text.assign(text.substr(end + 1));
  }
  write_out(text);
  std::fflush(stdout);
}

void print_coloured_line(std::string_view colour, std::string_view text) {
  std::string line;
  const bool colours = colours_enabled();
  line.reserve(text.size() + 16);
  if (colours) line.append(colour);
  line.append(text);
  if (colours) line.append(ansi::reset);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(out_mutex());
  if (stdout_is_terminal()) begin_aside();
  write_out(line);
  std::fflush(stdout);
}

void print_error_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(out_mutex());
  // Only where both streams share the screen can one disturb the other.
  if (stdout_is_terminal() && stderr_is_terminal()) begin_aside();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

ProgressBar::ProgressBar(int64_t total_bytes, std::string_view, bool, std::string label)
    : total(total_bytes), current(0), desc(std::move(label)) {}

void ProgressBar::update(int64_t n) {
  current += n;
  std::string line = "\r" + desc + ": " + format_fixed(static_cast<double>(current) / kMiB, 1);
  if (total > 0) {
    const int64_t percent = current * 100 / total;
    line += "/" + format_fixed(static_cast<double>(total) / kMiB, 1) + " MB (" + std::to_string(percent) + "%)";
  } else {
    line += " MB";
  }
  // Chunks are far smaller than the 0.1 MB the line shows: most would
  // redraw the same text.
  if (line == drawn) return;
  {
    std::lock_guard<std::mutex> lock(out_mutex());
    if (stdout_is_terminal()) begin_aside();
    write_out(line);
    std::fflush(stdout);
  }
  drawn = std::move(line);
}

void ProgressBar::close() {
  std::lock_guard<std::mutex> lock(out_mutex());
  write_out("\n");
  std::fflush(stdout);
}

}  // namespace zantrel
