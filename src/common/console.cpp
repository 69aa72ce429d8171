#include "common/console.h"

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
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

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
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zantrel
