#pragma once
// The streamed answers of a connection (connection.h): a StreamProducer
// writes through a blocking sink on its request thread; a StreamPull is
// pulled by the event loop, which writes what it gives, waits after a
// `wait` (for its StreamWake, or `poll`), sends an event stream's
// keep-alive comments, and watches the client go. Both end the answer with
// the last chunk. Internal to the engine.
//
// A woken stream that waits has nothing pending but what ends it or wakes
// it: an event stream its read (the client's going, the stop's shutdown)
// and its keep-alive timer; any other a wait for the socket's error or
// hang-up (a reset, the stop's or an eviction's shutdown). A notify posts
// to the connection's strand.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "server/http/request.h"
#include "server/http/response.h"
#include "server/http/shared_budget.h"

namespace zantrel::web {

class Connection;

namespace detail {

using Clock = std::chrono::steady_clock;

// The server's stop as the streams see it: a producer's StreamSink::wait
// wakes on it.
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

// An answer's hold on the body budget (AnswerBudgetHold): the source's
// part (the room it reserved, what it made of it) and the server's (what
// was handed over that the client has not taken yet: a pulled answer's
// pulls, a plain answer made within room taken for it), in one lease
// judged from the answer's first byte, which gives way through `give_way`
// (the connection is reset). end() gives its room back; nothing is granted
// after it.
class AnswerHold final : public AnswerBudgetHold, public std::enable_shared_from_this<AnswerHold> {
 public:
  // `most`: what the client may hold (its share, in the budget's steps).
  AnswerHold(SharedBudget& budget, std::string client, std::size_t most, std::function<void()> give_way);

  Room reserve(std::size_t bytes, std::function<void()> resume) override;
  bool reserve_now(std::size_t bytes) override;
  void made(std::size_t reserved, std::size_t made) override;
  std::size_t most() const override { return most_; }

  // The server's side. A pull gave `given` bytes of the source's, which go
  // out as `framed` bytes.
  void handed(std::size_t given, std::size_t framed);
  // The socket took `n` of them; `brought` of the client's bytes count for
  // its speed.
  void taken(std::size_t n, std::size_t brought);
  void end();

 private:
  // The lease holds the two parts (mutex_ held), unless it waits for room.
  void follow();

  std::mutex mutex_;
  const std::size_t most_;
  const std::function<void()> give_way_;
  std::unique_ptr<BudgetLease> lease_;
  std::size_t source_ = 0;   // reserved or made by the source
  std::size_t sending_ = 0;  // given by pulls, not taken by the socket yet
  bool under_way_ = false;   // the answer's first bytes were handed over
  std::atomic<bool> waiting_{false};
};

class StreamWriter {
 public:
  StreamWriter(Connection& connection, const boost::asio::any_io_executor& strand);

  // A producer's stream on this request thread: `head`, what the producer
  // writes, the last chunk. True when the answer is whole; false when the
  // connection must close (the client failed or the server stops).
  bool produce(const std::string& head, const StreamProducer& producer, StopSignal& stop);

  // A pulled stream, on the loop: `head` first, then what `pull` gives.
  // An event stream ends the connection with it; after any other the
  // connection goes on to its next request (or its graceful end). With a
  // `wake`, a waiting stream is pulled again when it is notified (and an
  // event stream for its keep-alive comment), else every `poll`. `hold`
  // (any but an event stream): what the stream holds for its client is
  // counted there, and ends with the stream.
  void pull(std::string head, StreamPull pull, std::chrono::milliseconds poll, bool event_stream,
            std::shared_ptr<StreamWake> wake, std::shared_ptr<AnswerHold> hold);

  bool event_stream() const { return event_stream_; }

  // An event stream whose client has taken none of its bytes (keep-alive
  // comments included) for the write time-out, while no write is pending.
  // (The connection's close_mutex_ held.)
  bool takes_nothing(Clock::time_point now);

  // The connection closes: the source goes now (its clean-up runs), not
  // when the last handler holding the connection has run.
  void end();

 private:
  void watch_client();
  void pull_next();
  void write(std::string data, StreamStep then);
  // Writes buffer[offset..] as the socket takes it; the client must take
  // some of it within the write time-out each time (the sweep's deadline).
  void write_from(std::shared_ptr<std::string> buffer, std::size_t offset, StreamStep then);
  // When a quiet event stream's next keep-alive comment falls due.
  Clock::time_point keep_alive_due() const;
  // The source said `wait`: a woken stream already notified is pulled
  // again at once; otherwise the stream waits for its wake or its timer.
  void wait_then_pull();
  // A notify of the wake reached the loop.
  void woken();
  // A waiting woken stream that is not an event stream: its client's reset
  // or the server's stop (a shutdown of the socket) ends it.
  void watch_reset();
  // The socket took `n` bytes of a write (`partial`: not all of it): how
  // many of them count for the client's speed.
  std::size_t client_took(std::size_t n, bool partial);
  // The last chunk went out.
  void finish();
  bool client_reset() const;

  Connection& c_;
  boost::asio::steady_timer timer_;
  StreamPull pull_;
  std::shared_ptr<StreamWake> wake_;
  std::chrono::milliseconds poll_{500};
  bool event_stream_ = false;
  // Waiting for the source (its wake or the timer): the next of them pulls.
  bool idle_ = false;
  // The pulled streams so far (a reset watch belongs to one of them), and
  // whether a reset watch is pending.
  unsigned streams_ = 0;
  bool reset_watched_ = false;
  Clock::time_point last_write_;
  // What the client took (the sweep, close_mutex_).
  std::atomic<std::size_t> written_{0};
  std::size_t taken_seen_ = 0;
  std::size_t taken_all_ = 0;  // written_ when the send queue was last seen empty
  Clock::time_point stall_since_;
  // The stream's hold on the body budget. Its client's speed leaves out
  // what the socket took before it first held all it would (the kernel's
  // own room, taken whether or not the client reads): `filled_` once it
  // did; `unfilled_` bytes taken before.
  std::shared_ptr<AnswerHold> hold_;
  bool filled_ = false;
  std::size_t unfilled_ = 0;
  char discard_[512];
};

}  // namespace detail
}  // namespace zantrel::web
