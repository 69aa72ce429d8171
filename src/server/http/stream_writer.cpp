#include "server/http/stream_writer.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "server/http/wire.h"

namespace zantrel::web::detail {
namespace {

namespace asio = boost::asio;

// A stream's client has been reading once the socket took this much
// without ever holding all it would: more than the kernel takes at once
// for a client that does not read (64 KiB unsent and the client's window).
constexpr std::size_t kFreeFill = 256 * 1024;

void report_stream_failure(const char* what) {
  const std::string line = std::string("Exception in stream: ") + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A producer's sink on its request thread: each write is a chunk, sent
// before write() returns. The request thread waits here with poll() on the
// descriptor (Asio's blocking waits have no time-out), and looks for the
// client's half-close (POLLRDHUP, which Asio cannot wait for).
class BlockingSink : public StreamSink {
 public:
  BlockingSink(int fd, int write_timeout_sec, StopSignal& stop)
      : fd_(fd), write_timeout_ms_(write_timeout_sec * 1000), stop_(stop) {}

  bool write(std::string_view data) override {
    if (failed_ || stop_.stopping) return false;
    if (data.empty()) return open();
    if (!send_all(chunk_frame(data))) failed_ = true;
    return !failed_;
  }
  bool open() override {
    if (failed_ || stop_.stopping) return false;
    pollfd p{fd_, static_cast<short>(POLLRDHUP), 0};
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
      const ssize_t n = send_now(fd_, data.data() + done, data.size() - done);
      if (n < 0) return false;
      done += static_cast<std::size_t>(n);
      if (done == data.size()) break;
      pollfd p{fd_, POLLOUT, 0};
      int rc;
      do {
        rc = ::poll(&p, 1, write_timeout_ms_);
      } while (rc < 0 && errno == EINTR);
      if (rc <= 0 || stop_.stopping) return false;
    }
    return true;
  }

 private:
  const int fd_;
  const int write_timeout_ms_;
  StopSignal& stop_;
  bool failed_ = false;
};

}  // namespace

StreamWriter::StreamWriter(Owner& owner, ConnectionSocket& socket, const ServerOptions& options, StopSignal& stop)
    : owner_(owner), socket_(socket), opt_(options), stop_(stop) {}

std::shared_ptr<StreamWriter> StreamWriter::held() { return {owner_.held(), this}; }

bool StreamWriter::produce(const std::string& head, const StreamProducer& producer) {
  BlockingSink sink(socket_.fd(), opt_.write_timeout_sec, stop_);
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
  return ok && !stop_.stopping && sink.send_all("0\r\n\r\n");
}

// An event stream keeps a read pending to see the client go (what it sends
// is dropped), and ends the connection with it (its head says so). Any other
// stream is an answer like the rest: nothing is read while it runs, so a
// request the client sends after it (pipelined) stays for the connection to
// read once the stream is whole; the client's going is seen by a look at the
// socket before each pull and by the writes.
//
// A woken stream's wake posts to the connection's strand; the poke holds
// the connection weakly, so a wake its source keeps after the stream ended
// keeps nothing of it (and end() detaches it first).
void StreamWriter::pull(std::string head, StreamPull pull, std::chrono::milliseconds poll, bool event_stream,
                        std::shared_ptr<StreamWake> wake, std::shared_ptr<AnswerHold> hold, EventStreamLoop* loop) {
  pull_ = std::move(pull);
  hold_ = std::move(hold);
  filled_ = false;
  unfilled_ = 0;
  if (socket_.state() == State::closed) {
    end();  // closed before the loop took the answer over
    return;
  }
  if (hold_) hold_->handed(0, head.size());
  timer_.emplace(socket_.strand());
  poll_ = poll;
  event_stream_ = event_stream;
  idle_ = false;
  ++streams_;
  wake_ = std::move(wake);
  if (wake_ && loop) {
    const std::shared_ptr<EventStreamLoop::Stream> self(held(), static_cast<EventStreamLoop::Stream*>(this));
    wake_->attach([weak = std::weak_ptr<EventStreamLoop::Stream>(self), loop] { loop->wake(weak); });
  } else if (wake_) {
    wake_->attach([weak = std::weak_ptr<StreamWriter>(held()), strand = socket_.strand()] {
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) self->woken();
      });
    });
  }
  if (event_stream_)
    ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kEventUnsentBytes, sizeof kEventUnsentBytes);
  socket_.enter(State::stream_waiting);
  owner_.let_go();
  if (event_stream_) watch_client();
  write(std::move(head), StreamStep::more);
}

void StreamWriter::watch_client() {
  auto self = held();
  socket_.socket().async_read_some(asio::buffer(discard_),
                                   asio::bind_executor(socket_.strand(), [self](const boost::system::error_code& ec,
                                                                                std::size_t) {
                                     if (ec || self->stop_.stopping) self->owner_.close();
                                     else self->watch_client();
                                   }));
}

void StreamWriter::pull_next() {
  idle_ = false;
  if (socket_.state() != State::stream_waiting || !pull_) return;
  if (!event_stream_ && (client_reset() || stop_.stopping)) {
    owner_.close();
    return;
  }
  std::string out;
  StreamStep step;
  std::size_t given = 0;
  if (wake_) wake_->taken();  // this pull sees what was notified so far
  try {
    step = pull_(out);
    given = out.size();
  } catch (const std::exception& e) {
    report_stream_failure(e.what());
    owner_.close();
    return;
  } catch (...) {
    owner_.close();
    return;
  }
  if (step == StreamStep::done) {
    if (!out.empty()) out = chunk_frame(out);
    out += "0\r\n\r\n";
  } else if (!out.empty()) {
    out = chunk_frame(out);
  }
  if (out.empty() && event_stream_ && step == StreamStep::wait && opt_.event_keep_alive_sec > 0 &&
      Clock::now() >= keep_alive_due()) {
    out = chunk_frame(kKeepAliveComment);
  }
  if (hold_) hold_->handed(given, out.size());
  if (out.empty()) {
    wait_then_pull();
    return;
  }
  write(std::move(out), step);
}

void StreamWriter::write(std::string data, StreamStep then) {
  write_from(std::make_shared<std::string>(std::move(data)), 0, then);
}

void StreamWriter::write_from(std::shared_ptr<std::string> buffer, std::size_t offset, StreamStep then) {
  auto self = held();
  last_write_ = Clock::now();
  socket_.set_deadline(last_write_ + std::chrono::seconds(opt_.write_timeout_sec));
  socket_.enter(State::stream_writing);
  socket_.socket().async_write_some(
      asio::buffer(buffer->data() + offset, buffer->size() - offset),
      asio::bind_executor(socket_.strand(), [self, buffer, offset, then](const boost::system::error_code& ec,
                                                                         std::size_t n) {
        StreamWriter& s = *self;
        s.written_ += n;
        if (s.hold_) s.hold_->taken(n, s.client_took(n, offset + n < buffer->size()));
        if (ec || s.socket_.state() != State::stream_writing) {
          s.owner_.close();
          return;
        }
        s.socket_.enter(State::stream_waiting);
        if (offset + n < buffer->size()) {
          s.write_from(buffer, offset + n, then);
          return;
        }
        if (then == StreamStep::done) s.finish();  // the answer is whole
        else if (then == StreamStep::wait) s.wait_then_pull();
        else s.pull_next();
      }));
}

void StreamWriter::wait_then_pull() {
  auto self = held();
  if (wake_ && wake_->pending()) {
    // Notified while it was pulled or written: once more (through the
    // strand, so that a stream notified without pause never recurses).
    asio::post(socket_.strand(), [self] { self->pull_next(); });
    return;
  }
  if (!wake_) {
    timer_->expires_after(poll_);
  } else if (event_stream_) {
    // A woken event stream waits for its wake; only its keep-alive comment
    // has a time (the watched read sees its client go and the stop).
    if (opt_.event_keep_alive_sec <= 0) {
      idle_ = true;
      return;
    }
    timer_->expires_at(keep_alive_due());
  } else {
    // Gone or stopped while its bytes were written: a reset before the
    // watch begins would not be seen by it.
    if (client_reset() || stop_.stopping) {
      owner_.close();
      return;
    }
    idle_ = true;
    watch_reset();
    return;
  }
  idle_ = true;
  timer_->async_wait(asio::bind_executor(socket_.strand(), [self](const boost::system::error_code& ec) {
    if (!ec && self->idle_) self->pull_next();
  }));
}

// On whole seconds of the clock, event_keep_alive_sec after the second of
// the last write: the streams whose comments fall due within the same
// second are written in one wake of the loop, not one each, and a quiet
// stream's comments stay event_keep_alive_sec apart.
Clock::time_point StreamWriter::keep_alive_due() const {
  return Clock::time_point{std::chrono::floor<std::chrono::seconds>(last_write_.time_since_epoch())} +
         std::chrono::seconds(opt_.event_keep_alive_sec);
}

void StreamWriter::watch_reset() {
  if (reset_watched_) return;
  reset_watched_ = true;
  auto self = held();
  socket_.socket().async_wait(
      asio::socket_base::wait_error,
      asio::bind_executor(socket_.strand(), [self, stream = streams_](const boost::system::error_code& ec) {
        StreamWriter& s = *self;
        if (stream != s.streams_) return;  // another stream's by now
        s.reset_watched_ = false;
        if (ec || !s.pull_) return;  // cancelled, closed, or the stream is whole
        if (s.client_reset() || s.stop_.stopping) s.owner_.close();
        else if (s.idle_) s.watch_reset();  // urgent data, say: not an end
      }));
}

void StreamWriter::woken() {
  // A notify whose pull has run already (it came while the stream was
  // pulled or written) asks for nothing more.
  if (!idle_ || !wake_ || !wake_->pending()) return;
  boost::system::error_code ec;
  timer_->cancel(ec);
  pull_next();
}

void StreamWriter::finish() {
  if (event_stream_) {
    owner_.close();
    return;
  }
  if (reset_watched_) {
    // Nothing may stay pending on the socket when the connection goes on
    // (a request thread may take it over): the watch is the only operation.
    reset_watched_ = false;
    boost::system::error_code ec;
    socket_.socket().cancel(ec);
  }
  end();  // the source goes now
  try {
    owner_.after_answer();
  } catch (...) {
    owner_.close();
  }
}

// A reset or closed socket (not a half-close: a client may end its side
// after its request and still read the answer, as for any other answer).
bool StreamWriter::client_reset() const {
  pollfd p{socket_.fd(), 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool StreamWriter::takes_nothing(Clock::time_point now) {
  // Nothing written since the send queue was last seen empty: it still is
  // (a waiting stream costs the sweep no system call).
  const std::size_t written = written_;
  if (written == taken_all_) return false;
  // SIOCOUTQ: the bytes still in the socket's send queue, which Asio does
  // not report; what left it, the client has taken.
  int outstanding = 0;
  if (::ioctl(socket_.fd(), SIOCOUTQ, &outstanding) != 0 || outstanding <= 0) {
    stall_since_ = Clock::time_point{};
    taken_all_ = written;
    return false;
  }
  const std::size_t taken = written_ - static_cast<std::size_t>(outstanding);
  if (stall_since_ == Clock::time_point{} || taken != taken_seen_) {
    taken_seen_ = taken;
    stall_since_ = now;
    return false;
  }
  return now - stall_since_ >= std::chrono::seconds(opt_.write_timeout_sec);
}

std::size_t StreamWriter::client_took(std::size_t n, bool partial) {
  if (filled_) return n;
  if (partial) {
    // The socket holds all it takes at once: what comes after it, the
    // client made room for.
    filled_ = true;
    unfilled_ = 0;
    return 0;
  }
  unfilled_ += n;
  if (unfilled_ <= kFreeFill) return 0;
  filled_ = true;
  return std::exchange(unfilled_, 0);
}

void StreamWriter::end() {
  if (hold_) hold_->end();
  hold_.reset();
  boost::system::error_code ec;
  if (timer_) timer_->cancel(ec);
  idle_ = false;
  if (wake_) wake_->detach();
  wake_.reset();
  pull_ = nullptr;
}

}  // namespace zantrel::web::detail
