#pragma once
// multipart/form-data bodies read as they arrive: each part's content is
// appended to its FormPart, so the raw body is never held whole.
//
//   MultipartReader reader(*boundary_of(content_type), parts);
//   for each piece of the body: if (!reader.feed(piece)) -> malformed
//   if (!reader.finish()) -> malformed (no closing boundary)
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/request.h"

namespace zantrel::web {

// The boundary parameter of a multipart/form-data content type; none for
// another type or without a boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartReader {
 public:
  // Parts beyond max_parts, a part head over 16 KiB or without a form-data
  // name make the body malformed.
  MultipartReader(std::string boundary, std::vector<FormPart>& parts, std::size_t max_parts = 1000);

  // False once the body is malformed (later calls keep returning false).
  bool feed(std::string_view data);
  // True when the closing boundary was read.
  bool finish() const { return state_ == State::done; }

 private:
  enum class State { preamble, after_boundary, head, content, done, failed };
  bool part_head(std::string_view head);
  bool step();

  std::string delimiter_;  // "--" + boundary
  std::vector<FormPart>& parts_;
  std::size_t max_parts_;
  State state_ = State::preamble;
  std::string buffer_;
  std::size_t pos_ = 0;
};

}  // namespace zantrel::web
