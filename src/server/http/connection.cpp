// A connection's start, its time limits (the sweep), eviction, stop, the
// look at its client while a handler runs, and its close.
#include "server/http/connection.h"

#include <boost/asio/post.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "server/http/server_core.h"
#include "server/http/wire.h"

namespace zantrel::web {

namespace asio = boost::asio;

Connection::Connection(ServerCore& core, asio::ip::tcp::socket socket, std::string address, std::string client,
                       int port)
    : core_(core),
      opt_(core.dispatcher_.options()),
      socket_(std::move(socket)),
      strand_(socket_.get_executor()),
      address_(std::move(address)),
      client_(std::move(client)),
      client_port_(port),
      fd_(socket_.native_handle()),
      head_since_(Clock::now().time_since_epoch().count()),
      stream_(*this, strand_) {}

void Connection::enter(State s) {
  State now = state_.load();
  while (now != State::closed && !state_.compare_exchange_weak(now, s)) {
  }
}

bool Connection::unread_locked() const {
  const State s = state_.load();
  if (s == State::writing || s == State::stream_writing || s == State::stream_waiting) return true;
  // SIOCOUTQ: bytes sent and not yet acknowledged by the client, or not
  // sent at all.
  int queued = 0;
  return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0;
}

void Connection::reset_on_close_locked() {
  const struct ::linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void Connection::drop_locked() {
  if (unread_locked()) reset_on_close_locked();
  ::shutdown(fd_, SHUT_RDWR);
}

bool Connection::waits_for_head() const {
  const State s = state_.load();
  return (s == State::opening || s == State::head) && !paused_;
}

void Connection::start() {
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytes, sizeof kUnsentBytes);
  begin_message(State::opening, Clock::now() + std::chrono::seconds(opt_.head_timeout_sec));
  read_more();
}

// The sockets are shut down with ::shutdown on the descriptor, not through
// the Asio socket: the sweep, eviction and stop() run on other threads than
// the one using the socket object (which is not safe to share), and
// close_mutex_ keeps the descriptor open meanwhile.
bool Connection::sweep(Clock::time_point now) {
  std::shared_ptr<ClientPresence> watched;
  bool slow = false, shut = false, waited_too_long = false;
  {
    std::lock_guard lock(close_mutex_);
    const State s = state_.load();
    if (s == State::closed) return false;
    if (s == State::answering || s == State::producing) {
      watched = watched_;
      if (watched && !probe_sent_ && !http10_) probe_half_closed();
    } else if (s == State::stream_waiting) {
      shut = stream_.event_stream() && stream_.takes_nothing(now);
    } else if (now >= Clock::time_point(Clock::duration(deadline_.load()))) {
      // A body that waited for room that long is refused, not cut off.
      waited_too_long = s == State::body && rate_.paused_at.has_value();
      shut = !waited_too_long;
      if (waited_too_long) set_deadline(now + std::chrono::seconds(opt_.write_timeout_sec));
    } else if (s == State::body) {
      slow = below_rate(now);
    }
    // A lingering connection ends as gracefully as it began: its client
    // may still be reading the last answer.
    if (shut && s != State::lingering) drop_locked();
    else if (shut) ::shutdown(fd_, SHUT_RDWR);
  }
  if (shut) close_if_paused();
  if (waited_too_long) refuse_paused_body();
  if (slow) {
    too_slow_ = true;
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      if (self->state_ != State::body) return;  // whole by now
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

void Connection::evict() {
  std::lock_guard lock(close_mutex_);
  if (state_ != State::closed) drop_locked();
}

void Connection::give_way_answer() {
  {
    std::lock_guard lock(close_mutex_);
    if (state_ == State::closed) return;
    reset_on_close_locked();
    ::shutdown(fd_, SHUT_RDWR);
  }
  close_if_paused();
}

void Connection::stop() {
  {
    std::lock_guard lock(close_mutex_);
    const State s = state_.load();
    if (s != State::closed && !owes_answer(s)) ::shutdown(fd_, SHUT_RDWR);
  }
  close_if_paused();
}

void Connection::close_if_paused() {
  // Nothing is pending that the shut-down would end.
  if (!paused_) return;
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    if (self->paused_.exchange(false)) self->close();
  });
}

void Connection::probe_half_closed() {
  // poll() for POLLRDHUP: Asio can wait for a socket to be readable, but
  // cannot tell a half-close from data without reading.
  pollfd p{fd_, static_cast<short>(POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLRDHUP) || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
  detail::send_now(fd_, detail::kContinue.data(), detail::kContinue.size());
  probe_sent_ = true;
}

bool Connection::probe_now() {
  std::unique_lock lock(close_mutex_, std::try_to_lock);
  if (!lock || state_ == State::closed || probe_sent_ || http10_ || !watched_ || state_ != State::answering)
    return false;
  probe_half_closed();
  return probe_sent_;
}

std::shared_ptr<ClientPresence> Connection::make_presence() {
  const int fd = fd_;
  // Gone: reset or closed. The end of input alone is a half-close, which
  // an HTTP/1.1 client may make after its request (probe_half_closed).
  const short gone_events = static_cast<short>(POLLHUP | POLLERR | POLLNVAL | (http10_ ? POLLRDHUP : 0));
  // An end of input seen while the handler runs is probed at once, so a
  // client that closed before its handler looked is found gone then, not
  // only at the next sweep. (poll() without waiting, from the thread that
  // asks, as in probe_half_closed.)
  return std::make_shared<ClientPresence>([fd, gone_events, weak = weak_from_this()] {
    pollfd p{fd, static_cast<short>(POLLRDHUP), 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & gone_events) return true;
    if (!(p.revents & POLLRDHUP)) return false;
    const auto self = weak.lock();
    if (!self || !self->probe_now()) return false;
    p.revents = 0;
    return ::poll(&p, 1, 0) > 0 && (p.revents & gone_events);
  });
}

void Connection::let_go() {
  {
    std::lock_guard lock(close_mutex_);
    watched_.reset();
  }
  if (presence_) presence_->detach();
  presence_.reset();
  request_.reset();
  body_read_.lease.reset();
}

void Connection::close() {
  // The presence stops looking at the socket before it closes (the
  // descriptor could be reused at once).
  if (presence_) presence_->detach();
  {
    std::lock_guard lock(close_mutex_);
    if (state_ == State::closed) return;
    state_ = State::closed;
    watched_.reset();
    boost::system::error_code ec;
    socket_.close(ec);
  }
  if (presence_) presence_->mark_gone();
  presence_.reset();
  stream_.end();
  answer_lease_.reset();
  end_answer_hold();
  // A lease waiting for room holds the connection through its resume.
  head_lease_.reset();
  if (body_read_.lease) body_read_.lease->stop_waiting();
  core_.forget(this, client_);
}

}  // namespace zantrel::web
