/*
 * Parses an HTTP/1.1 chunked body byte by byte as its pieces arrive, so a chunk line or trailer
 * may be split across any number of feed calls. The reader keeps its place in step_, together with
 * the current chunk's size and remaining bytes. It also counts line and trailer bytes against
 * limits_. Chunk data is passed to on_data as views into the fed bytes. An error sets state_ to
 * failed with a message and stops at the offending byte, while the final empty line sets it to
 * done.
 */
#include "server/http/chunked_body.h"

#include <algorithm>
#include <limits>

namespace zantrel::web {
namespace {

// Token characters, as used in trailer field names and in chunk extension names and unquoted
// values.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// A character of a field value: blanks, visible ASCII and bytes above it.
bool is_value_char(unsigned char c) { return is_blank(c) || (c >= 0x21 && c != 0x7F); }

// Inside a quoted text, besides the quotation mark and the backslash.
bool is_qdtext(unsigned char c) { return is_value_char(c) && c != '"' && c != '\\'; }

// Returns -1 for any byte that is not a hexadecimal digit; such a byte ends the size.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Always returns false so that callers can return its result; the feed loop stops at its next test
// of state_.
bool ChunkedBodyReader::fail(std::string why) {
  state_ = State::failed;
  error_ = std::move(why);
  return false;
}

bool ChunkedBodyReader::line_byte() {
  // Counts size digits and extension bytes, including blanks, but neither the CR nor the LF; the
  // count restarts at each line's LF.
  if (++line_bytes_ <= limits_.max_line_bytes) return true;
  return fail("chunk line over " + std::to_string(limits_.max_line_bytes) + " bytes");
}

bool ChunkedBodyReader::trailer_byte() {
  // Counts every trailer byte, including CR and LF, over the whole trailer rather than per line.
  if (++trailer_bytes_ <= limits_.max_trailer_bytes) return true;
  return fail("trailer over " + std::to_string(limits_.max_trailer_bytes) + " bytes");
}

std::size_t ChunkedBodyReader::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_data) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  // Returns how many bytes were consumed: all of them, up to just past the trailer's end, or the
  // offset of the offending byte on failure.
  while (i < n && state_ == State::more) {
    if (step_ == Step::data) {
      // Chunk data is taken as one slice, as far as this feed reaches; remaining_ is 64-bit, so
      // the minimum is taken in 64 bits before narrowing.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - i));
      if (on_data) on_data(bytes.substr(i, take));
      body_bytes_ += take;
      remaining_ -= take;
      i += take;
      if (remaining_ == 0) step_ = Step::data_cr;
      continue;
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    // at keeps the byte's offset for an error return, while i already points past it.
    const std::size_t at = i++;
    switch (step_) {
      case Step::size: {
        const int d = hex_digit(c);
        if (d >= 0) {
          if (!line_byte()) return at;
          // Any size above max >> 4 would overflow 64 bits with one more digit.
          if (chunk_size_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            fail("chunk size too large");
            return at;
          }
          chunk_size_ = chunk_size_ * 16 + static_cast<unsigned>(d);
          ++size_digits_;
          break;
        }
        // The size needs at least one digit; its first non-digit byte then falls through and is
        // judged as the byte after the size.
        if (size_digits_ == 0) {
          fail("chunk size is not hexadecimal");
          return at;
        }
        step_ = Step::size_end;
        [[fallthrough]];
      }
      case Step::size_end:
      case Step::ext_after_name:
      case Step::ext_after_value:
        // Blanks only before ";" or "=", not before the line's end.
        if (c == '\r' && !blank_) {
          step_ = Step::line_lf;
          break;
        }
        if (!line_byte()) return at;
        if (is_blank(c)) {
          blank_ = true;
          break;
        }
        blank_ = false;
        if (c == ';') {
          step_ = Step::ext_name_start;
          break;
        }
        // '=' is allowed only after an extension name, not after a value or the size.
        if (c == '=' && step_ == Step::ext_after_name) {
          step_ = Step::ext_value_start;
          break;
        }
        fail(step_ == Step::size_end ? "chunk size is not hexadecimal" : "malformed chunk extension");
        return at;
      case Step::ext_name_start:
      case Step::ext_value_start:
        if (!line_byte()) return at;
        if (is_blank(c)) break;
        if (is_tchar(c)) {
          step_ = step_ == Step::ext_name_start ? Step::ext_name : Step::ext_token;
          break;
        }
        if (c == '"' && step_ == Step::ext_value_start) {
          step_ = Step::ext_quoted;
          break;
        }
        fail("malformed chunk extension");
        return at;
      case Step::ext_name:
      case Step::ext_token:
        // A name or token runs as long as bytes are token characters; the first other byte ends it
        // without being counted.
        if (is_tchar(c)) {
          if (!line_byte()) return at;
          break;
        }
        step_ = step_ == Step::ext_name ? Step::ext_after_name : Step::ext_after_value;
        --i;  // the same byte again, in the step after the name or value
        break;
      case Step::ext_quoted:
        if (!line_byte()) return at;
        // Inside quotes, only the closing mark and the backslash change the step; any other byte
        // must be qdtext.
        if (c == '"') step_ = Step::ext_after_value;
        else if (c == '\\') step_ = Step::ext_escape;
        else if (!is_qdtext(c)) {
          fail("malformed chunk extension");
          return at;
        }
        break;
      case Step::ext_escape:
        if (!line_byte()) return at;
        // After a backslash, any value character, a quotation mark or backslash included, is taken
        // as it is.
        if (!is_value_char(c)) {
          fail("malformed chunk extension");
          return at;
        }
        step_ = Step::ext_quoted;
        break;
      case Step::line_lf:
        if (c != '\n') {
          fail("chunk line without CRLF");
          return at;
        }
        // At the line's end the per-line counters restart and the parsed size becomes the data
        // still to come.
        line_bytes_ = 0;
        size_digits_ = 0;
        remaining_ = chunk_size_;
        chunk_size_ = 0;
        // Example: the line "1a;x=y\r\n" leaves remaining_ at 26, and the data step takes the next
        // 26 bytes; a size of zero starts the trailer instead.
        step_ = remaining_ > 0 ? Step::data : Step::trailer_start;
        break;
      case Step::data_cr:
        // Exactly CRLF must follow the data before the next size line.
        if (c != '\r') {
          fail("chunk data without CRLF");
          return at;
        }
        step_ = Step::data_lf;
        break;
      case Step::data_lf:
        if (c != '\n') {
          fail("chunk data without CRLF");
          return at;
        }
        step_ = Step::size;
        break;
      case Step::trailer_start:
        if (!trailer_byte()) return at;
        // A CR at the start of a line is the empty line that ends the trailer.
        if (c == '\r') {
          step_ = Step::end_lf;
          break;
        }
        // A trailer line must start with a token character; a leading blank would continue the
        // previous line and is refused.
        if (!is_tchar(c)) {
          fail(is_blank(c) ? "obsolete line folding in the trailer" : "malformed trailer field");
          return at;
        }
        // Fields are counted as each line starts, so the limit fails on the first line beyond it.
        if (++trailer_fields_ > limits_.max_trailer_fields) {
          fail("more than " + std::to_string(limits_.max_trailer_fields) + " trailer lines");
          return at;
        }
        step_ = Step::trailer_name;
        break;
      case Step::trailer_name:
        if (!trailer_byte()) return at;
        // Only ':' ends a name, and the name is never empty because trailer_start took its first
        // byte.
        if (c == ':') step_ = Step::trailer_value;
        else if (!is_tchar(c)) {
          fail("malformed trailer field");
          return at;
        }
        break;
      case Step::trailer_value:
        if (!trailer_byte()) return at;
        // The value runs up to CR; blanks and bytes above 0x7F are allowed, other control bytes
        // are not.
        if (c == '\r') step_ = Step::trailer_lf;
        else if (!is_value_char(c)) {
          fail("malformed trailer field");
          return at;
        }
        break;
      case Step::trailer_lf:
      case Step::end_lf:
        if (!trailer_byte()) return at;
        if (c != '\n') {
          fail("trailer line without CRLF");
          return at;
        }
        if (step_ == Step::end_lf) {
          state_ = State::done;
          // Returns the offset just past the final LF, so any bytes after the body stay with the
          // caller.
          return i;
        }
        step_ = Step::trailer_start;
        break;
      case Step::data:
        break;  // handled above
    }
  }
  return i;
}

}  // namespace zantrel::web
