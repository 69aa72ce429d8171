#include "server/http/connection_socket.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zantrel::web::detail {

ConnectionSocket::ConnectionSocket(boost::asio::ip::tcp::socket socket)
    : socket_(std::move(socket)),
      strand_(socket_.get_executor()),
      fd_(socket_.native_handle()),
      head_since_(Clock::now().time_since_epoch().count()) {}

bool ConnectionSocket::move_to(boost::asio::io_context& loop) {
  // Under the close mutex: no other thread looks at the descriptor while
  // it is between the two loops (it keeps its number throughout).
  std::lock_guard lock(close_mutex_);
  if (state_ == State::closed) return false;
  boost::system::error_code ec;
  const auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) return false;  // reset already: it ends where it is
  const int fd = socket_.release(ec);
  if (ec) return false;
  boost::asio::ip::tcp::socket moved(loop.get_executor());
  moved.assign(protocol, fd, ec);
  if (ec) {
    // Not registered there (the kernel out of memory, say): it stays where
    // it was, or, failing that, is shut down and closes with the connection.
    socket_.assign(protocol, fd, ec);
    if (ec) {
      ::shutdown(fd, SHUT_RDWR);
      unowned_ = true;
    }
    return false;
  }
  moved.non_blocking(true, ec);
  strand_ = moved.get_executor();
  socket_ = std::move(moved);
  return true;
}

void ConnectionSocket::enter(State s) {
  State now = state_.load();
  while (now != State::closed && !state_.compare_exchange_weak(now, s)) {
  }
}

bool ConnectionSocket::unread_locked() const {
  const State s = state_.load();
  if (s == State::writing || s == State::stream_writing || s == State::stream_waiting) return true;
  // SIOCOUTQ: bytes sent and not yet acknowledged by the client, or not
  // sent at all.
  int queued = 0;
  return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0;
}

bool ConnectionSocket::input_waiting_locked() const {
  // The kernel's queue first: bytes the reader takes out of it after this
  // look were marked taken before they left it.
  int queued = 0;
  if (::ioctl(fd_, SIOCINQ, &queued) != 0 || queued > 0) return true;
  return taking_.load() > 0;
}

void ConnectionSocket::reset_on_close_locked() {
  const struct ::linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void ConnectionSocket::reset_now_locked() {
  reset_on_close_locked();
  // Dissolving the association (a connect to AF_UNSPEC) resets a TCP
  // connection at once and frees its queues; the socket is then
  // unconnected, and the shutdown that follows (ENOTCONN) still wakes its
  // waiters.
  ::sockaddr none{};
  none.sa_family = AF_UNSPEC;
  ::connect(fd_, &none, sizeof none);
  ::shutdown(fd_, SHUT_RDWR);
}

void ConnectionSocket::drop_locked() {
  if (unread_locked()) {
    reset_now_locked();
    return;
  }
  ::shutdown(fd_, SHUT_RDWR);
}

void ConnectionSocket::close_locked() {
  state_ = State::closed;
  boost::system::error_code ec;
  socket_.close(ec);
  if (unowned_) ::close(fd_);
}

}  // namespace zantrel::web::detail
