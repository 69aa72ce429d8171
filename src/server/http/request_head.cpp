/*
 * Reads an HTTP request head from plain bytes through the engine's message parser, and decodes
 * percent-encoded URL text and query strings. parse_request_head feeds every byte in one call with
 * eager off. It reports the head as incomplete, refused with a status and reason taken from the
 * parser, or complete with the head and the count of bytes the parser used. decode_url_text copies
 * the text once, turning %XX into a byte and %uXXXX into UTF-8. parse_query_text splits on '&',
 * trims blanks, and skips empty or repeated items before decoding each name and value, with '+' as
 * a blank.
 */
#include "server/http/request_head.h"

#include <boost/asio/buffer.hpp>

#include <limits>
#include <set>

#include "server/http/message_parser.h"

namespace zantrel::web {

HeadResult parse_request_head(std::string_view bytes, const HeadLimits& limits) {
  HeadResult result;
  detail::MessageParser parser(limits);
  parser.eager(false);
  boost::beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  // need_more means the bytes end inside the head, so the result stays incomplete, with no status.
  if (ec == boost::beast::http::error::need_more) return result;
  if (ec) {
    result.outcome = HeadResult::refused;
    result.status = parser.refusal_status(ec);
    result.reason = parser.refusal_reason(ec);
    return result;
  }
  if (!parser.is_header_done()) return result;
  result.outcome = HeadResult::complete;
  result.head = std::move(parser.head());
  // used counts only the bytes the parser took, so any bytes after the head are not part of
  // head_size.
  result.head_size = used;
  return result;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_at(std::string_view s, std::size_t at, std::size_t digits, unsigned& value) {
  // A run of digits past the end fails before reading any digit, so a trailing "%u12" is copied as
  // it stands.
  if (at + digits > s.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int v = hex_value(s[at + i]);
    if (v < 0) return false;
    value = value * 16 + static_cast<unsigned>(v);
  }
  return true;
}

void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string decode_url_text(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned v = 0;
    if (s[i] == '%' && i + 1 < s.size()) {
      if (s[i + 1] == 'u' && hex_at(s, i + 2, 4, v)) {
        put_utf8(out, v);
        // With the loop's ++i, this skips all six characters of "%uXXXX".
        i += 5;
      } else if (s[i + 1] != 'u' && hex_at(s, i + 1, 2, v)) {
        out.push_back(static_cast<char>(v));
        i += 2;
      } else {
        out.push_back('%');
      }
    } else if (plus_as_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query_text(std::string_view text) {
  // seen can never grow past the largest size_t, so this call never yields nullopt.
  return *parse_query_text(text, std::numeric_limits<std::size_t>::max());
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_query_text(std::string_view text,
                                                                                 std::size_t most) {
  std::vector<std::pair<std::string, std::string>> out;
  // Views into the trimmed raw items, so duplicates are compared before decoding: "a=1" and
  // "a=%31" are both kept.
  std::set<std::string_view> seen;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view item = trim_blanks(text.substr(0, amp));
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (item.empty() || !seen.insert(item).second) continue;
    // Repeats are skipped before this check, so `most` bounds only distinct items; with most 2,
    // "a&a&b&c" fails at c.
    if (seen.size() > most) return std::nullopt;
    // "k=v": the first non-empty piece is the name, the last the value.
    std::string_view name, value;
    std::string_view rest = item;
    // Splits on every '='. "=x=y" gives name x and value y, and "a=1=2" gives value 2.
    while (true) {
      const std::size_t eq = rest.find('=');
      const std::string_view piece = trim_blanks(rest.substr(0, eq));
      if (!piece.empty()) {
        if (name.empty()) name = piece;
        else value = piece;
      }
      if (eq == std::string_view::npos) break;
      rest = rest.substr(eq + 1);
    }
    // An item made only of '=' and blanks has no name and is dropped, though it still took a place
    // in seen.
    if (!name.empty()) out.emplace_back(decode_url_text(name, true), decode_url_text(value, true));
  }
  return out;
}

}  // namespace zantrel::web
