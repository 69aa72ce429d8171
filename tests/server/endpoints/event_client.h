#pragma once
// A client of the event stream on a plain socket: it sends the request,
// reads the answer on a thread of its own, undoes the chunked framing and
// splits the body into frames. Hanging up (close()) is what a browser that
// leaves does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace zantrel::server::test {

// A connected socket to 127.0.0.1:port with `request` sent; -1 on failure.
// `receive_buffer`: the socket's receive buffer when above 0.
inline int connect_and_send(int port, const std::string& request, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string events_request(const std::string& target = "/api/events") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
}

class EventClient {
 public:
  explicit EventClient(int port, const std::string& target = "/api/events", int receive_buffer = 0)
      : fd_(connect_and_send(port, events_request(target), receive_buffer)) {
    if (fd_ >= 0) reader_ = std::thread([this] { read_loop(); });
  }
  ~EventClient() { close(); }
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Stops reading until resume(): a client that falls behind.
  void pause() { paused_ = true; }
  void resume() { paused_ = false; }

  // Hangs up and stops reading.
  void close() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string head() const {
    std::lock_guard lock(mutex_);
    return head_;
  }
  // The decoded body so far.
  std::string body() const {
    std::lock_guard lock(mutex_);
    return body_;
  }
  // True once the server ended the answer (last chunk) or the connection.
  bool ended() const { return ended_; }

  // The JSON of every "data: " frame so far, in order.
  std::vector<Json> records() const {
    std::vector<Json> out;
    const std::string text = body();
    for (std::size_t at = 0; (at = text.find("data: ", at)) != std::string::npos;) {
      const std::size_t end = text.find("\n\n", at);
      if (end == std::string::npos) break;
      if (at == 0 || text[at - 1] == '\n') {
        const std::string data = text.substr(at + 6, end - at - 6);
        if (data != "{}") out.push_back(parse_json(data));
      }
      at = end + 2;
    }
    return out;
  }

  // Waits until `done(body)` holds or `limit` passes; returns whether it held.
  bool wait_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(body())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool wait_for_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_until([&](const std::string& b) { return b.find(text) != std::string::npos; }, limit);
  }

 private:
  void read_loop() {
    std::string raw;
    bool in_body = false;
    char buf[16384];
    while (!stop_) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      if (!in_body) {
        const std::size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        head_ = raw.substr(0, end + 2);
        raw.erase(0, end + 4);
        in_body = true;
      }
      // Chunks: "<hex size>\r\n<data>\r\n", ended by a chunk of size 0.
      for (;;) {
        const std::size_t line = raw.find("\r\n");
        if (line == std::string::npos) break;
        const std::size_t size = std::strtoul(raw.substr(0, line).c_str(), nullptr, 16);
        if (size == 0) {
          ended_ = true;
          break;
        }
        if (raw.size() < line + 2 + size + 2) break;
        body_.append(raw, line + 2, size);
        raw.erase(0, line + 2 + size + 2);
      }
      if (ended_) break;
    }
    ended_ = true;
  }

  int fd_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  std::string head_, body_;
};

}  // namespace zantrel::server::test
