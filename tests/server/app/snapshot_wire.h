#pragma once
// A plain HTTP/1.1 client for the snapshot test: one keep-alive connection
// to 127.0.0.1 that it reuses as a browser or a pooled client would, bytes
// written as given and answers read as the server framed them (length,
// chunks or end of connection), the header names in the server's case.
// An answer that does not arrive because the server closed the connection
// is reported as such, never sent again.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "fixtures/loopback_client.h"

namespace zantrel::server::test {

struct WireAnswer {
  bool connected = true;   // false: nothing listened on the port
  bool answered = false;   // a status line arrived
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;          // without the chunk framing
  bool stream_cut = false;   // a streamed answer the client stopped reading

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (ascii_lower(n) == ascii_lower(std::string(name))) return v;
    return std::nullopt;
  }
};

class Wire {
 public:
  explicit Wire(int port, std::chrono::seconds wait = std::chrono::seconds(60)) : port_(port), wait_(wait) {}
  ~Wire() { close(); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Sends `request` on the open connection (a new one when none is open)
  // and reads its answer. `enough`, for a streamed answer, says when the
  // body read so far is all the caller wants: the connection is then
  // closed. A connection the server closed or announced to close is not
  // used again.
  WireAnswer exchange(const std::string& request, bool head_only = false,
                      const std::function<bool(const std::string&)>& enough = nullptr) {
    WireAnswer answer = begin(request);
    if (answer.answered) finish(answer, head_only, enough);
    return answer;
  }

  // Sends `request` and reads its answer's head; finish() or follow()
  // reads the body.
  WireAnswer begin(const std::string& request) {
    WireAnswer answer;
    if (fd_ < 0) fd_ = testkit::connect_from(port_, "127.0.0.1");
    if (fd_ < 0) {
      answer.connected = false;
      return answer;
    }
    if (!send_all(request)) {
      close();
      return answer;
    }
    for (;;) {
      std::string head;
      if (!read_head(head)) {
        close();
        return answer;
      }
      parse_head(head, answer);
      if (answer.status >= 100 && answer.status < 200) {  // interim answers are skipped
        answer = WireAnswer{};
        continue;
      }
      break;
    }
    answer.answered = true;
    return answer;
  }

  void finish(WireAnswer& answer, bool head_only = false,
              const std::function<bool(const std::string&)>& enough = nullptr) {
    const auto length = answer.header("Content-Length");
    const auto coding = answer.header("Transfer-Encoding");
    bool reusable = true;
    if (head_only || answer.status == 204 || answer.status == 304) {
    } else if (coding && ascii_lower(*coding) == "chunked") {
      reusable = read_chunked(answer, enough);
    } else if (length) {
      reusable = read_exact(answer.body, std::stoull(*length));
    } else {
      read_to_end(answer.body);
      reusable = false;
    }
    const auto connection = answer.header("Connection");
    if (!reusable || (connection && ascii_lower(*connection) == "close")) close();
  }

  // More of a chunked stream, until `enough` holds (false: the stream
  // ended or stalled first). The connection stays open.
  bool follow(WireAnswer& answer, const std::function<bool(const std::string&)>& enough) {
    for (;;) {
      if (enough(answer.body)) return true;
      std::string line;
      if (!read_line(line)) return false;
      const std::size_t size = std::stoull(line, nullptr, 16);
      if (size == 0 || !read_exact(answer.body, size) || !read_line(line)) return false;
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }

 private:
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // More bytes into pending_; false at the end of the connection, an error
  // or no byte within the wait.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(wait_).count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool read_head(std::string& head) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    return true;
  }

  static void parse_head(const std::string& head, WireAnswer& answer) {
    std::size_t start = 0;
    bool first = true;
    while (start <= head.size()) {
      std::size_t end = head.find("\r\n", start);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(start, end - start);
      if (first) {
        answer.status_line = line;
        answer.status = line.size() >= 12 ? std::stoi(line.substr(9, 3)) : 0;
        first = false;
      } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        answer.headers.emplace_back(line.substr(0, colon), value);
      }
      start = end + 2;
    }
  }

  bool read_exact(std::string& out, std::size_t n) {
    while (pending_.size() < n)
      if (!fill()) return false;
    out.append(pending_, 0, n);
    pending_.erase(0, n);
    return true;
  }

  bool read_line(std::string& line) {
    std::size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos)
      if (!fill()) return false;
    line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return true;
  }

  // The chunks until the last one (true: the connection may be reused), or
  // until `enough` holds (false: the stream is left unread).
  bool read_chunked(WireAnswer& answer, const std::function<bool(const std::string&)>& enough) {
    for (;;) {
      if (enough && enough(answer.body)) {
        answer.stream_cut = true;
        return false;
      }
      std::string line;
      if (!read_line(line)) return false;
      const std::size_t size = std::stoull(line, nullptr, 16);
      if (size == 0) {
        while (read_line(line) && !line.empty()) {
        }
        return true;
      }
      if (!read_exact(answer.body, size) || !read_line(line)) return false;
    }
  }

  void read_to_end(std::string& out) {
    while (fill()) {
    }
    out += pending_;
    pending_.clear();
  }

  int port_;
  std::chrono::seconds wait_;
  int fd_ = -1;
  std::string pending_;
};

}  // namespace zantrel::server::test
