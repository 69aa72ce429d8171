// The multipart/form-data reader of the web layer. The input's first line
// is the request's Content-Type value, the rest its body. The body is read
// whole and again in pieces of 1 to 64 bytes (the sizes drawn from the
// input), as a connection hands it over: both reads must agree on the
// outcome and on every part. Parts stay within the cap, and their contents
// within the body.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "server/http/multipart.h"

using namespace zantrel::web;
using zantrel::fuzz::check;

namespace {

constexpr std::size_t kMaxParts = 8;

struct Outcome {
  bool ok = true;
  bool done = false;
  std::vector<FormPart> parts;
};

Outcome read_body(const std::string& boundary, std::string_view body, uint64_t seed) {
  Outcome out;
  MultipartReader reader(boundary, out.parts, kMaxParts);
  if (seed == 0) {
    out.ok = reader.feed(body);
  } else {
    while (!body.empty()) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      const std::size_t n = std::min<std::size_t>(body.size(), 1 + seed % 64);
      const bool ok = reader.feed(body.substr(0, n));
      if (!ok) {
        out.ok = false;
        break;
      }
      body.remove_prefix(n);
    }
  }
  out.done = reader.finish();
  return out;
}

bool same_part(const FormPart& a, const FormPart& b) {
  return a.name == b.name && a.filename == b.filename && a.content_type == b.content_type && a.content == b.content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input = zantrel::fuzz::text_of(data, size);
  const std::size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return -1;
  const auto boundary = multipart_boundary(input.substr(0, eol));
  if (!boundary) return 0;
  check(!boundary->empty() && boundary->size() <= 200, "a boundary of a length the reader does not take");
  const std::string_view body = input.substr(eol + 1);

  const Outcome whole = read_body(*boundary, body, 0);
  const Outcome pieces = read_body(*boundary, body, 0x9E3779B97F4A7C15ull ^ size);
  check(whole.ok == pieces.ok, "the body is malformed read whole but not in pieces, or the other way round");
  check(whole.done == pieces.done, "the closing boundary is seen read whole but not in pieces, or the other way");
  check(whole.parts.size() <= kMaxParts, "more parts than the cap");
  if (whole.ok) {
    check(whole.parts.size() == pieces.parts.size(), "another number of parts when read in pieces");
    std::size_t content = 0;
    for (std::size_t i = 0; i < whole.parts.size(); ++i) {
      check(same_part(whole.parts[i], pieces.parts[i]), "a part differs when the body is read in pieces");
      content += whole.parts[i].content.size();
    }
    check(content <= body.size(), "more content than body");
  }
  return 0;
}
