// The message parser's callbacks: the head's limits, the headers that may
// appear once, and the body handed on as it arrives.
#include "server/http/message_parser.h"

#include <algorithm>
#include <limits>

#include "common/ascii.h"

namespace zantrel::web::detail {
namespace http = boost::beast::http;

namespace {

std::string text(boost::beast::string_view s) { return std::string(s.data(), s.size()); }

// Headers that may appear once: two of them could be read differently by
// a proxy in front and by this server.
constexpr const char* kSingleHeaders[] = {"Host", "Content-Length", "Transfer-Encoding", "Origin"};

}  // namespace

MessageParser::MessageParser(const HeadLimits& limits) : limits_(limits) {
  header_limit(static_cast<std::uint32_t>(limits.max_bytes));
  // The engine bounds bodies itself. (No limit is written as the largest
  // one: this Beast version compares a disabled limit as exceeded.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
  eager(true);
}

std::size_t MessageParser::put(boost::asio::const_buffer buffer, error_code& ec) {
  if (!is_header_done() && !head_end_seen_) {
    // The buffer starts where the parser stopped (the head is taken whole,
    // or its request line first); what was looked at stays at its front.
    const char* p = static_cast<const char*>(buffer.data());
    const std::size_t n = buffer.size();
    for (std::size_t i = fold_scanned_; i < n && !head_end_seen_; ++i) {
      const char c = p[i];
      if (line_start_ && (c == ' ' || c == '\t')) {
        folded_ = true;
        ec = http::error::bad_field;
        return 0;
      }
      if (line_start_ && c == '\r') head_end_seen_ = true;  // the blank line ending the head
      line_start_ = c == '\n';
    }
    fold_scanned_ = n;
  }
  const std::size_t used = basic_parser<true>::put(buffer, ec);
  fold_scanned_ = fold_scanned_ > used ? fold_scanned_ - used : 0;
  return used;
}

int MessageParser::refusal_status(const error_code& ec) const {
  return ec == http::error::header_limit ? 431 : 400;
}

std::string MessageParser::refusal_reason(const error_code& ec) const {
  if (too_many_fields_) return "Request Header Fields Too Large: more than " + std::to_string(limits_.max_fields) + " header lines";
  if (ec == http::error::header_limit)
    return "Request Header Fields Too Large: the head exceeds " + std::to_string(limits_.max_bytes) + " bytes";
  if (folded_) return "Bad Request: obsolete line folding";
  if (!problem_.empty()) return "Bad Request: " + problem_;
  return "Bad Request: " + ec.message();
}

void MessageParser::on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                                    int version, error_code&) {
  head_.method = text(method);
  head_.target = text(target);
  head_.version = version;
  // Beast applies its header limit to the request line and to the header
  // lines each on their own; the limit is for both together, so the lines
  // get what the request line left. The line is exactly "METHOD SP TARGET
  // SP HTTP/x.y CRLF" (Beast takes no other form), and it fitted the limit.
  const std::size_t line = method.size() + target.size() + 12;
  header_limit(static_cast<std::uint32_t>(limits_.max_bytes > line ? limits_.max_bytes - line : 0));
}

void MessageParser::on_response_impl(int, boost::beast::string_view, int, error_code& ec) {
  ec = http::error::bad_method;  // never called for requests
}

void MessageParser::on_field_impl(http::field, boost::beast::string_view name_string, boost::beast::string_view value,
                                  error_code& ec) {
  if (++fields_ > limits_.max_fields) {
    too_many_fields_ = true;
    ec = http::error::header_limit;
    return;
  }
  const std::string name = text(name_string);
  for (unsigned i = 0; i < std::size(kSingleHeaders); ++i) {
    if (!ascii_iequals(name, kSingleHeaders[i])) continue;
    if (seen_ & (1u << i)) {
      problem_ = std::string("two ") + kSingleHeaders[i] + " headers";
      ec = http::error::bad_field;
      return;
    }
    seen_ |= 1u << i;
  }
  // Content-Length with Transfer-Encoding: a body of two lengths.
  if ((seen_ & 2u) && (seen_ & 4u)) {
    problem_ = "both Content-Length and Transfer-Encoding";
    ec = http::error::bad_field;
    return;
  }
  // A length is one number (the parser would take a list of equal ones).
  if (ascii_iequals(name, "Content-Length") &&
      (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
    problem_ = "Content-Length is not one number";
    ec = http::error::bad_content_length;
    return;
  }
  // Only chunked is read: with any other coding (alone, after or before
  // chunked) the body's end would be taken from a coding this server does
  // not apply, or not found at all.
  if (ascii_iequals(name, "Transfer-Encoding") && !ascii_iequals(text(value), "chunked")) {
    problem_ = "Transfer-Encoding other than chunked";
    ec = http::error::bad_transfer_encoding;
    return;
  }
  head_.headers.emplace_back(name, text(value));
}

void MessageParser::on_header_impl(error_code&) {
  head_.keep_alive = keep_alive();
  head_.chunked = chunked();
  if (auto length = content_length()) head_.content_length = *length;
}

void MessageParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t MessageParser::on_body_impl(boost::beast::string_view body, error_code&) {
  if (on_body) on_body(std::string_view(body.data(), body.size()));
  return body.size();
}

void MessageParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) {}

std::size_t MessageParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) {
  if (on_body) on_body(std::string_view(body.data(), body.size()));
  return body.size();
}

void MessageParser::on_finish_impl(error_code&) {}

}  // namespace zantrel::web::detail
