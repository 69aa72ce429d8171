// The request-head reader of the web layer (parse_request_head, the parser
// the engine's connections use underneath), with the server's limits and
// with tight ones, and the URL-text decoders on the target it reads.
// Checks: a refusal is 400 or 431 with a reason; a complete head lies within
// the bytes, reads the same from its own bytes, and none of its prefixes is
// complete (a head split by the network reads as one not yet whole); a
// decoded text is never longer than the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "server/http/request_head.h"

using namespace zantrel::web;
using zantrel::fuzz::check;

namespace {

bool same_head(const RequestHead& a, const RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.version == b.version && a.headers == b.headers &&
         a.keep_alive == b.keep_alive && a.content_length == b.content_length && a.chunked == b.chunked;
}

void read_head(std::string_view bytes, const HeadLimits& limits) {
  const HeadResult r = parse_request_head(bytes, limits);
  if (r.outcome == HeadResult::refused) {
    check(r.status == 400 || r.status == 431, "a refusal that is neither 400 nor 431");
    check(!r.reason.empty(), "a refusal without a reason");
    return;
  }
  if (r.outcome != HeadResult::complete) return;
  check(r.head_size > 0 && r.head_size <= bytes.size(), "a head size outside the bytes");
  check(r.head_size <= limits.max_bytes + 4, "a complete head over the byte limit");  // + the blank line
  check(r.head.headers.size() <= limits.max_fields, "a complete head over the line limit");
  check(r.head.version == 10 || r.head.version == 11, "an HTTP version other than 1.0 and 1.1");
  check(!r.head.method.empty() && !r.head.target.empty(), "a head without method or target");
  check(!(r.head.chunked && r.head.content_length), "a head with a length and chunked transfer");

  const HeadResult again = parse_request_head(bytes.substr(0, r.head_size), limits);
  check(again.outcome == HeadResult::complete && again.head_size == r.head_size && same_head(again.head, r.head),
        "the head reads otherwise from its own bytes");
  for (const std::size_t cut : {r.head_size - 1, r.head_size / 2}) {
    check(parse_request_head(bytes.substr(0, cut), limits).outcome == HeadResult::incomplete,
          "a prefix of a complete head is not read as incomplete");
  }

  const std::string_view target = r.head.target;
  const std::size_t q = target.find('?');
  check(decode_url_text(target.substr(0, q), false).size() <= q, "a decoded path longer than the path");
  if (q != std::string_view::npos) {
    const std::string_view query = target.substr(q + 1);
    for (const auto& [name, value] : parse_query_text(query)) {
      check(!name.empty(), "a query item without a name");
      check(name.size() + value.size() <= query.size(), "a query item longer than the query");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes = zantrel::fuzz::text_of(data, size);
  read_head(bytes, HeadLimits{});
  read_head(bytes, HeadLimits{.max_bytes = 200, .max_fields = 4});
  return 0;
}
