#include "server/http/wire.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/http_status.h"
#include "common/json.h"

namespace zantrel::web::detail {

std::string status_line(int status) {
  std::string_view reason = http_reason_phrase(status);
  if (reason.empty()) reason = "Unknown";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

std::string retry_after_value() { return std::to_string(kRetryAfter.count()); }

std::string retry_after_line() { return "Retry-After: " + retry_after_value() + "\r\n"; }

std::string engine_answer(int status, const std::string& detail, const char* extra_headers) {
  const std::string body = dump_pretty(Json{{"detail", detail}});
  return status_line(status) + "Content-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string chunk_frame(std::string_view data) {
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out;
  out.reserve(data.size() + static_cast<std::size_t>(n) + 2);
  out.append(size, static_cast<std::size_t>(n));
  out.append(data);
  out += "\r\n";
  return out;
}

// A plain ::send on the descriptor, not the Asio socket: it is called from
// request threads, from the presence's probe and on a refused socket, while
// the Asio socket object may be in use on another thread (it is not safe to
// share); MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
ssize_t send_now(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return -1;
  }
  return static_cast<ssize_t>(sent);
}

// One sendmsg for both parts: an answer's head written on its own goes out
// as a segment of its own, and the body's write after it is then taken only
// in part more often (the rest waits for the loop, and the connection's next
// request with it).
ssize_t send_now(int fd, std::string_view first, std::string_view second) {
  std::size_t sent = 0;
  while (!first.empty() || !second.empty()) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = first.empty() ? parts + 1 : parts;
    message.msg_iovlen = first.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      const auto taken = static_cast<std::size_t>(n);
      const std::size_t from_first = std::min(taken, first.size());
      first.remove_prefix(from_first);
      second.remove_prefix(taken - from_first);
      sent += taken;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return -1;
  }
  return static_cast<ssize_t>(sent);
}

}  // namespace zantrel::web::detail
