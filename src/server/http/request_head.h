#pragma once
// Reading a request head from raw bytes, with the server's limits. The
// server's connections use the same reader underneath (message_parser.h);
// this entry takes plain bytes, so a fuzz target or a test can drive it.
//
//   HeadResult r = parse_request_head(bytes, {.max_bytes = 64 * 1024, .max_fields = 100});
//   if (r.outcome == HeadResult::refused) answer r.status and close;
//
// Refused (the connection is answered and closed, nothing after the head is
// read): a head over max_bytes or with more than max_fields header lines
// (431); any malformed request line or header, an obsolete line folding,
// two Host, Content-Length, Origin or Transfer-Encoding headers, both
// Content-Length and Transfer-Encoding, a Content-Length that is not one
// number ("2, 2"), or a Transfer-Encoding other than exactly "chunked"
// (400). A chunked body is read by ChunkedBodyReader (chunked_body.h).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/message_head.h"

namespace zantrel::web {

struct HeadResult {
  enum Outcome { incomplete, complete, refused };
  Outcome outcome = incomplete;
  RequestHead head;           // when complete
  std::size_t head_size = 0;  // bytes of the head, when complete
  int status = 0;             // when refused: 400 or 431
  std::string reason;         // when refused: what was wrong, for the answer's detail
};

HeadResult parse_request_head(std::string_view bytes, const HeadLimits& limits = {});

// Percent-decoding of a path or query text: %XX and %uXXXX (as UTF-8);
// a "%" not followed by hexadecimal digits stays; "+" becomes a blank when
// `plus_as_space`.
std::string decode_url_text(std::string_view text, bool plus_as_space);

// "a=1&b=x+y&a=2" as (name, value) pairs, decoded, blanks around each item
// trimmed, empty names and repeated identical items left out, in the order
// sent.
std::vector<std::pair<std::string, std::string>> parse_query_text(std::string_view text);
// The same, for a text of at most `most` different items: none when it has
// more, so that what is made of it stays bounded whatever its size.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query_text(std::string_view text,
                                                                                 std::size_t most);

}  // namespace zantrel::web
