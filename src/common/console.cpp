#include "common/console.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/text_format.h"

namespace zantrel {
namespace {
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

bool verbose_enabled() {
  const char* v = std::getenv("ZANTREL_VERBOSE");
  if (v == nullptr) return false;
  auto level = parse_int(v);
  return level.has_value() && *level >= 1;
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
