// The YAML reader (yaml_load, with its own scalar typing, merge keys, tags
// and alias limits) and the writer. Failures are ValueError (anything else
// thrown ends the run), and yaml_load(yaml_dump(v)) gives v back, as the
// writer promises (compared in the compact JSON form, so NaN equals NaN).
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/yaml.h"
#include "fuzz_support.h"

using namespace zantrel;
using zantrel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Json value;
  try {
    value = yaml_load(zantrel::fuzz::text_of(data, size));
  } catch (const ValueError&) {
    return 0;
  }
  const std::string written = yaml_dump(value);
  Json again;
  try {
    again = yaml_load(written);
  } catch (const ValueError& e) {
    zantrel::fuzz::finding(std::string("written YAML does not read back: ") + e.what() + "\n" + written);
  }
  check(dump_compact(again) == dump_compact(value), "written YAML reads back as another value:\n" + written);
  return 0;
}
