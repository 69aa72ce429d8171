// The JSON reader (parse_json) and the writers behind it. Failures are
// ValueError (anything else thrown ends the run). A value read back from
// each written form (compact with escapes, indented, compact answers,
// indented with escapes) is the same value: its compact form is unchanged.
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "fuzz_support.h"

using namespace zantrel;
using zantrel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Json value;
  try {
    value = parse_json(zantrel::fuzz::text_of(data, size));
  } catch (const ValueError&) {
    return 0;
  }
  const std::string compact = dump_compact(value);
  for (const std::string& written :
       {compact, dump_pretty(value), dump_answer_compact(value), dump_pretty_ascii(value)}) {
    Json again;
    try {
      again = parse_json(written);
    } catch (const ValueError& e) {
      zantrel::fuzz::finding(std::string("a written value does not read back: ") + e.what());
    }
    check(dump_compact(again) == compact, "a written value reads back as another value");
  }
  (void)display(value);
  (void)truthy(value);
  return 0;
}
