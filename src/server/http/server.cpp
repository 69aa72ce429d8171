// The only file that includes cpp-httplib (0.11.4, Debian). What it relies
// on of that version:
// - every request passes the pre-routing handler before its body is read;
//   requests without a body are answered there, the others by catch-all
//   content-reader handlers that read the body themselves (a size limit for
//   chunked bodies too, raw bytes of a multipart body on raw routes);
// - the Request object there is a mutable local of the library, so the
//   pre-routing handler may edit it: it drops Accept-Encoding and Range
//   (answers go out whole and uncompressed; the library would otherwise
//   compress or slice them, and buffer event streams in a compressor),
//   and hides a multipart Content-Type from the library on raw routes;
// - an exception inside a content provider aborts the process, so the
//   stream wrapper catches everything;
// - stop() waits for every connection thread, so streams watch our stop
//   signal;
// - it listens with a backlog of 5, which bursts of connections overflow;
//   the subclass listens again with the system's maximum;
// - process_and_close_socket is virtual and process_request protected: the
//   subclass runs each connection's keep-alive loop itself, on its own
//   socket stream, so idle connections end at once on stop and a stream
//   can tell when its client has gone.
#include "server/http/server.h"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/ascii.h"
#include "server/http/dispatch.h"

namespace zantrel::web {
namespace {

// Where the library would see a multipart type on a raw route, the type
// travels under this name instead and is restored for the handler.
constexpr const char* kHiddenContentType = "X-Zantrel-Raw-Content-Type";

// Headers the library adds to every request.
bool is_library_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

bool expects_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

thread_local int t_connection_socket = -1;
// Set when a body could not be read whole: the connection is closed after
// the answer, as the rest of the stream cannot be trusted.
thread_local bool t_close_after_answer = false;

struct StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> stopping{false};

  void raise() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
  }
};

// One connection's socket as the library's Stream: buffered reads, writes
// without SIGPIPE, time-outs on both.
class SocketStream : public httplib::Stream {
 public:
  SocketStream(int fd, int read_timeout_ms, int write_timeout_ms)
      : fd_(fd), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override { return wait_for(POLLIN, read_timeout_ms_); }
  bool is_writable() const override { return wait_for(POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < len_) {
      const size_t n = std::min(size, len_ - pos_);
      std::memcpy(ptr, buffer_ + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    if (size >= sizeof buffer_) return receive(ptr, size);
    const ssize_t n = receive(buffer_, sizeof buffer_);
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
    pos_ = std::min(size, len_);
    std::memcpy(ptr, buffer_, pos_);
    return static_cast<ssize_t>(pos_);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) describe(a, len, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) describe(a, len, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // True when bytes are waiting in the read buffer (a pipelined request).
  bool has_buffered() const { return pos_ < len_; }

 private:
  bool wait_for(short events, int timeout_ms) const {
    pollfd p{fd_, events, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }
  ssize_t receive(char* ptr, size_t size) {
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  static void describe(const sockaddr_storage& a, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      ip = host;
    }
    if (a.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    else if (a.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  }

  int fd_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  char buffer_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// The library's server with our own connection loop: the keep-alive wait
// also wakes when the server stops (a pipe), so stop() never waits for idle
// connections, and each connection thread knows its socket.
class HttpServer : public httplib::Server {
 public:
  HttpServer() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~HttpServer() override {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void set_timeouts(int keep_alive_sec, int read_sec, int write_sec) {
    keep_alive_ms_ = keep_alive_sec * 1000;
    read_ms_ = read_sec * 1000;
    write_ms_ = write_sec * 1000;
  }
  // The library listens with a backlog of 5: a burst of new connections
  // would have its SYNs dropped and retried a second later. Listening again
  // sets the system's maximum.
  void raise_backlog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
  // Wakes every connection waiting between requests; they close.
  void wake_idle() {
    stopping_ = true;
    if (wake_[1] >= 0) {
      const char c = 1;
      [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    t_connection_socket = sock;
    bool ok = false;
    try {
      SocketStream stream(sock, read_ms_, write_ms_);
      size_t count = keep_alive_max_count_;
      while (count > 0 && !stopping_ && svr_sock_ != INVALID_SOCKET && next_request(sock, stream)) {
        bool connection_closed = false;
        t_close_after_answer = false;
        ok = process_request(stream, count == 1, connection_closed, nullptr);
        if (!ok || connection_closed || t_close_after_answer) break;
        --count;
      }
    } catch (...) {
      ok = false;
    }
    t_connection_socket = -1;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Waits for the next request's first bytes, the keep-alive time-out or
  // the stop signal.
  bool next_request(int sock, const SocketStream& stream) const {
    if (stream.has_buffered()) return true;
    pollfd p[2] = {{sock, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int rc;
    do {
      rc = ::poll(p, wake_[0] >= 0 ? 2 : 1, keep_alive_ms_);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0 || stopping_) return false;
    return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  int keep_alive_ms_ = 5000;
  int read_ms_ = 30000;
  int write_ms_ = 10000;
};

// The sink handed to stream producers.
class ChunkSink : public StreamSink {
 public:
  ChunkSink(httplib::DataSink& sink, StopSignal& stop, int fd) : sink_(sink), stop_(stop), fd_(fd) {}

  bool write(std::string_view data) override {
    if (failed_ || stop_.stopping) return false;
    if (data.empty()) return open();
    if (!sink_.write(data.data(), data.size())) failed_ = true;
    return !failed_;
  }

  bool open() override {
    if (failed_ || stop_.stopping) return false;
    if (fd_ >= 0) {
      pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
        failed_ = true;
      }
    }
    return !failed_;
  }

  bool wait(std::chrono::milliseconds timeout) override {
    {
      std::unique_lock lock(stop_.mutex);
      stop_.cv.wait_for(lock, timeout, [&] { return stop_.stopping.load(); });
    }
    return open();
  }

  bool stopping() const override { return stop_.stopping; }
  bool failed() const { return failed_; }

 private:
  httplib::DataSink& sink_;
  StopSignal& stop_;
  int fd_;
  bool failed_ = false;
};

std::string bind_failure(const std::string& host, int port) {
  // The library reports no reason; a probe with the same address finds it.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string where = "('" + host + "', " + std::to_string(port) + ")";
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    return "error while attempting to bind on address " + where + ": " + ascii_lower(gai_strerror(rc));
  }
  int err = 0;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
    } else if (::listen(fd, 1) != 0) {
      err = errno;
    } else {
      err = 0;
    }
    ::close(fd);
    if (err != 0) break;
  }
  ::freeaddrinfo(found);
  if (err == 0) return "error while attempting to bind on address " + where;
  return "[Errno " + std::to_string(err) + "] error while attempting to bind on address " + where + ": " +
         ascii_lower(std::strerror(err));
}

}  // namespace

class ServerCore {
 public:
  ServerCore(RouteTable routes, ServerOptions options)
      : dispatcher_(std::move(routes), std::move(options)) {
    configure();
  }

  ~ServerCore() { stop(); }

  void bind() {
    std::lock_guard lock(mutex_);
    if (bound_) return;
    const auto& o = dispatcher_.options();
    int port = o.port;
    if (o.port == 0) {
      port = http_.bind_to_any_port(o.host);
      if (port < 0) throw BindError(bind_failure(o.host, 0));
    } else if (!http_.bind_to_port(o.host, o.port)) {
      throw BindError(bind_failure(o.host, o.port));
    }
    http_.raise_backlog();
    port_ = port;
    dispatcher_.set_bound(port);
    bound_ = true;
  }

  int port() const { return port_; }

  void start() {
    bind();
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || serving_) return;
    serving_ = true;
    thread_ = std::thread([this] { run(); });
  }

  void serve() {
    bind();
    {
      std::lock_guard lock(mutex_);
      if (thread_.joinable() || serving_) return;
      serving_ = true;
    }
    run();
  }

  void stop() {
    stop_->raise();
    {
      std::unique_lock lock(mutex_);
      // The library ignores stop() until its accept loop runs.
      while (serving_ && !http_.is_running() && !finished_) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
      }
    }
    http_.wake_idle();
    http_.stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return !serving_ || finished_; });
  }

  bool stopping() const { return stop_->stopping; }
  const ServerOptions& options() const { return dispatcher_.options(); }

 private:
  void run() {
    http_.listen_after_bind();
    std::lock_guard lock(mutex_);
    finished_ = true;
    done_cv_.notify_all();
  }

  void configure() {
    const auto& o = dispatcher_.options();
    const int threads = std::max(1, o.connection_threads);
    http_.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    http_.set_socket_options([](socket_t sock) {
      // Not SO_REUSEPORT: a second server on a taken port must fail.
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http_.set_tcp_nodelay(true);
    http_.set_keep_alive_max_count(static_cast<size_t>(std::max(1, o.keep_alive_max_count)));
    http_.set_timeouts(std::max(0, o.keep_alive_timeout_sec), std::max(1, o.read_timeout_sec),
                       std::max(1, o.write_timeout_sec));
    http_.set_payload_max_length(o.max_body_bytes);

    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return pre_route(const_cast<httplib::Request&>(req), res);
    });
    auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { answer_with_body(req, res, reader); };
    const std::string any = "[\\s\\S]*";
    http_.Post(any, with_body);
    http_.Put(any, with_body);
    http_.Patch(any, with_body);
    http_.Delete(any, with_body);
    http_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.headers.clear();
      res.status = 500;
      res.set_content("Internal Server Error", "text/plain; charset=utf-8");
    });
  }

  httplib::Server::HandlerResponse pre_route(httplib::Request& req, httplib::Response& res) {
    req.headers.erase("Accept-Encoding");
    req.headers.erase(kHiddenContentType);
    req.ranges.clear();
    if (expects_body(req.method)) {
      if (req.is_multipart_form_data() && dispatcher_.body_mode(req.method, req.path) == BodyMode::raw) {
        const std::string type = req.get_header_value("Content-Type");
        req.headers.erase("Content-Type");
        req.headers.emplace(kHiddenContentType, type);
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // The library reads no body for these methods; one that was sent
    // anyway would be taken for the next request, so the connection ends.
    const std::string length = req.get_header_value("Content-Length");
    if ((!length.empty() && length != "0") || req.has_header("Transfer-Encoding")) t_close_after_answer = true;
    Request request = to_request(req);
    write(dispatcher_.handle(request), res);
    return httplib::Server::HandlerResponse::Handled;
  }

  void answer_with_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Request request = to_request(req);
    read_body(req, res, reader, request);
    write(dispatcher_.handle(request), res);
  }

  Request to_request(const httplib::Request& req) const {
    Request r;
    r.method_ = req.method;
    r.path_ = req.path;
    r.target_ = req.target;
    for (const auto& [k, v] : req.headers) {
      if (is_library_header(k)) continue;
      if (k == kHiddenContentType) r.headers_.emplace_back("Content-Type", v);
      else r.headers_.emplace_back(k, v);
    }
    for (const auto& [k, v] : req.params) r.query_.emplace_back(k, v);
    r.client_host_ = req.remote_addr;
    r.client_port_ = req.remote_port;
    return r;
  }

  void read_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                 Request& request) const {
    const bool chunked = ascii_lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    if (!req.has_header("Content-Length") && !chunked) return;  // no body
    const std::size_t limit = dispatcher_.options().max_body_bytes;
    std::size_t total = 0;
    bool too_large = false;
    const bool form = dispatcher_.body_mode(req.method, req.path) == BodyMode::form;
    bool ok = true;
    if (form && req.is_multipart_form_data()) {
      constexpr std::size_t kMaxParts = 1000;
      auto& parts = request.form_;
      bool too_many = false;
      ok = reader(
          [&](const httplib::MultipartFormData& head) {
            if (too_large || too_many) return true;
            if (parts.size() >= kMaxParts) {
              too_many = true;  // a broken form: nothing more is kept
              parts.clear();
              return true;
            }
            FormPart p;
            p.name = head.name;
            if (!head.filename.empty()) p.filename = head.filename;
            p.content_type = head.content_type;
            parts.push_back(std::move(p));
            return true;
          },
          [&](const char* data, size_t n) {
            total += n;
            if (too_large || total > limit) {
              if (!too_large) parts.clear();
              too_large = true;
              return true;
            }
            if (!parts.empty() && !too_many) parts.back().content.append(data, n);
            return true;
          });
      // An empty body is an empty form, not a broken one.
      if (!ok && res.status != 413 && req.get_header_value("Content-Length") != "0") {
        request.form_error_ = true;
        t_close_after_answer = true;
      }
      if (too_many) request.form_error_ = true;
    } else {
      ok = reader([&](const char* data, size_t n) {
        total += n;
        if (too_large || total > limit) {
          if (!too_large) std::string().swap(request.body_);
          too_large = true;
          return true;
        }
        request.body_.append(data, n);
        return true;
      });
      if (ok && form && !too_large &&
          ascii_lower(req.get_header_value("Content-Type")).rfind("application/x-www-form-urlencoded", 0) == 0) {
        httplib::Params fields;
        httplib::detail::parse_query_text(request.body_, fields);
        for (auto& [k, v] : fields) request.form_.push_back(FormPart{k, std::nullopt, "", v});
      }
      if (!ok && res.status != 413) {
        request.body_invalid_ = true;
        t_close_after_answer = true;
      }
    }
    if (!ok && res.status == 413) too_large = true;
    request.body_too_large_ = too_large;
  }

  void write(Response r, httplib::Response& res) {
    res.headers.clear();
    res.status = r.status;
    for (auto& [k, v] : r.headers) res.headers.emplace(std::move(k), std::move(v));
    if (r.is_stream()) {
      auto producer = std::make_shared<StreamProducer>(std::move(r.producer));
      auto stop = stop_;
      auto ran = std::make_shared<bool>(false);
      res.set_chunked_content_provider(
          r.content_type, [producer, stop, ran](size_t, httplib::DataSink& sink) noexcept -> bool {
            // Nothing may leave a content provider: the library would end
            // the process.
            try {
              if (*ran) {
                sink.done();
                return true;
              }
              *ran = true;
              ChunkSink out(sink, *stop, t_connection_socket);
              (*producer)(out);
              if (out.failed()) return false;
              sink.done();
              return true;
            } catch (const std::exception& e) {
              const std::string line = std::string("Exception in stream: ") + e.what() + "\n";
              std::fwrite(line.data(), 1, line.size(), stderr);
            } catch (...) {
            }
            return false;
          });
      return;
    }
    if (!r.content_type.empty()) res.headers.emplace("Content-Type", r.content_type);
    res.body = std::move(r.body);
  }

  Dispatcher dispatcher_;
  HttpServer http_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::thread thread_;
  bool bound_ = false;
  bool serving_ = false;
  bool finished_ = false;
  int port_ = 0;
};

Server::Server(RouteTable routes, ServerOptions options)
    : core_(std::make_unique<ServerCore>(std::move(routes), std::move(options))) {}
Server::~Server() = default;
void Server::bind() { core_->bind(); }
int Server::port() const { return core_->port(); }
void Server::start() { core_->start(); }
void Server::serve() { core_->serve(); }
void Server::stop() { core_->stop(); }
bool Server::stopping() const { return core_->stopping(); }
const ServerOptions& Server::options() const { return core_->options(); }

}  // namespace zantrel::web
