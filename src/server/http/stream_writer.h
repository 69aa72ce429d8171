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

#include "server/http/response.h"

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
  // event stream for its keep-alive comment), else every `poll`.
  void pull(std::string head, StreamPull pull, std::chrono::milliseconds poll, bool event_stream,
            std::shared_ptr<StreamWake> wake);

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
  char discard_[512];
};

}  // namespace detail
}  // namespace zantrel::web
