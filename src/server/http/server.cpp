// The engine under the route layer: Boost.Asio for sockets and the event
// loop, Boost.Beast's parser for request heads and bodies (message_parser.h).
// The only file besides request_head.cpp that includes them.
//
// A connection belongs to one side at a time. The event loop (a strand per
// connection) reads its head and body; once the request is whole, a request
// thread takes it over, runs the route layer and writes the answer itself
// when the socket takes it at once (the common case, no hand-back). Only
// then does it start the next read, so no asynchronous operation of the
// connection is ever pending while a request thread owns it. Time limits
// are kept by one sweep over all connections, four times a second: it shuts
// the socket of a connection past its deadline down, which ends the pending
// read or write. Streams pulled by the loop (Response::pull_stream) and
// slow answers are written by the loop.
#include "server/http/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/ascii.h"
#include "common/http_status.h"
#include "server/http/chunked_body.h"
#include "server/http/dispatch.h"
#include "server/http/message_parser.h"
#include "server/http/multipart.h"

namespace zantrel::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 16 * 1024;
// A chunk line of a request body (size and extensions) may be this long.
constexpr std::size_t kMaxChunkLine = 4 * 1024;
// Budget is taken in steps of this size for bodies of unknown length.
constexpr std::size_t kBudgetStep = 1024 * 1024;
// After an answer that ends the connection, what the client still sends is
// read and dropped for a while, so that it gets to read the answer (closing
// with unread bytes would reset the connection and lose the answer).
constexpr auto kLinger = 2s;
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr auto kSweepInterval = 250ms;
// How long a request thread that has answered waits for the same client's
// next request (given up at once when another request needs the thread).
constexpr int kStayWindowMs = 100;

// Set on the request threads.
thread_local bool t_request_thread = false;

bool expects_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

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

// The request threads: a bounded pool. A thread that waits a moment for
// its connection's next request (Connection::next_on_this_thread) counts as
// lingering: a job that finds no idle thread wakes one of those through
// `wake_fd`, which then gives its connection back to the loop and takes the
// job.
class RequestPool {
 public:
  explicit RequestPool(int threads) : wake_fd_(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)) {
    for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] {
      t_request_thread = true;
      work();
    });
  }
  ~RequestPool() {
    stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void post(std::function<void()> job) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      ++queued_;
      wake = idle_ > 0;
    }
    if (wake) {
      cv_.notify_one();
    } else if (lingering_ > 0 && wake_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
  }

  // A thread begins or ends waiting for its connection. begin_linger() is
  // false when a job waits that no idle thread is about to take (this
  // thread should take it instead).
  bool begin_linger() {
    ++lingering_;
    if (queued_ <= idle_ && wake_fd_ >= 0) return true;  // every waiting job has a thread coming
    --lingering_;
    return false;
  }
  void end_linger() { --lingering_; }
  // True when a job waits that no idle thread will take.
  bool needs_thread() const { return queued_ > idle_; }
  int wake_fd() const { return wake_fd_; }
  // Takes one wake-up token, if any is left.
  void take_wake() {
    std::uint64_t token;
    [[maybe_unused]] auto n = ::read(wake_fd_, &token, sizeof token);
  }

  // Runs what is queued, then ends the threads.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
      else if (t.joinable()) t.detach();
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        --queued_;
      }
      job();  // jobs catch everything themselves
    }
  }

  const int wake_fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::atomic<int> idle_{0};
  std::atomic<int> queued_{0};
  std::atomic<int> lingering_{0};
  bool stopped_ = false;
};

// The server-wide budget of request bodies in flight, and of answers that
// wait for a slow reader. One client address holds at most `per_client`
// of it.
class BodyBudget {
 public:
  BodyBudget(std::size_t limit, std::size_t per_client) : limit_(limit), per_client_limit_(per_client) {}
  // False when `n` more would pass the server's budget or the client's share.
  bool take(const std::string& client, std::size_t n) {
    std::lock_guard lock(mutex_);
    std::size_t& mine = per_client_[client];
    if (n > limit_ || used_ > limit_ - n || n > per_client_limit_ || mine > per_client_limit_ - n) {
      if (mine == 0) per_client_.erase(client);
      return false;
    }
    used_ += n;
    mine += n;
    return true;
  }
  // Counts memory that is taken already (an answer computed for a client
  // that does not read it), however full the budget is.
  void charge(const std::string& client, std::size_t n) {
    std::lock_guard lock(mutex_);
    used_ += n;
    per_client_[client] += n;
  }
  void give(const std::string& client, std::size_t n) {
    if (n == 0) return;
    std::lock_guard lock(mutex_);
    used_ -= n;
    auto it = per_client_.find(client);
    if (it != per_client_.end() && (it->second -= n) == 0) per_client_.erase(it);
  }

 private:
  const std::size_t limit_;
  const std::size_t per_client_limit_;
  std::mutex mutex_;
  std::size_t used_ = 0;
  std::unordered_map<std::string, std::size_t> per_client_;
};

// One request's (or one pending answer's) part of the budget, counted
// against its client; given back when it ends.
struct BudgetLease final : BodyBudgetHold {
  BudgetLease(BodyBudget& b, std::string c) : budget(b), client(std::move(c)) {}
  ~BudgetLease() override { budget.give(client, held); }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  bool take_more(std::size_t n) override { return grow_to(held + n); }
  bool grow_to(std::size_t n) {
    if (n <= held) return true;
    const std::size_t more = std::max(n - held, std::min(kBudgetStep, std::numeric_limits<std::size_t>::max() - held));
    if (!budget.take(client, more)) {
      // The last step may be cut to what the share has left.
      if (n - held == more || !budget.take(client, n - held)) return false;
      held = n;
      return true;
    }
    held += more;
    return true;
  }
  void charge(std::size_t n) {
    budget.charge(client, n);
    held += n;
  }
  BodyBudget& budget;
  const std::string client;
  std::size_t held = 0;
};

std::size_t percent_of(std::size_t total, int percent) {
  const auto p = static_cast<std::size_t>(std::clamp(percent, 1, 100));
  return total / 100 * p + total % 100 * p / 100;
}

// A keep-alive comment of an event stream: a line that clients ignore.
constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";
// Descriptors the process keeps for what is not a connection (files, the
// store, models, pipes, the loop's own).
constexpr rlim_t kReservedDescriptors = 64;
constexpr auto kAcceptBackoffFirst = 50ms;
constexpr auto kAcceptBackoffMost = 1000ms;

std::string status_line(int status) {
  std::string_view reason = http_reason_phrase(status);
  if (reason.empty()) reason = "Unknown";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

// A fixed answer of the engine itself (no request to route): JSON with a
// detail, and close.
std::string engine_answer(int status, const std::string& detail, const char* extra_headers = "") {
  const std::string body = dump_pretty(Json{{"detail", detail}});
  return status_line(status) + "Content-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Sends as much as the socket takes now; the count sent, or -1 when the
// connection failed.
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

void report_stream_failure(const char* what) {
  const std::string line = std::string("Exception in stream: ") + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Without taking memory (this may be how the failure came about).
void report_loop_failure(const char* what) noexcept {
  std::fputs("Exception in the event loop: ", stderr);
  std::fputs(what, stderr);
  std::fputs("\n", stderr);
}

}  // namespace

class Connection;

class ServerCore {
 public:
  ServerCore(RouteTable routes, ServerOptions options)
      : dispatcher_(std::move(routes), std::move(options)),
        budget_(dispatcher_.options().body_budget_bytes,
                percent_of(dispatcher_.options().body_budget_bytes, dispatcher_.options().body_budget_per_client_percent)),
        loop_strand_(asio::make_strand(io_)),
        acceptor_(loop_strand_),
        sweep_timer_(loop_strand_),
        accept_timer_(loop_strand_),
        max_connections_(dispatcher_.options().max_connections) {}

  ~ServerCore() { stop(); }

  void bind();
  int port() const { return port_; }
  void start();
  void serve();
  void stop();
  bool stopping() const { return stop_->stopping; }
  const ServerOptions& options() const { return dispatcher_.options(); }

 private:
  friend class Connection;

  void accept();
  void accept_later();
  void sweep();
  // A connection of the client that holds the most, to make room for one
  // from `newcomer` (mutex_ held): the oldest idle keep-alive connection,
  // else the oldest connection not running a request of the address with
  // the most connections, when that is more than `newcomer` would hold.
  std::shared_ptr<Connection> victim_for(const std::string& newcomer);
  // The connection's slot is free (its answer is whole; what is left is
  // dropping input, or it closed). Once per connection.
  void uncount(Connection& c);
  void release(Connection& c) {
    std::lock_guard lock(mutex_);
    uncount(c);
  }
  // Whether an event stream may start on `c`; may end the oldest stream of
  // the client holding the most when all streams are taken.
  bool admit_stream(Connection& c);
  void run_loop(bool on_this_thread);
  void begin_serving(bool on_this_thread);  // bind, then the loop unless already serving
  void run_io();
  void forget(Connection* c, const std::string& address);

  Dispatcher dispatcher_;
  BodyBudget budget_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> loop_strand_;  // the acceptor's and the sweep's
  tcp::acceptor acceptor_;
  asio::steady_timer sweep_timer_;
  asio::steady_timer accept_timer_;  // backing off when descriptors run out
  Clock::duration accept_backoff_ = Clock::duration::zero();
  std::unique_ptr<RequestPool> pool_;
  std::vector<std::thread> io_threads_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable cv_;
  std::list<std::weak_ptr<Connection>> connections_;  // oldest first
  std::unordered_map<std::string, int> per_client_;   // counted connections
  int counted_ = 0;
  int max_connections_;  // held under the descriptor limit
  int streams_ = 0;
  std::unordered_map<std::string, int> streams_per_client_;
  bool bound_ = false;
  bool serving_ = false;
  bool finished_ = false;
  int port_ = 0;
};

// ---------------------------------------------------------------- connection

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { head, body, handling, writing, streaming, lingering, closed };

  Connection(ServerCore& core, tcp::socket socket, std::string address, int port)
      : core_(core),
        opt_(core.dispatcher_.options()),
        socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        stream_timer_(strand_),
        address_(std::move(address)),
        client_port_(port),
        fd_(socket_.native_handle()) {}

  std::list<std::weak_ptr<Connection>>::iterator registry;
  const std::string& address() const { return address_; }

  void start() {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
    begin_message(Clock::now() + std::chrono::seconds(opt_.head_timeout_sec));
    read_more();
  }

  // The sweep: past the deadline of the current phase, the socket is shut
  // down, which ends its pending read or write. A stream has a deadline only
  // while the client has not taken its last write (one waiting for its next
  // bytes may wait as long as it likes).
  //
  // A body must also keep the least rate; one that does not is answered
  // 408 by its own side. An event stream whose client takes no byte of what
  // was sent (keep-alive comments included) for the write time-out is
  // dropped even while no write is pending.
  // True when it shut the socket down (its slot is free from now on).
  bool sweep(Clock::time_point now) {
    std::shared_ptr<ClientPresence> watched;
    bool slow = false, shut = false;
    {
      std::lock_guard lock(close_mutex_);
      if (closed_) return false;
      const Phase p = phase_.load();
      if (p == Phase::handling) {
        watched = watched_;
        if (watched && !probe_sent_ && !http10_) probe_half_closed();
      } else if (p == Phase::streaming && !stream_writing_) {
        shut = event_stream_ && takes_nothing(now);
      } else if (now >= Clock::time_point(Clock::duration(deadline_.load()))) {
        shut = true;
      } else if (p == Phase::body) {
        slow = below_rate(now);
      }
      if (shut) ::shutdown(fd_, SHUT_RDWR);
    }
    if (slow) {
      too_slow_ = true;
      auto self = shared_from_this();
      asio::post(strand_, [self] {
        if (self->phase_ != Phase::body) return;  // whole by now
        boost::system::error_code ec;
        self->socket_.cancel(ec);  // the pending read ends; on_read answers
      });
    }
    // While a handler runs nothing reads the socket: a look at it tells
    // whether the client has gone, and so wakes what waits on its behalf
    // (ClientPresence::on_gone). The presence stops looking before the
    // socket closes, so this never looks at a reused descriptor.
    if (watched) watched->gone();
    return shut;
  }

  // Makes room for another client: the socket is shut down, which ends
  // what is pending on it. (Never one running a request: see victim_for.)
  void evict() {
    std::lock_guard lock(close_mutex_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
  }

  // The server stops: waiting, reading and streaming connections end now;
  // those with a request in progress end after its answer.
  void stop() {
    std::lock_guard lock(close_mutex_);
    if (closed_) return;
    const Phase p = phase_.load();
    if (p != Phase::handling && p != Phase::writing) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  friend class ServerCore;

  void set_deadline(Clock::time_point t) { deadline_ = t.time_since_epoch().count(); }

  // A client that has sent its whole request may half-close its side and
  // still read the answer; one that closed altogether cannot. Both show
  // the same end of input. While the handler runs, such a client is sent an
  // interim answer (100 Continue, which every HTTP/1.1 client reads past):
  // a closed socket answers it with a reset, which the presence then sees.
  // (close_mutex_ held.)
  void probe_half_closed() {
    pollfd p{fd_, static_cast<short>(POLLRDHUP), 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLRDHUP) || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
    static constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
    send_now(fd_, kProbe.data(), kProbe.size());
    probe_sent_ = true;
  }

  // probe_half_closed from the presence's look while the handler runs; true
  // when the probe went out now. Never waits for close_mutex_ (the presence
  // holds its own lock here): when it is taken, the next sweep probes.
  bool probe_now() {
    std::unique_lock lock(close_mutex_, std::try_to_lock);
    if (!lock || closed_ || probe_sent_ || http10_ || !watched_ || phase_ != Phase::handling) return false;
    probe_half_closed();
    return probe_sent_;
  }

  // True when the body fell below the least rate over its last window, its
  // first window aside. (close_mutex_ held.)
  bool below_rate(Clock::time_point now) {
    if (opt_.body_min_rate == 0 || now < rate_check_at_) return false;
    const std::size_t received = body_received_;
    const auto window = std::chrono::seconds(std::max(1, opt_.body_rate_window_sec));
    if (rate_measuring_ &&
        received - rate_bytes_ < opt_.body_min_rate * static_cast<std::size_t>(std::max(1, opt_.body_rate_window_sec)))
      return true;
    rate_measuring_ = true;
    rate_bytes_ = received;
    rate_check_at_ = now + window;
    return false;
  }

  // True when bytes of the stream have waited in the socket, not one of
  // them taken by the client, for the write time-out. (close_mutex_ held.)
  bool takes_nothing(Clock::time_point now) {
    int outstanding = 0;
    if (::ioctl(fd_, SIOCOUTQ, &outstanding) != 0 || outstanding <= 0) {
      stall_since_ = Clock::time_point{};
      return false;
    }
    const std::size_t taken = stream_written_ - static_cast<std::size_t>(outstanding);
    if (stall_since_ == Clock::time_point{} || taken != taken_seen_) {
      taken_seen_ = taken;
      stall_since_ = now;
      return false;
    }
    return now - stall_since_ >= std::chrono::seconds(opt_.write_timeout_sec);
  }

  // Ready for the next request: a fresh parser and request; the head must
  // be whole by `head_deadline` once it has begun.
  void begin_message(Clock::time_point first_byte_deadline) {
    parser_.emplace(HeadLimits{opt_.max_head_bytes, opt_.max_header_fields});
    parser_->eager(false);
    request_.reset();
    total_ = 0;
    too_large_ = false;
    over_budget_ = false;
    form_ = FormKind::none;
    if (in_.size() == 0 && in_.capacity() > 4 * kReadChunk) in_.shrink_to_fit();
    multipart_.reset();
    chunks_.reset();
    lease_.reset();
    head_begun_ = false;
    set_deadline(first_byte_deadline);
    phase_ = Phase::head;
  }

  void read_more() {
    auto self = shared_from_this();
    socket_.async_read_some(in_.prepare(kReadChunk),
                            asio::bind_executor(strand_, [self](const boost::system::error_code& ec, std::size_t n) {
                              self->on_read(ec, n);
                            }));
  }

  void on_read(const boost::system::error_code& ec, std::size_t n) {
    if (too_slow_.exchange(false) && phase_ == Phase::body) {
      refuse(408, "Request body too slow");
      return;
    }
    if (ec == asio::error::operation_aborted && phase_ != Phase::closed) {
      read_more();  // cancelled for a body that was too slow, and is no more
      return;
    }
    if (ec) {
      close();
      return;
    }
    in_.commit(n);
    if (phase_ == Phase::lingering) {
      lingered_ += n;
      in_.consume(in_.size());
      if (lingered_ > kLingerBytes) close();
      else read_more();
      return;
    }
    if (phase_ == Phase::body) set_deadline(Clock::now() + std::chrono::seconds(opt_.body_idle_timeout_sec));
    // Nothing may leave a handler of the loop; what fails here (memory for
    // a body) ends this connection only.
    try {
      parse();
    } catch (...) {
      close();
    }
  }

  // Feeds what is buffered to the parser; reads more, refuses, or hands the
  // whole request to a request thread. Runs on whichever side owns the
  // connection.
  void parse() {
    while (true) {
      if (phase_ == Phase::head && !head_begun_ && in_.size() > 0) {
        head_begun_ = true;
        idle_keep_alive_ = false;
        set_deadline(Clock::now() + std::chrono::seconds(opt_.head_timeout_sec));
      }
      if (chunks_) {
        read_chunks();
        return;
      }
      boost::beast::error_code ec;
      const std::size_t used = in_.size() ? parser_->put(in_.data(), ec) : 0;
      in_.consume(used);
      if (over_budget_) {
        refuse(503, "Server busy: too many request bodies in flight; retry later", "Retry-After: 1\r\n");
        return;
      }
      if (ec == boost::beast::http::error::need_more || (!ec && in_.size() == 0 && !parser_->is_done() && used == 0)) {
        if (phase_ == Phase::head && in_.size() > opt_.max_head_bytes) {
          refuse(431, "Request Header Fields Too Large");
          return;
        }
        read_more();
        return;
      }
      if (ec) {
        if (!parser_->is_header_done()) {
          refuse(parser_->refusal_status(ec), parser_->refusal_reason(ec));
        } else {
          // A body that breaks off or does not parse: answered, and the
          // rest of the stream cannot be trusted.
          request_->body_invalid_ = true;
          close_after_ = true;
          dispatch();
        }
        return;
      }
      if (phase_ == Phase::head && parser_->is_header_done()) {
        if (!on_head()) return;
        if (phase_ != Phase::body) return;  // answered without a body
        if (chunks_) continue;
        parser_->eager(true);
        if (parser_->is_done()) {
          finish_body();
          return;
        }
        continue;
      }
      if (parser_->is_done()) {
        finish_body();
        return;
      }
      if (used == 0) {
        read_more();
        return;
      }
    }
  }

  // The head is whole: the request, its limits and its body's destination.
  // False when it was answered already.
  bool on_head() {
    RequestHead& head = parser_->head();
    auto request = std::make_unique<Request>();
    request->method_ = std::move(head.method);
    request->target_ = std::move(head.target);
    const std::string_view target = request->target_;
    const std::size_t q = target.find('?');
    request->path_ = decode_url_text(target.substr(0, q), false);
    if (q != std::string_view::npos) request->query_ = parse_query_text(target.substr(q + 1));
    request->headers_ = std::move(head.headers);
    request->client_host_ = address_;
    request->client_port_ = client_port_;
    const int fd = fd_;
    http10_ = head.version == 10;
    // Gone: reset or closed. The end of input alone is a half-close, which
    // an HTTP/1.1 client may make after its request (probe_half_closed).
    const short gone_events = static_cast<short>(POLLHUP | POLLERR | POLLNVAL | (http10_ ? POLLRDHUP : 0));
    // An end of input seen while the handler runs is probed at once, so a
    // client that closed before its handler looked is found gone then, not
    // only at the next sweep.
    presence_ = std::make_shared<ClientPresence>([fd, gone_events, weak = weak_from_this()] {
      pollfd p{fd, static_cast<short>(POLLRDHUP), 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      if (p.revents & gone_events) return true;
      if (!(p.revents & POLLRDHUP)) return false;
      const auto self = weak.lock();
      if (!self || !self->probe_now()) return false;
      p.revents = 0;
      return ::poll(&p, 1, 0) > 0 && (p.revents & gone_events);
    });
    request->presence_ = presence_;
    request_ = std::move(request);
    keep_alive_ = head.keep_alive;

    const bool has_body = head.chunked || head.content_length.value_or(0) > 0;
    if (!expects_body(request_->method_)) {
      // A body is not read for these methods; one that was sent anyway
      // would be taken for the next request, so the connection ends.
      if (has_body) close_after_ = true;
      dispatch();
      return false;
    }
    if (!has_body) {
      dispatch();
      return false;
    }
    if (head.content_length && *head.content_length > opt_.max_body_bytes) {
      // Answered before any body byte is read.
      request_->body_too_large_ = true;
      close_after_ = true;
      answer_on_loop();
      return false;
    }
    lease_ = std::make_shared<BudgetLease>(core_.budget_, address_);
    if (head.content_length && !lease_->grow_to(*head.content_length)) {
      refuse(503, "Server busy: too many request bodies in flight; retry later", "Retry-After: 1\r\n");
      return false;
    }
    request_->body_lease_ = lease_;

    if (core_.dispatcher_.body_mode(request_->method_, request_->path_) == BodyMode::form) {
      const std::string type = request_->header("Content-Type");
      if (auto boundary = multipart_boundary(type)) {
        form_ = FormKind::multipart;
        multipart_ = std::make_unique<MultipartReader>(std::move(*boundary), request_->form_);
        if (head.content_length) multipart_->expect_body(*head.content_length);
      } else if (ascii_lower(type).rfind("application/x-www-form-urlencoded", 0) == 0) {
        form_ = FormKind::urlencoded;
      } else if (ascii_lower(type).rfind("multipart/form-data", 0) == 0) {
        form_ = FormKind::broken;  // no boundary
      }
    }
    if (head.content_length && form_ != FormKind::multipart) request_->body_.reserve(*head.content_length);
    parser_->on_body = [this](std::string_view data) { take_body(data); };
    // Chunks are framed here rather than by the parser: bounded chunk lines
    // and trailers, each byte looked at once.
    if (head.chunked) {
      chunks_.emplace(ChunkedLimits{.max_line_bytes = kMaxChunkLine,
                                    .max_trailer_bytes = opt_.max_head_bytes,
                                    .max_trailer_fields = opt_.max_header_fields});
    }
    if (ascii_iequals(request_->header("Expect"), "100-continue") && in_.size() == 0) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      send_now(fd_, kContinue.data(), kContinue.size());
    }
    {
      std::lock_guard lock(close_mutex_);
      body_received_ = 0;
      rate_measuring_ = false;
      rate_check_at_ = Clock::now() + std::chrono::seconds(std::max(1, opt_.body_rate_window_sec));
    }
    phase_ = Phase::body;
    set_deadline(Clock::now() + std::chrono::seconds(opt_.body_idle_timeout_sec));
    return true;
  }

  // A chunked body: what is buffered goes through the chunk reader. A body
  // whose framing fails (or breaks a bound) is answered 400 and the
  // connection closed, as one the parser refuses.
  void read_chunks() {
    const auto buffered = in_.data();
    const std::size_t used = chunks_->feed({static_cast<const char*>(buffered.data()), buffered.size()},
                                           [this](std::string_view data) { take_body(data); });
    in_.consume(used);
    if (over_budget_) {
      refuse(503, "Server busy: too many request bodies in flight; retry later", "Retry-After: 1\r\n");
      return;
    }
    switch (chunks_->state()) {
      case ChunkedBodyReader::State::more:
        read_more();
        return;
      case ChunkedBodyReader::State::failed:
        chunks_.reset();
        request_->body_invalid_ = true;
        close_after_ = true;
        dispatch();
        return;
      case ChunkedBodyReader::State::done:
        chunks_.reset();
        finish_body();
        return;
    }
  }

  void take_body(std::string_view data) {
    total_ += data.size();
    body_received_ += data.size();
    if (too_large_) return;
    if (total_ > opt_.max_body_bytes) {
      // Read on and dropped; answered 413 at its end.
      too_large_ = true;
      std::string().swap(request_->body_);
      request_->form_.clear();
      multipart_.reset();
      return;
    }
    if (!lease_->grow_to(total_)) {
      over_budget_ = true;
      return;
    }
    if (form_ == FormKind::multipart) {
      if (multipart_ && !multipart_->feed(data)) {
        request_->form_error_ = true;
        request_->form_.clear();
        multipart_.reset();
        close_after_ = true;
      }
      return;
    }
    request_->body_.append(data);
  }

  void finish_body() {
    Request& r = *request_;
    r.body_too_large_ = too_large_;
    if (!too_large_) {
      if (form_ == FormKind::multipart && multipart_ && total_ > 0 && !multipart_->finish()) {
        r.form_error_ = true;
        r.form_.clear();
        close_after_ = true;
      } else if (form_ == FormKind::urlencoded) {
        for (auto& [k, v] : parse_query_text(r.body_)) r.form_.push_back(FormPart{k, std::nullopt, "", v});
      } else if (form_ == FormKind::broken && total_ > 0) {
        r.form_error_ = true;
        close_after_ = true;
      }
      multipart_.reset();
    }
    dispatch();
  }

  // The request is whole: a request thread runs the route layer and
  // answers. From here until it starts the next read, no operation of this
  // connection is pending on the loop.
  void dispatch() {
    {
      std::lock_guard lock(close_mutex_);
      watched_ = presence_;
      probe_sent_ = false;
    }
    phase_ = Phase::handling;
    parser_->on_body = nullptr;
    if (t_request_thread) {
      // Read by this request thread itself (next_on_this_thread): it runs
      // the request when the current one has unwound.
      run_here_ = true;
      return;
    }
    auto self = shared_from_this();
    core_.pool_->post([self] { self->handle(); });
  }

  // Cheap refusals that need the route layer's answer (413 with CORS and
  // the pretty form) are made on the loop itself.
  void answer_on_loop() {
    phase_ = Phase::handling;
    respond(core_.dispatcher_.handle(*request_));
  }

  void handle() {
    do {
      run_here_ = false;
      try {
        respond(core_.dispatcher_.handle(*request_));
      } catch (...) {
        close();
        return;
      }
    } while (run_here_);
  }

  // Writes the answer (on the owning side). Plain answers go out at once
  // when the socket takes them; the rest is written by the loop.
  void respond(Response r) {
    {
      // The handler is done: no more looks (or probes) at the socket
      // while the answer goes out.
      std::lock_guard lock(close_mutex_);
      watched_.reset();
    }
    if (r.pull && ascii_lower(r.content_type).rfind("text/event-stream", 0) == 0) {
      if (!core_.admit_stream(*this)) {
        r.pull = nullptr;  // the source goes now
        refuse(503, "Too many event streams; retry later", "Retry-After: 1\r\n");
        return;
      }
      event_stream_ = true;
    }
    if (core_.stopping()) close_after_ = true;
    if (++served_ >= opt_.keep_alive_max_count) close_after_ = true;
    const bool closing = close_after_ || !keep_alive_;
    const bool head_only = request_ && request_->method_ == "HEAD";
    std::string out = status_line(r.status);
    const bool stream = r.is_stream();
    std::string content_type = r.content_type;
    if (content_type.empty() && (stream || !r.body.empty())) content_type = "text/plain";
    if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
    for (const auto& [k, v] : r.headers) {
      if (ascii_iequals(k, "Content-Length") || ascii_iequals(k, "Transfer-Encoding") || ascii_iequals(k, "Connection"))
        continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (stream) out += "Transfer-Encoding: chunked\r\n";
    else out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (closing) out += "Connection: close\r\n";
    else if (http10_) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    close_after_ = closing;
    // The last answer says so: the slot is free before the client reads it
    // (and may connect again).
    if (closing && !stream) core_.release(*this);

    if (r.producer) {
      run_producer(std::move(out), r.producer);
      return;
    }
    if (r.pull) {
      pull_ = std::move(r.pull);
      poll_ = r.poll;
      auto self = shared_from_this();
      pending_ = std::move(out);
      asio::post(strand_, [self] { self->start_pull(); });
      return;
    }
    if (!head_only) out += r.body;
    std::string().swap(r.body);
    request_.reset();  // the body and its budget go now
    lease_.reset();
    write_then(std::move(out), [](Connection& c) { c.after_answer(); });
  }

  // Sends `data`, then runs `next` (on whichever side finished the write).
  void write_then(std::string data, void (*next)(Connection&)) {
    const ssize_t sent = send_now(fd_, data.data(), data.size());
    if (sent < 0) {
      close();
      return;
    }
    if (static_cast<std::size_t>(sent) == data.size()) {
      next(*this);
      return;
    }
    pending_ = std::move(data);
    pending_.erase(0, static_cast<std::size_t>(sent));
    // An answer waiting for its reader counts against that client's share.
    answer_lease_ = std::make_unique<BudgetLease>(core_.budget_, address_);
    answer_lease_->charge(pending_.capacity());
    phase_ = Phase::writing;
    set_deadline(Clock::now() + std::chrono::seconds(opt_.write_timeout_sec));
    write_pending(next);
  }

  void write_pending(void (*next)(Connection&)) {
    auto self = shared_from_this();
    socket_.async_write_some(
        asio::buffer(pending_),
        asio::bind_executor(strand_, [self, next](const boost::system::error_code& ec, std::size_t n) {
          if (ec) {
            self->close();
            return;
          }
          self->pending_.erase(0, n);
          if (!self->pending_.empty()) {
            self->set_deadline(Clock::now() + std::chrono::seconds(self->opt_.write_timeout_sec));
            self->write_pending(next);
            return;
          }
          std::string().swap(self->pending_);
          self->answer_lease_.reset();
          try {
            next(*self);
          } catch (...) {
            self->close();
          }
        }));
  }

  // The request's presence no longer looks at this socket.
  void let_go() {
    {
      std::lock_guard lock(close_mutex_);
      watched_.reset();
    }
    if (presence_) presence_->detach();
    presence_.reset();
    request_.reset();
    lease_.reset();
  }

  // After a whole answer: the next request on this connection, or close.
  void after_answer() {
    let_go();
    if (close_after_) {
      linger();
      return;
    }
    begin_message(Clock::now() + std::chrono::seconds(opt_.keep_alive_timeout_sec));
    idle_keep_alive_ = in_.size() == 0;
    if (in_.size() > 0) parse();  // a pipelined request
    else if (!next_on_this_thread()) read_more();
  }

  // A request thread that has just answered keeps the connection for a
  // moment while no other request waits for a thread: a client that sends
  // its next request at once (most do) is then served without two
  // hand-overs between threads. The wait ends after kStayWindowMs, or at
  // once when a job needs this thread; whatever arrives is parsed here, and
  // a request that is not whole by then goes on on the loop. True when it
  // took over the next step.
  bool next_on_this_thread() {
    RequestPool& pool = *core_.pool_;
    if (!t_request_thread || core_.stopping() || !pool.begin_linger()) return false;
    const auto until = Clock::now() + std::chrono::milliseconds(kStayWindowMs);
    bool readable = false;
    while (!readable) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p[2] = {{fd_, POLLIN, 0}, {pool.wake_fd(), POLLIN, 0}};
      const int rc = left > 0 ? ::poll(p, 2, static_cast<int>(left)) : 0;
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      readable = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (!readable && (p[1].revents & POLLIN)) {
        pool.take_wake();
        if (pool.needs_thread()) break;  // a job waits for this thread
      }
    }
    pool.end_linger();
    if (!readable) return false;
    const auto space = in_.prepare(kReadChunk);
    const ssize_t n = ::recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      close();
      return true;
    }
    in_.commit(static_cast<std::size_t>(n));
    parse();
    return true;
  }

  // Ends the connection gracefully: no more output, and what the client
  // still sends is dropped for a short while.
  void linger() {
    {
      std::lock_guard lock(close_mutex_);
      if (closed_) return;
      ::shutdown(fd_, SHUT_WR);
    }
    core_.release(*this);  // for a close without a last answer
    let_go();
    phase_ = Phase::lingering;
    lingered_ = 0;
    in_.consume(in_.size());
    set_deadline(Clock::now() + kLinger);
    read_more();
  }

  // An answer of the engine's own (no route), then close.
  void refuse(int status, const std::string& detail, const char* extra_headers = "") {
    phase_ = Phase::handling;
    close_after_ = true;
    request_.reset();
    lease_.reset();
    core_.release(*this);
    write_then(engine_answer(status, detail, extra_headers), [](Connection& c) { c.linger(); });
  }

  // ---------------------------------------------------------------- streams

  // A producer on this request thread, writing through a blocking sink.
  class BlockingSink : public StreamSink {
   public:
    BlockingSink(Connection& c, StopSignal& stop) : c_(c), stop_(stop) {}
    bool write(std::string_view data) override {
      if (failed_ || stop_.stopping) return false;
      if (data.empty()) return open();
      if (!send_all(chunk_frame(data))) failed_ = true;
      return !failed_;
    }
    bool open() override {
      if (failed_ || stop_.stopping) return false;
      pollfd p{c_.fd_, static_cast<short>(POLLRDHUP), 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) failed_ = true;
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

    // Everything, waiting for the socket at most the write time-out at a
    // time (and never past a stop).
    bool send_all(const std::string& data) {
      std::size_t done = 0;
      while (done < data.size()) {
        const ssize_t n = send_now(c_.fd_, data.data() + done, data.size() - done);
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
        if (done == data.size()) break;
        pollfd p{c_.fd_, POLLOUT, 0};
        int rc;
        do {
          rc = ::poll(&p, 1, c_.opt_.write_timeout_sec * 1000);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0 || stop_.stopping) return false;
      }
      return true;
    }

   private:
    Connection& c_;
    StopSignal& stop_;
    bool failed_ = false;
  };

  void run_producer(std::string head, const StreamProducer& producer) {
    request_.reset();
    lease_.reset();
    BlockingSink sink(*this, *core_.stop_);
    bool ok = sink.send_all(head);
    if (ok) {
      // Nothing may leave a producer.
      try {
        producer(sink);
        ok = !sink.failed();
      } catch (const std::exception& e) {
        report_stream_failure(e.what());
        ok = false;
      } catch (...) {
        ok = false;
      }
    }
    if (ok && !core_.stopping() && sink.send_all("0\r\n\r\n")) {
      after_answer();
      return;
    }
    close();
  }

  // A pulled stream: the loop owns the connection from here on. A read
  // stays pending to see the client go; what it sends is dropped.
  void start_pull() {
    phase_ = Phase::streaming;
    let_go();
    watch_client();
    stream_write(std::move(pending_), StreamStep::more);
  }

  void watch_client() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(discard_), asio::bind_executor(strand_, [self](const boost::system::error_code& ec, std::size_t) {
                              if (ec || self->core_.stopping()) self->close();
                              else self->watch_client();
                            }));
  }

  void pull_next() {
    if (phase_ != Phase::streaming) return;
    std::string out;
    StreamStep step;
    try {
      step = pull_(out);
    } catch (const std::exception& e) {
      report_stream_failure(e.what());
      close();
      return;
    } catch (...) {
      close();
      return;
    }
    if (step == StreamStep::done) {
      if (!out.empty()) out = chunk_frame(out);
      out += "0\r\n\r\n";
    } else if (!out.empty()) {
      out = chunk_frame(out);
    }
    if (out.empty() && event_stream_ && step == StreamStep::wait && opt_.event_keep_alive_sec > 0 &&
        Clock::now() - last_stream_write_ >= std::chrono::seconds(opt_.event_keep_alive_sec)) {
      out = chunk_frame(kKeepAliveComment);
    }
    if (out.empty()) {
      wait_then_pull();
      return;
    }
    stream_write(std::move(out), step);
  }

  void stream_write(std::string data, StreamStep then) {
    stream_write_from(std::make_shared<std::string>(std::move(data)), 0, then);
  }

  // Writes buffer[offset..] as the socket takes it; the client must take
  // some of it within the write time-out each time (the sweep's deadline).
  void stream_write_from(std::shared_ptr<std::string> buffer, std::size_t offset, StreamStep then) {
    auto self = shared_from_this();
    last_stream_write_ = Clock::now();
    set_deadline(last_stream_write_ + std::chrono::seconds(opt_.write_timeout_sec));
    stream_writing_ = true;
    socket_.async_write_some(
        asio::buffer(buffer->data() + offset, buffer->size() - offset),
        asio::bind_executor(strand_, [self, buffer, offset, then](const boost::system::error_code& ec, std::size_t n) {
          self->stream_writing_ = false;
          self->stream_written_ += n;
          if (ec || self->phase_ != Phase::streaming) {
            self->close();
            return;
          }
          if (offset + n < buffer->size()) {
            self->stream_write_from(buffer, offset + n, then);
            return;
          }
          if (then == StreamStep::done) self->close();  // the answer is whole
          else if (then == StreamStep::wait) self->wait_then_pull();
          else self->pull_next();
        }));
  }

  void wait_then_pull() {
    auto self = shared_from_this();
    stream_timer_.expires_after(poll_);
    stream_timer_.async_wait(asio::bind_executor(strand_, [self](const boost::system::error_code& ec) {
      if (!ec) self->pull_next();
    }));
  }

  // ---------------------------------------------------------------- end

  void close() {
    // The presence stops looking at the socket before it closes (the
    // descriptor could be reused at once).
    if (presence_) presence_->detach();
    {
      std::lock_guard lock(close_mutex_);
      if (closed_) return;
      closed_ = true;
      phase_ = Phase::closed;
      watched_.reset();
      boost::system::error_code ec;
      socket_.close(ec);
    }
    if (presence_) presence_->mark_gone();
    presence_.reset();
    boost::system::error_code ec;
    stream_timer_.cancel(ec);
    // The source goes now (its clean-up runs), not when the last handler
    // holding this connection has run.
    pull_ = nullptr;
    answer_lease_.reset();
    core_.forget(this, address_);
  }

  enum class FormKind { none, multipart, urlencoded, broken };

  ServerCore& core_;
  const ServerOptions& opt_;
  tcp::socket socket_;
  asio::any_io_executor strand_;  // the strand the socket was accepted on
  asio::steady_timer stream_timer_;
  const std::string address_;
  const int client_port_;
  const int fd_;

  std::atomic<Phase> phase_{Phase::head};
  std::atomic<Clock::rep> deadline_{0};
  std::atomic<bool> stream_writing_{false};  // a write of a pulled stream is pending
  std::mutex close_mutex_;
  bool closed_ = false;
  // The core's bookkeeping (its mutex_): the connection is counted against
  // the caps, and holds an event-stream slot.
  bool counted_ = true;
  bool stream_counted_ = false;
  std::atomic<bool> idle_keep_alive_{false};  // waiting for the next request after an answer
  // The least body rate (close_mutex_, but the counter).
  std::atomic<std::size_t> body_received_{0};
  std::atomic<bool> too_slow_{false};
  Clock::time_point rate_check_at_;
  std::size_t rate_bytes_ = 0;
  bool rate_measuring_ = false;
  bool probe_sent_ = false;  // close_mutex_
  // An event stream (text/event-stream, pulled): its keep-alive comments,
  // and what its client took (the sweep, close_mutex_).
  bool event_stream_ = false;
  Clock::time_point last_stream_write_;
  std::atomic<std::size_t> stream_written_{0};
  std::size_t taken_seen_ = 0;
  Clock::time_point stall_since_;
  std::unique_ptr<BudgetLease> answer_lease_;  // an answer pending for its reader

  boost::beast::flat_buffer in_;
  std::optional<detail::MessageParser> parser_;
  std::unique_ptr<Request> request_;
  std::shared_ptr<ClientPresence> presence_;
  std::shared_ptr<ClientPresence> watched_;  // presence_ while a handler runs (close_mutex_)
  std::shared_ptr<BudgetLease> lease_;
  std::unique_ptr<MultipartReader> multipart_;
  std::optional<ChunkedBodyReader> chunks_;  // while a chunked body is read
  FormKind form_ = FormKind::none;
  std::size_t total_ = 0;
  bool too_large_ = false;
  bool over_budget_ = false;
  bool head_begun_ = false;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool close_after_ = false;
  int served_ = 0;
  std::size_t lingered_ = 0;
  bool run_here_ = false;
  std::string pending_;
  StreamPull pull_;
  std::chrono::milliseconds poll_{500};
  char discard_[512];
};

// ---------------------------------------------------------------- server core

namespace {

std::string bind_failure(const std::string& host, int port, const boost::system::error_code& ec) {
  const std::string where = "('" + host + "', " + std::to_string(port) + ")";
  if (!ec) return "error while attempting to bind on address " + where;
  if (ec.category() == boost::system::system_category()) {
    return "[Errno " + std::to_string(ec.value()) + "] error while attempting to bind on address " + where + ": " +
           ascii_lower(std::strerror(ec.value()));
  }
  return "error while attempting to bind on address " + where + ": " + ascii_lower(ec.message());
}

// Every connection is a descriptor: the soft limit goes up to the hard one.
// The limit that holds then.
rlim_t raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return RLIM_INFINITY;
  if (r.rlim_cur < r.rlim_max) {
    const rlim_t before = r.rlim_cur;
    r.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) r.rlim_cur = before;
  }
  return r.rlim_cur;
}

// The client address that holds the most of `held` (nullptr when none),
// and how much.
const std::string* biggest_holder(const std::unordered_map<std::string, int>& held, int& most) {
  const std::string* biggest = nullptr;
  most = 0;
  for (const auto& [address, n] : held) {
    if (n > most) {
      most = n;
      biggest = &address;
    }
  }
  return biggest;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

void ServerCore::bind() {
  std::lock_guard lock(mutex_);
  if (bound_) return;
  const auto& o = dispatcher_.options();
  boost::system::error_code ec;
  tcp::resolver resolver(io_);
  auto found = resolver.resolve(o.host, std::to_string(o.port), tcp::resolver::passive, ec);
  if (ec || found.empty()) {
    throw BindError("error while attempting to bind on address ('" + o.host + "', " + std::to_string(o.port) +
                    "): " + ascii_lower(ec ? ec.message() : "no address"));
  }
  const tcp::endpoint endpoint = found.begin()->endpoint();
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);  // not SO_REUSEPORT: a taken port must fail
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    throw BindError(bind_failure(o.host, o.port, ec));
  }
  // Connections stay under the descriptor limit, with room for the rest of
  // the process.
  const rlim_t descriptors = raise_descriptor_limit();
  if (descriptors != RLIM_INFINITY) {
    const rlim_t room = descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
    if (static_cast<rlim_t>(max_connections_) > room) {
      const std::string warning = "Warning: max_connections " + std::to_string(max_connections_) + " lowered to " +
                                  std::to_string(room) + ": the process may open only " + std::to_string(descriptors) +
                                  " descriptors\n";
      std::fwrite(warning.data(), 1, warning.size(), stderr);
      max_connections_ = static_cast<int>(std::max<rlim_t>(1, room));
    }
  }
  port_ = acceptor_.local_endpoint().port();
  dispatcher_.set_bound(port_);
  bound_ = true;
}

void ServerCore::start() { begin_serving(false); }

void ServerCore::serve() { begin_serving(true); }

void ServerCore::begin_serving(bool on_this_thread) {
  bind();
  {
    std::lock_guard lock(mutex_);
    if (serving_) return;
    serving_ = true;
  }
  run_loop(on_this_thread);
}

void ServerCore::run_loop(bool on_this_thread) {
  const auto& o = dispatcher_.options();
  pool_ = std::make_unique<RequestPool>(o.connection_threads);
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  asio::post(loop_strand_, [this] {
    accept();
    sweep();
  });
  const int threads = std::max(1, o.io_threads);
  for (int i = on_this_thread ? 1 : 0; i < threads; ++i) io_threads_.emplace_back([this] { run_io(); });
  if (on_this_thread) {
    run_io();
    std::lock_guard lock(mutex_);
    finished_ = true;
    cv_.notify_all();
  }
}

// Runs the loop until it stops. A handler that throws (the connections'
// own handlers catch what they can; this is the last guard) is reported and
// the loop goes on: no exception leaves a loop thread.
void ServerCore::run_io() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      report_loop_failure(e.what());
    } catch (...) {
      report_loop_failure("unknown failure");
    }
  }
}

void ServerCore::accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec && out_of_descriptors(ec)) {
      // No descriptor for the next connection: room is made (an idle or
      // the biggest holder's connection goes), and accept waits a moment
      // rather than spinning on the same failure.
      std::shared_ptr<Connection> victim;
      {
        std::lock_guard lock(mutex_);
        victim = victim_for(std::string());
        if (victim) uncount(*victim);
      }
      if (victim) victim->evict();
      accept_backoff_ = accept_backoff_ == Clock::duration::zero()
                            ? Clock::duration(kAcceptBackoffFirst)
                            : std::min<Clock::duration>(accept_backoff_ * 2, kAcceptBackoffMost);
      if (!stopping()) accept_later();
      return;
    }
    accept_backoff_ = Clock::duration::zero();
    if (!ec && !stopping()) {
      boost::system::error_code e;
      const tcp::endpoint peer = socket.remote_endpoint(e);
      std::string address = e ? std::string() : peer.address().to_string();
      if (address.rfind("::ffff:", 0) == 0) address.erase(0, 7);
      const auto& o = dispatcher_.options();
      std::shared_ptr<Connection> c, victim;
      {
        std::lock_guard lock(mutex_);
        auto mine = per_client_.find(address);
        const int from_client = mine == per_client_.end() ? 0 : mine->second;
        bool admit = from_client < o.max_connections_per_client;
        if (admit && counted_ >= max_connections_) {
          victim = victim_for(address);
          if (victim) uncount(*victim);
          admit = victim != nullptr;
        }
        if (admit) {
          ++per_client_[address];
          ++counted_;
          c = std::make_shared<Connection>(*this, std::move(socket), address, e ? 0 : peer.port());
          c->registry = connections_.insert(connections_.end(), c);
        }
      }
      if (victim) victim->evict();
      if (c) {
        c->start();
      } else {
        // Over a limit: told so, and closed.
        static const std::string busy =
            engine_answer(503, "Too many connections; retry later", "Retry-After: 1\r\n");
        send_now(socket.native_handle(), busy.data(), busy.size());
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      }
    }
    if (!stopping()) accept();
  });
}

void ServerCore::accept_later() {
  accept_timer_.expires_after(accept_backoff_);
  accept_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !stopping()) accept();
  });
}

std::shared_ptr<Connection> ServerCore::victim_for(const std::string& newcomer) {
  // The oldest idle keep-alive connection.
  for (auto& w : connections_) {
    auto c = w.lock();
    if (c && c->counted_ && c->idle_keep_alive_ && c->phase_ == Connection::Phase::head) return c;
  }
  // Else one of the address that holds the most, when that is more than
  // the newcomer would.
  int most = 0;
  const std::string* biggest = biggest_holder(per_client_, most);
  auto own = per_client_.find(newcomer);
  const int newcomer_holds = own == per_client_.end() ? 0 : own->second;
  if (!biggest || most <= newcomer_holds + 1) return nullptr;
  for (auto& w : connections_) {
    auto c = w.lock();
    if (!c || !c->counted_ || c->address() != *biggest) continue;
    const auto p = c->phase_.load();
    if (p != Connection::Phase::handling && p != Connection::Phase::writing && p != Connection::Phase::closed) return c;
  }
  return nullptr;
}

void ServerCore::uncount(Connection& c) {
  if (!c.counted_) return;
  c.counted_ = false;
  --counted_;
  auto it = per_client_.find(c.address());
  if (it != per_client_.end() && --it->second <= 0) per_client_.erase(it);
}

bool ServerCore::admit_stream(Connection& c) {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mutex_);
    const auto& o = dispatcher_.options();
    auto mine = streams_per_client_.find(c.address());
    const int holds = mine == streams_per_client_.end() ? 0 : mine->second;
    if (holds >= o.max_event_streams_per_client) return false;
    if (streams_ >= o.max_event_streams) {
      // The oldest stream of the address with the most, when that is more
      // than this client would hold.
      int most = 0;
      const std::string* biggest = biggest_holder(streams_per_client_, most);
      if (!biggest || most <= holds + 1) return false;
      for (auto& w : connections_) {
        auto other = w.lock();
        if (other && other->stream_counted_ && other->address() == *biggest) {
          victim = std::move(other);
          break;
        }
      }
      if (!victim) return false;
      victim->stream_counted_ = false;
      --streams_;
      const std::string holder = *biggest;
      if (--streams_per_client_[holder] <= 0) streams_per_client_.erase(holder);
    }
    c.stream_counted_ = true;
    ++streams_;
    ++streams_per_client_[c.address()];
  }
  if (victim) victim->evict();
  return true;
}

void ServerCore::sweep() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex_);
    live.reserve(connections_.size());
    for (auto& w : connections_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  std::vector<Connection*> shut;
  for (auto& c : live) {
    if (c->sweep(now)) shut.push_back(c.get());
  }
  if (!shut.empty()) {
    std::lock_guard lock(mutex_);
    for (Connection* c : shut) uncount(*c);
  }
  if (stopping()) return;
  sweep_timer_.expires_after(kSweepInterval);
  sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

void ServerCore::forget(Connection* c, const std::string& address) {
  std::lock_guard lock(mutex_);
  connections_.erase(c->registry);
  uncount(*c);
  if (c->stream_counted_) {
    c->stream_counted_ = false;
    --streams_;
    auto it = streams_per_client_.find(address);
    if (it != streams_per_client_.end() && --it->second <= 0) streams_per_client_.erase(it);
  }
  cv_.notify_all();
}

void ServerCore::stop() {
  stop_->raise();
  bool serving;
  {
    std::lock_guard lock(mutex_);
    serving = serving_;
  }
  if (serving) {
    asio::post(loop_strand_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      sweep_timer_.cancel(ec);
      accept_timer_.cancel(ec);
    });
    // Connections end as they reach a point where they may; those with a
    // request in progress after its answer.
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::unique_lock lock(mutex_);
      for (auto& w : connections_) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) c->stop();
    live.clear();
    {
      std::unique_lock lock(mutex_);
      while (!connections_.empty()) {
        std::vector<std::shared_ptr<Connection>> again;
        for (auto& w : connections_) {
          if (auto c = w.lock()) again.push_back(std::move(c));
        }
        lock.unlock();
        for (auto& c : again) c->stop();
        again.clear();
        lock.lock();
        cv_.wait_for(lock, 50ms, [&] { return connections_.empty(); });
      }
    }
    work_.reset();
    io_.stop();
    for (auto& t : io_threads_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    io_threads_.clear();
    if (pool_) pool_->stop();
    std::unique_lock lock(mutex_);
    serving_ = false;
  } else {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
}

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
