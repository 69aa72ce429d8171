#pragma once
// Reading a chunked request body ("Transfer-Encoding: chunked") from raw
// bytes as they arrive, with bounds: each chunk line (size and extensions)
// and the trailer lines together are limited, and every byte is looked at
// once, however the bytes are split across reads (nothing is buffered, so
// a line that never ends costs no memory and no rescanning).
//
//   ChunkedBodyReader reader({.max_line_bytes = 4096});
//   const std::size_t used = reader.feed(bytes, [&](std::string_view data) { body.append(data); });
//   switch (reader.state()) { more: read on; done: bytes[used..] is the next
//   request; failed: answer 400 (reader.error() says why) and close }
//
// Extensions are checked for their form (name, "=", a token or a quoted
// text, blanks around ";" and "=") and dropped; so are the trailer fields
// (a name, ":" and a value without control characters; an obsolete line
// folding fails).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zantrel::web {

struct ChunkedLimits {
  // A chunk line without its CRLF: the size in hexadecimal and the
  // extensions.
  std::size_t max_line_bytes = 4 * 1024;
  // The trailer section: its lines with their CRLFs, and how many lines.
  std::size_t max_trailer_bytes = 64 * 1024;
  std::size_t max_trailer_fields = 100;
};

class ChunkedBodyReader {
 public:
  enum class State { more, done, failed };

  explicit ChunkedBodyReader(const ChunkedLimits& limits = {}) : limits_(limits) {}

  // Reads on from `bytes`; the body's data goes to `on_data` in pieces (views
  // into `bytes`). Returns how many bytes were used: all of them while the
  // body goes on, those up to the body's end once it is done, those up to
  // the fault when it failed. Feeding after done or failed uses nothing.
  std::size_t feed(std::string_view bytes, const std::function<void(std::string_view)>& on_data);

  State state() const { return state_; }
  // What was wrong, when failed ("chunk line over 4096 bytes", ...).
  const std::string& error() const { return error_; }
  // Body bytes so far (the chunks' data).
  std::uint64_t body_bytes() const { return body_bytes_; }
  // Data bytes of the current chunk still to come (0 between chunks).
  std::uint64_t chunk_left() const { return remaining_; }

 private:
  enum class Step {
    size,            // hexadecimal digits of the size
    size_end,        // after the size: blanks, ";" or CR
    ext_name_start,  // after ";": blanks, then a name
    ext_name,        // in a name
    ext_after_name,  // blanks, then "=", ";" or CR
    ext_value_start, // after "=": blanks, then a token or a quoted text
    ext_token,       // in a token value
    ext_quoted,      // in a quoted value
    ext_escape,      // after a backslash in a quoted value
    ext_after_value, // blanks, then ";" or CR
    line_lf,         // the LF ending a chunk line
    data,            // chunk data
    data_cr,         // the CRLF after chunk data
    data_lf,
    trailer_start,   // a trailer line, or the CR of the blank line ending the body
    trailer_name,
    trailer_value,
    trailer_lf,      // the LF ending a trailer line
    end_lf,          // the LF of the blank line ending the body
  };

  bool fail(std::string why);
  // Counts one byte of the current chunk line; false (failed) past the limit.
  bool line_byte();
  // Counts one byte of the trailer section; false (failed) past the limit.
  bool trailer_byte();

  ChunkedLimits limits_;
  State state_ = State::more;
  Step step_ = Step::size;
  std::string error_;
  std::uint64_t chunk_size_ = 0;   // of the chunk whose line is read
  std::uint64_t remaining_ = 0;    // data bytes of the current chunk still to come
  std::size_t size_digits_ = 0;
  bool blank_ = false;             // blanks were the last bytes of the line
  std::size_t line_bytes_ = 0;     // of the current chunk line
  std::size_t trailer_bytes_ = 0;
  std::size_t trailer_fields_ = 0;
  std::uint64_t body_bytes_ = 0;
};

}  // namespace zantrel::web
