#include "server/http/stream_writer.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "server/http/connection.h"
#include "server/http/server_core.h"
#include "server/http/wire.h"

namespace zantrel::web::detail {
namespace {

namespace asio = boost::asio;
using State = Connection::State;

// A stream's client has been reading once the socket took this much
// without ever holding all it would: more than the kernel takes at once
// for a client that does not read (64 KiB unsent and the client's window).
constexpr std::size_t kFreeFill = 256 * 1024;
// How long a request thread waits for room being made for a source.
constexpr auto kReserveWait = std::chrono::seconds(5);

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

// --- AnswerHold

AnswerHold::AnswerHold(SharedBudget& budget, std::string client, std::size_t most, std::function<void()> give_way)
    : most_(most),
      give_way_(give_way), lease_(std::make_unique<BudgetLease>(budget, std::move(client), std::move(give_way))) {}

void AnswerHold::follow() {
  if (!lease_ || waiting_) return;
  const std::size_t want = source_ + sending_;
  const std::size_t held = lease_->held();
  if (want <= held) {
    lease_->shrink_to(want);
  } else if (!lease_->try_grow_to(want)) {
    lease_->charge(want - held);  // the memory exists already
  }
}

AnswerBudgetHold::Room AnswerHold::reserve(std::size_t bytes, std::function<void()> resume) {
  std::unique_lock lock(mutex_);
  if (!lease_ || waiting_) return Room::refused;
  // Waiting before the ask: the room may be granted on another thread
  // before grow_to returns here.
  waiting_ = true;
  auto on_granted = [weak = weak_from_this(), resume = std::move(resume)] {
    if (auto self = weak.lock()) self->waiting_ = false;
    if (resume) resume();
  };
  switch (lease_->grow_to(source_ + sending_ + bytes, std::move(on_granted))) {
    case BudgetLease::Grant::granted:
      waiting_ = false;
      source_ += bytes;
      return Room::granted;
    case BudgetLease::Grant::waiting:
      source_ += bytes;  // the source's from now: the lease holds it once granted
      return Room::waiting;
    case BudgetLease::Grant::refused:
      // Refused for its client's share while the budget has room: an
      // answer its client asked for is made all the same, and counts
      // against that client.
      if (lease_->grow_past_share(source_ + sending_ + bytes)) {
        waiting_ = false;
        source_ += bytes;
        return Room::granted;
      }
      break;
  }
  waiting_ = false;
  // An answer under way cannot go on without its next bytes.
  const bool ends = under_way_;
  lock.unlock();
  if (ends && give_way_) give_way_();
  return Room::refused;
}

bool AnswerHold::reserve_now(std::size_t bytes) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool granted = false;
  };
  auto wake = std::make_shared<Wake>();
  const Room room = reserve(bytes, [wake] {
    {
      std::lock_guard lock(wake->mutex);
      wake->granted = true;
    }
    wake->cv.notify_all();
  });
  if (room != Room::waiting) return room == Room::granted;
  {
    std::unique_lock lock(wake->mutex);
    if (wake->cv.wait_for(lock, kReserveWait, [&] { return wake->granted; })) return true;
  }
  std::lock_guard lock(mutex_);
  if (!lease_ || lease_->stop_waiting()) return static_cast<bool>(lease_);  // granted meanwhile
  waiting_ = false;
  source_ -= std::min(source_, bytes);
  return false;
}

void AnswerHold::made(std::size_t reserved, std::size_t made) {
  std::lock_guard lock(mutex_);
  source_ = source_ - std::min(source_, reserved) + made;
  follow();
}

void AnswerHold::handed(std::size_t given, std::size_t framed) {
  std::lock_guard lock(mutex_);
  // Judged from the answer's first byte (room taken while the answer was
  // being made is the server's work, as a whole body waiting is).
  if (!under_way_ && lease_) lease_->judge_at_once();
  under_way_ = true;
  source_ -= std::min(source_, given);
  sending_ += framed;
  follow();
}

void AnswerHold::taken(std::size_t n, std::size_t brought) {
  std::lock_guard lock(mutex_);
  sending_ -= std::min(sending_, n);
  follow();
  if (lease_ && brought > 0) lease_->brought(brought);
}

void AnswerHold::end() {
  std::unique_ptr<BudgetLease> lease;
  {
    std::lock_guard lock(mutex_);
    lease = std::move(lease_);
    source_ = sending_ = 0;
  }
  // Its room goes back outside the lock (others' resumes run).
}

// --- StreamWriter

StreamWriter::StreamWriter(Connection& connection, const asio::any_io_executor& strand)
    : c_(connection), timer_(strand) {}

bool StreamWriter::produce(const std::string& head, const StreamProducer& producer, StopSignal& stop) {
  BlockingSink sink(c_.fd_, c_.opt_.write_timeout_sec, stop);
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
  return ok && !stop.stopping && sink.send_all("0\r\n\r\n");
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
                        std::shared_ptr<StreamWake> wake, std::shared_ptr<AnswerHold> hold) {
  pull_ = std::move(pull);
  hold_ = std::move(hold);
  filled_ = false;
  unfilled_ = 0;
  if (c_.state_ == State::closed) {
    end();  // closed before the loop took the answer over
    return;
  }
  if (hold_) hold_->handed(0, head.size());
  poll_ = poll;
  event_stream_ = event_stream;
  idle_ = false;
  ++streams_;
  wake_ = std::move(wake);
  if (wake_) {
    wake_->attach([weak = c_.weak_from_this(), strand = c_.strand_] {
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) self->stream_.woken();
      });
    });
  }
  c_.enter(State::stream_waiting);
  c_.let_go();
  if (event_stream_) watch_client();
  write(std::move(head), StreamStep::more);
}

void StreamWriter::watch_client() {
  auto self = c_.shared_from_this();
  c_.socket_.async_read_some(asio::buffer(discard_),
                             asio::bind_executor(c_.strand_, [self](const boost::system::error_code& ec, std::size_t) {
                               if (ec || self->core_.stopping()) self->close();
                               else self->stream_.watch_client();
                             }));
}

void StreamWriter::pull_next() {
  idle_ = false;
  if (c_.state_ != State::stream_waiting || !pull_) return;
  if (!event_stream_ && (client_reset() || c_.core_.stopping())) {
    c_.close();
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
    c_.close();
    return;
  } catch (...) {
    c_.close();
    return;
  }
  if (step == StreamStep::done) {
    if (!out.empty()) out = chunk_frame(out);
    out += "0\r\n\r\n";
  } else if (!out.empty()) {
    out = chunk_frame(out);
  }
  if (out.empty() && event_stream_ && step == StreamStep::wait && c_.opt_.event_keep_alive_sec > 0 &&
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
  auto self = c_.shared_from_this();
  last_write_ = Clock::now();
  c_.set_deadline(last_write_ + std::chrono::seconds(c_.opt_.write_timeout_sec));
  c_.enter(State::stream_writing);
  c_.socket_.async_write_some(
      asio::buffer(buffer->data() + offset, buffer->size() - offset),
      asio::bind_executor(c_.strand_, [self, buffer, offset, then](const boost::system::error_code& ec, std::size_t n) {
        StreamWriter& s = self->stream_;
        s.written_ += n;
        if (s.hold_) s.hold_->taken(n, s.client_took(n, offset + n < buffer->size()));
        if (ec || self->state_ != State::stream_writing) {
          self->close();
          return;
        }
        self->enter(State::stream_waiting);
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
  auto self = c_.shared_from_this();
  if (wake_ && wake_->pending()) {
    // Notified while it was pulled or written: once more (through the
    // strand, so that a stream notified without pause never recurses).
    asio::post(c_.strand_, [self] { self->stream_.pull_next(); });
    return;
  }
  if (!wake_) {
    timer_.expires_after(poll_);
  } else if (event_stream_) {
    // A woken event stream waits for its wake; only its keep-alive comment
    // has a time (the watched read sees its client go and the stop).
    if (c_.opt_.event_keep_alive_sec <= 0) {
      idle_ = true;
      return;
    }
    timer_.expires_at(keep_alive_due());
  } else {
    // Gone or stopped while its bytes were written: a reset before the
    // watch begins would not be seen by it.
    if (client_reset() || c_.core_.stopping()) {
      c_.close();
      return;
    }
    idle_ = true;
    watch_reset();
    return;
  }
  idle_ = true;
  timer_.async_wait(asio::bind_executor(c_.strand_, [self](const boost::system::error_code& ec) {
    StreamWriter& s = self->stream_;
    if (!ec && s.idle_) s.pull_next();
  }));
}

// On whole seconds of the clock, event_keep_alive_sec after the second of
// the last write: the streams whose comments fall due within the same
// second are written in one wake of the loop, not one each, and a quiet
// stream's comments stay event_keep_alive_sec apart.
Clock::time_point StreamWriter::keep_alive_due() const {
  return Clock::time_point{std::chrono::floor<std::chrono::seconds>(last_write_.time_since_epoch())} +
         std::chrono::seconds(c_.opt_.event_keep_alive_sec);
}

void StreamWriter::watch_reset() {
  if (reset_watched_) return;
  reset_watched_ = true;
  auto self = c_.shared_from_this();
  c_.socket_.async_wait(asio::socket_base::wait_error,
                        asio::bind_executor(c_.strand_, [self, stream = streams_](const boost::system::error_code& ec) {
                          StreamWriter& s = self->stream_;
                          if (stream != s.streams_) return;  // another stream's by now
                          s.reset_watched_ = false;
                          if (ec || !s.pull_) return;  // cancelled, closed, or the stream is whole
                          if (s.client_reset() || self->core_.stopping()) self->close();
                          else if (s.idle_) s.watch_reset();  // urgent data, say: not an end
                        }));
}

void StreamWriter::woken() {
  // A notify whose pull has run already (it came while the stream was
  // pulled or written) asks for nothing more.
  if (!idle_ || !wake_ || !wake_->pending()) return;
  boost::system::error_code ec;
  timer_.cancel(ec);
  pull_next();
}

void StreamWriter::finish() {
  if (event_stream_) {
    c_.close();
    return;
  }
  if (reset_watched_) {
    // Nothing may stay pending on the socket when the connection goes on
    // (a request thread may take it over): the watch is the only operation.
    reset_watched_ = false;
    boost::system::error_code ec;
    c_.socket_.cancel(ec);
  }
  end();  // the source goes now
  try {
    c_.after_answer();
  } catch (...) {
    c_.close();
  }
}

// A reset or closed socket (not a half-close: a client may end its side
// after its request and still read the answer, as for any other answer).
bool StreamWriter::client_reset() const {
  pollfd p{c_.fd_, 0, 0};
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
  if (::ioctl(c_.fd_, SIOCOUTQ, &outstanding) != 0 || outstanding <= 0) {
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
  return now - stall_since_ >= std::chrono::seconds(c_.opt_.write_timeout_sec);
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
  timer_.cancel(ec);
  idle_ = false;
  if (wake_) wake_->detach();
  wake_.reset();
  pull_ = nullptr;
}

}  // namespace zantrel::web::detail
