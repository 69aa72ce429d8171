#pragma once
// multipart/form-data bodies read as they arrive: each part's content is
// appended to its FormPart, so the raw body is never held whole; and what
// the parts take in memory, records and texts, is told as they come
// (MultipartReader::memory), so that the body's charge follows it.
//
//   MultipartReader reader(*boundary_of(content_type), parts);
//   for each piece of the body: if (!reader.feed(piece)) -> malformed
//   if (!reader.finish()) -> malformed (no closing boundary)
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/block_text.h"
#include "server/http/request.h"

namespace zantrel::web {

// The boundary parameter of a multipart/form-data content type; none for
// another type or without a boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The most parts (or fields) a form body may have.
inline constexpr std::size_t kMaxFormParts = 1000;

// What `parts` take in memory: the list's records and each part's texts, as
// the allocator gave them. A part costs its record (over a hundred bytes)
// however little of the body it took, and a text its allocator's size
// class, so a form of many small parts takes several times its bytes.
std::size_t form_memory(const std::vector<FormPart>& parts);

// The list grows by a quarter at a time rather than doubling, so that what
// it takes beyond its parts stays small; a list of `limit` never grows
// beyond it. Every part goes in through this.
void add_part(std::vector<FormPart>& parts, FormPart part, std::size_t limit = kMaxFormParts);

class MultipartReader {
 public:
  // Parts beyond max_parts, a part head over 16 KiB or without a form-data
  // name make the body malformed.
  MultipartReader(std::string boundary, std::vector<FormPart>& parts, std::size_t max_parts = kMaxFormParts);

  // False once the body is malformed (later calls keep returning false).
  // A part's content is kept in blocks as it comes (block_text.h) and
  // becomes its FormPart's text when the part ends; only a part head or
  // what could begin a delimiter is held back between calls.
  bool feed(std::string_view data);
  // True when the closing boundary was read.
  bool finish() const { return state_ == State::done; }
  // What the form takes in memory so far: its parts (form_memory), the
  // blocks of the part being read and the bytes held back. Kept up as the
  // parts come, so asking costs no walk over them.
  std::size_t memory() const;

 private:
  enum class State { preamble, after_boundary, head, content, done, failed };
  bool part_head(std::string_view head);
  // Runs the machine over `bytes` until it needs more input or ends;
  // returns how many bytes it used.
  std::size_t run(std::string_view bytes);
  // One step over `rest`, adding what it used to `used`; false when it
  // needs more input or has ended.
  bool step(std::string_view rest, std::size_t& used);
  bool running() const { return state_ != State::done && state_ != State::failed; }

  std::string delimiter_;  // "--" + boundary
  std::string marker_;     // "\r\n" + delimiter_: the end of a part's content
  std::vector<FormPart>& parts_;
  std::size_t max_parts_;
  State state_ = State::preamble;
  std::string buffer_;  // bytes held back from earlier pieces
  BlockText content_;   // the current part's content
  // What the texts of the parts read so far take (form_memory, but the
  // list's records).
  std::size_t texts_ = 0;
};

}  // namespace zantrel::web
