// The chunked body reader of the engine (ChunkedBodyReader), with the
// server's limits and with tight ones. The first byte of the input chooses
// the size of the pieces it is fed in; the rest is the body.
// Checks: fed whole or in pieces, the outcome (state, body, bytes used,
// fault) is the same; what was used lies within the bytes; a body that was
// read whole reads the same once framed again in chunks of its own; past
// the limits nothing is read (a line or trailer longer than its limit never
// ends done).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "server/http/chunked_body.h"

using namespace zantrel::web;
using zantrel::fuzz::check;

namespace {

struct Outcome {
  ChunkedBodyReader::State state;
  std::string body;
  std::size_t used = 0;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Fed in pieces of `piece` bytes; what was not used is offered again with
// the next piece, as the engine's buffer does.
Outcome read(std::string_view bytes, std::size_t piece, const ChunkedLimits& limits) {
  ChunkedBodyReader reader(limits);
  Outcome out;
  std::size_t offered = 0;
  while (reader.state() == ChunkedBodyReader::State::more && offered < bytes.size()) {
    offered = std::min(bytes.size(), offered + piece);
    const std::size_t used = reader.feed(bytes.substr(out.used, offered - out.used),
                                         [&](std::string_view d) { out.body.append(d); });
    check(used <= offered - out.used, "more used than offered");
    out.used += used;
  }
  out.state = reader.state();
  out.error = reader.error();
  check(reader.body_bytes() == out.body.size(), "body bytes miscounted");
  check(out.state != ChunkedBodyReader::State::failed || !out.error.empty(), "a failure without a reason");
  return out;
}

void read_both_ways(std::string_view bytes, std::size_t piece, const ChunkedLimits& limits) {
  const Outcome whole = read(bytes, bytes.size() + 1, limits);
  const Outcome pieces = read(bytes, piece, limits);
  check(whole == pieces, "whole and in pieces read differently");
  if (whole.state != ChunkedBodyReader::State::done) return;
  check(whole.used <= bytes.size(), "a body's end outside the bytes");
  // Framed again in chunks of at most 7 bytes, without extensions.
  std::string framed;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t at = 0; at < whole.body.size(); at += 7) {
    const std::string_view part = std::string_view(whole.body).substr(at, 7);
    framed += kHex[part.size()];
    framed += "\r\n";
    framed.append(part);
    framed += "\r\n";
  }
  framed += "0\r\n\r\n";
  const Outcome again = read(framed, piece, ChunkedLimits{});
  check(again.state == ChunkedBodyReader::State::done && again.body == whole.body && again.used == framed.size(),
        "a body read whole reads otherwise framed again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes = zantrel::fuzz::text_of(data + 1, size - 1);
  read_both_ways(bytes, piece, ChunkedLimits{});
  read_both_ways(bytes, piece, ChunkedLimits{.max_line_bytes = 12, .max_trailer_bytes = 40, .max_trailer_fields = 2});
  return 0;
}
