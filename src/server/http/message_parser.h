#pragma once
// Internal to the engine (the connection's reader) and request_head.cpp: one
// request message (head and body) read with Boost.Beast's parser, with the
// head limits and duplicate-header rules of request_head.h. Body bytes are handed
// to `on_body` as they arrive; nothing of the body is kept here. Heavy
// headers: include only from those.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "server/http/message_head.h"

namespace zantrel::web::detail {

class MessageParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;

  explicit MessageParser(const HeadLimits& limits);

  // Receives body bytes (decoded from chunks); set before the body is read.
  std::function<void(std::string_view)> on_body;

  // The parser's own put, after a look for obsolete line foldings in the
  // head (which the parser would take and unfold): each byte of the head is
  // looked at once, however often the head is offered while incomplete.
  std::size_t put(boost::asio::const_buffer buffer, error_code& ec);

  RequestHead& head() { return head_; }
  // The answer to a parse error: 431 for the head's size or line count,
  // else 400; with a short reason.
  int refusal_status(const error_code& ec) const;
  std::string refusal_reason(const error_code& ec) const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  HeadLimits limits_;
  RequestHead head_;
  std::size_t fields_ = 0;
  bool too_many_fields_ = false;
  std::string problem_;  // why a header was refused
  unsigned seen_ = 0;    // bit per header that may appear once
  // The look for foldings: bytes of the offered head already looked at,
  // whether the last of them ended a line, and whether the head's end was
  // seen.
  std::size_t fold_scanned_ = 0;
  bool line_start_ = false;
  bool head_end_seen_ = false;
  bool folded_ = false;
};

}  // namespace zantrel::web::detail
