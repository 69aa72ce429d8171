// The chunked body reader on its own: framing, extensions, trailers and
// their bounds, however the bytes are split across reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/chunked_body.h"

namespace zantrel::web {
namespace {

struct Outcome {
  ChunkedBodyReader::State state;
  std::string body;
  std::size_t used = 0;  // bytes used in all
  std::string error;
};

// Feeds `bytes` in pieces of `piece` bytes (the rest of a piece that was not
// used is offered again with the next one, as the server's buffer does).
Outcome read_in_pieces(const std::string& bytes, std::size_t piece, const ChunkedLimits& limits = {}) {
  ChunkedBodyReader reader(limits);
  Outcome out;
  std::size_t offered = 0;
  while (reader.state() == ChunkedBodyReader::State::more && offered < bytes.size()) {
    offered = std::min(bytes.size(), offered + piece);
    out.used += reader.feed(std::string_view(bytes).substr(out.used, offered - out.used),
                            [&](std::string_view d) { out.body.append(d); });
  }
  out.state = reader.state();
  out.error = reader.error();
  return out;
}

using State = ChunkedBodyReader::State;

TEST(ChunkedBody, ReadsTheSameHoweverTheBytesAreSplit) {
  const std::string message = "5\r\nhello\r\n6;name=value ; q=\"a \\\" b\"\r\n world\r\n0;last\r\nX-Sum: 1\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, message.size() + next.size()}) {
    SCOPED_TRACE(piece);
    const Outcome r = read_in_pieces(message + next, piece);
    EXPECT_EQ(r.state, State::done) << r.error;
    EXPECT_EQ(r.body, "hello world");
    EXPECT_EQ(r.used, message.size());  // the next request is left
  }
}

TEST(ChunkedBody, FramingFaults) {
  struct Case {
    const char* what;
    std::string bytes;
    State state;
  };
  const std::vector<Case> cases = {
      {"no size", "\r\n", State::failed},
      {"bad hex", "zz\r\nhello\r\n0\r\n\r\n", State::failed},
      {"hex then junk", "5x\r\nhello\r\n0\r\n\r\n", State::failed},
      {"a blank but no extension", "5 \r\nhello\r\n0\r\n\r\n", State::failed},
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", State::failed},
      {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", State::failed},
      {"an extension without a name", "5;\r\nhello\r\n0\r\n\r\n", State::failed},
      {"an extension with a bad name", "5;a b\r\nhello\r\n0\r\n\r\n", State::failed},
      {"an extension with an empty value", "5;a=\r\nhello\r\n0\r\n\r\n", State::failed},
      {"an unterminated quoted value", "5;a=\"x\r\nhello\r\n0\r\n\r\n", State::failed},
      {"a control character in a quoted value", std::string("5;a=\"\x01\"\r\nhello\r\n0\r\n\r\n"), State::failed},
      {"2^64 as size", "10000000000000000\r\n", State::failed},
      {"the largest size is taken", "FFFFFFFFFFFFFFFF\r\nab", State::more},
      {"leading zeros", "000000000000000000000005\r\nhello\r\n0\r\n\r\n", State::done},
      {"blanks around ; and =", "5 ;\ta = b ;c\r\nhello\r\n0\r\n\r\n", State::done},
      {"a trailer line without a colon", "0\r\nBroken\r\n\r\n", State::failed},
      {"a folded trailer line", "0\r\nX-A: 1\r\n 2\r\n\r\n", State::failed},
      {"a control character in a trailer", std::string("0\r\nX-A: \x7f\r\n\r\n"), State::failed},
      {"a bare LF ending the trailer", "0\r\nX-A: 1\r\n\n", State::failed},
      {"not yet whole", "5\r\nhel", State::more},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = read_in_pieces(c.bytes, c.bytes.size());
    EXPECT_EQ(r.state, c.state) << r.error;
    if (c.state == State::failed) {
      EXPECT_FALSE(r.error.empty());
    }
  }
}

TEST(ChunkedBody, ChunkLinesAreBoundedAtTheirLimit) {
  // "1;a=xxx...": a line of exactly `size` bytes without its CRLF.
  const auto line_of = [](std::size_t size) { return "1;a=" + std::string(size - 4, 'x') + "\r\nZ\r\n0\r\n\r\n"; };
  for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{16384}}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(read_in_pieces(line_of(4096), piece).state, State::done);
    const Outcome over = read_in_pieces(line_of(4097), piece);
    EXPECT_EQ(over.state, State::failed);
    EXPECT_EQ(over.error, "chunk line over 4096 bytes");
    // Nothing past the limit is used.
    EXPECT_EQ(over.used, 4096u);
  }
  // A line that never ends (a quoted value left open) fails at the limit
  // too, whatever follows.
  const Outcome open = read_in_pieces("1;a=\"" + std::string(1 << 20, 'x'), 16384);
  EXPECT_EQ(open.state, State::failed);
  EXPECT_LE(open.used, 4096u);
  // The limit is per line: many lines just under it pass.
  std::string many;
  for (int i = 0; i < 50; ++i) many += "1;a=" + std::string(4090, 'x') + "\r\nZ\r\n";
  const Outcome r = read_in_pieces(many + "0\r\n\r\n", 16384);
  EXPECT_EQ(r.state, State::done);
  EXPECT_EQ(r.body, std::string(50, 'Z'));
}

TEST(ChunkedBody, TrailersAreBoundedInLinesAndBytes) {
  const auto trailer_of = [](int lines, std::size_t value) {
    std::string t = "0\r\n";
    for (int i = 0; i < lines; ++i) t += "X-T: " + std::string(value, 'v') + "\r\n";
    return t + "\r\n";
  };
  const ChunkedLimits limits{.max_line_bytes = 4096, .max_trailer_bytes = 1000, .max_trailer_fields = 5};
  EXPECT_EQ(read_in_pieces(trailer_of(5, 1), 3, limits).state, State::done);
  const Outcome lines = read_in_pieces(trailer_of(6, 1), 3, limits);
  EXPECT_EQ(lines.state, State::failed);
  EXPECT_EQ(lines.error, "more than 5 trailer lines");
  // 1000 bytes of trailer: one field line ("X-T: ", the value, CRLF) and
  // the blank line.
  EXPECT_EQ(read_in_pieces(trailer_of(1, 998 - 7), 100, limits).state, State::done);
  const Outcome bytes = read_in_pieces(trailer_of(1, 998 - 6), 100, limits);
  EXPECT_EQ(bytes.state, State::failed);
  EXPECT_EQ(bytes.error, "trailer over 1000 bytes");
  // An endless trailer line fails at the limit.
  const Outcome endless = read_in_pieces("0\r\nX-T: " + std::string(1 << 20, 'v'), 16384, limits);
  EXPECT_EQ(endless.state, State::failed);
  EXPECT_LE(endless.used, 3u + 1000u);
}

TEST(ChunkedBody, NothingIsUsedOnceDone) {
  ChunkedBodyReader reader;
  EXPECT_EQ(reader.feed("0\r\n\r\nrest", nullptr), 5u);
  EXPECT_EQ(reader.state(), State::done);
  EXPECT_EQ(reader.feed("more", nullptr), 0u);
  EXPECT_EQ(reader.body_bytes(), 0u);
}

}  // namespace
}  // namespace zantrel::web
