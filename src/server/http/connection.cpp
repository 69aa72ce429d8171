// A connection's start, its time limits (the sweep), eviction, stop, the
// look at its client while a handler runs, and its close.
#include "server/http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "server/http/dispatch.h"
#include "server/http/wire.h"

namespace zantrel::web {

namespace asio = boost::asio;

namespace {

// The most of an answer the kernel holds unsent for a client
// (TCP_NOTSENT_LOWAT): the rest waits in the server, charged to its
// client's share of the body budget, so a client that does not read
// cannot make the kernel hold a whole answer. (What was sent and not yet
// acknowledged is in flight, not waiting for a reader.)
constexpr int kUnsentBytes = 64 * 1024;

}  // namespace

Connection::Connection(detail::ConnectionHost& host, asio::ip::tcp::socket socket, std::string address,
                       std::string client, int port)
    : host_(host),
      opt_(host.dispatcher().options()),
      socket_(std::move(socket)),
      address_(std::move(address)),
      client_(std::move(client)),
      reader_(*this, *this, host, socket_, address_, client_, port),
      answer_(*this, *this, host, socket_, client_),
      stream_(*this, socket_, opt_, host.stop_signal()) {}

bool Connection::waits_for_head() const {
  const State s = socket_.state();
  return (s == State::opening || s == State::head) && !reader_.paused();
}

std::shared_ptr<void> Connection::held() { return shared_from_this(); }

std::weak_ptr<detail::BudgetHolder> Connection::weak_holder() {
  return std::shared_ptr<detail::BudgetHolder>(shared_from_this(), this);
}

void Connection::start() {
  boost::system::error_code ec;
  socket_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.socket().non_blocking(true, ec);
  ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytes, sizeof kUnsentBytes);
  reader_.begin(State::opening, Clock::now() + std::chrono::seconds(opt_.head_timeout_sec));
  reader_.read_more();
}

// The sockets are shut down with ::shutdown on the descriptor, not through
// the Asio socket: the sweep, eviction and stop() run on other threads than
// the one using the socket object (which is not safe to share), and the
// close mutex keeps the descriptor open meanwhile.
bool Connection::sweep(Clock::time_point now) {
  std::shared_ptr<ClientPresence> watched;
  bool slow = false, shut = false, waited_too_long = false;
  {
    std::lock_guard lock(socket_.close_mutex());
    const State s = socket_.state();
    if (s == State::closed) return false;
    if (s == State::answering || s == State::producing) {
      watched = watched_;
      if (watched && !probe_sent_ && !reader_.http10()) probe_half_closed();
    } else if (s == State::stream_waiting) {
      shut = stream_.event_stream() && stream_.takes_nothing(now);
    } else if (now >= socket_.deadline()) {
      // A body that waited for room that long is refused, not cut off.
      waited_too_long = s == State::body && reader_.body_paused_locked();
      shut = !waited_too_long;
      if (waited_too_long) socket_.set_deadline(now + std::chrono::seconds(opt_.write_timeout_sec));
    } else if (s == State::body) {
      slow = reader_.below_rate_locked(now);
    }
    // A lingering connection ends as gracefully as it began: its client
    // may still be reading the last answer.
    if (shut && s != State::lingering) socket_.drop_locked();
    else if (shut) ::shutdown(socket_.fd(), SHUT_RDWR);
  }
  if (shut) close_if_paused();
  if (waited_too_long) reader_.refuse_paused_body();
  if (slow) reader_.cut_slow_body();
  // While a handler runs nothing reads the socket: a look at it tells
  // whether the client has gone, and so wakes what waits on its behalf
  // (ClientPresence::on_gone). The presence stops looking before the
  // socket closes, so this never looks at a reused descriptor.
  if (watched) watched->gone();
  return shut;
}

void Connection::evict() {
  std::lock_guard lock(socket_.close_mutex());
  if (socket_.state() != State::closed) socket_.drop_locked();
}

bool Connection::give_place(State seen) {
  {
    std::lock_guard lock(socket_.close_mutex());
    // What waits first, then the phase: a reader that took the bytes out
    // of the kernel before the look has marked them, or has parsed them
    // and moved the phase on.
    if (seen == State::closed || socket_.input_waiting_locked() || socket_.state() != seen) return false;
    // At once after the look: the end of input goes out before anything
    // else is done, so that the moment in which a client may send on it
    // unaware is as short as it can be.
    socket_.drop_locked();
  }
  close_if_paused();
  return true;
}

void Connection::give_way_head() { reader_.give_way_head(); }

void Connection::give_way_body() { reader_.give_way_body(); }

void Connection::give_way_answer() {
  {
    std::lock_guard lock(socket_.close_mutex());
    if (socket_.state() == State::closed) return;
    socket_.reset_now_locked();
  }
  close_if_paused();
}

void Connection::stop() {
  {
    std::lock_guard lock(socket_.close_mutex());
    const State s = socket_.state();
    if (s != State::closed && !owes_answer(s)) ::shutdown(socket_.fd(), SHUT_RDWR);
  }
  close_if_paused();
}

void Connection::probe_half_closed() {
  // poll() for POLLRDHUP: Asio can wait for a socket to be readable, but
  // cannot tell a half-close from data without reading.
  pollfd p{socket_.fd(), static_cast<short>(POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLRDHUP) || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
  detail::send_now(socket_.fd(), detail::kContinue.data(), detail::kContinue.size());
  probe_sent_ = true;
}

bool Connection::probe_now() {
  std::unique_lock lock(socket_.close_mutex(), std::try_to_lock);
  if (!lock || socket_.state() == State::closed || probe_sent_ || reader_.http10() || !watched_ ||
      socket_.state() != State::answering)
    return false;
  probe_half_closed();
  return probe_sent_;
}

std::shared_ptr<ClientPresence> Connection::watch_client() {
  const int fd = socket_.fd();
  // Gone: reset or closed. The end of input alone is a half-close, which
  // an HTTP/1.1 client may make after its request (probe_half_closed).
  const short gone_events = static_cast<short>(POLLHUP | POLLERR | POLLNVAL | (reader_.http10() ? POLLRDHUP : 0));
  // An end of input seen while the handler runs is probed at once, so a
  // client that closed before its handler looked is found gone then, not
  // only at the next sweep. (poll() without waiting, from the thread that
  // asks, as in probe_half_closed.)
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
  return presence_;
}

void Connection::let_go() {
  {
    std::lock_guard lock(socket_.close_mutex());
    watched_.reset();
  }
  if (presence_) presence_->detach();
  presence_.reset();
  reader_.let_go();
}

void Connection::close() {
  // The presence stops looking at the socket before it closes (the
  // descriptor could be reused at once).
  if (presence_) presence_->detach();
  {
    std::lock_guard lock(socket_.close_mutex());
    if (socket_.state() == State::closed) return;
    socket_.close_locked();
    watched_.reset();
  }
  if (presence_) presence_->mark_gone();
  presence_.reset();
  stream_.end();
  answer_.close();
  // A lease waiting for room holds the connection through its resume.
  reader_.close();
  host_.forget(*this);
}

}  // namespace zantrel::web
