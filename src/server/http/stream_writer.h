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
// to the connection's strand; an event stream's, which runs on the event
// streams' loop, goes through that loop's queue (event_stream_loop.h).
//
// A stream whose socket does not take all it is given (its client does not
// read what was sent) waits for the socket with its write pending: it is
// neither woken nor pulled until the kernel says the socket takes bytes
// again, and meanwhile records beyond the newest 100 pass it by (its
// source keeps no more). An event stream's socket holds at most
// kEventUnsentBytes unsent, so a client that never reads stops costing
// anything after that and its own receive buffer.
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/http/answer_hold.h"
#include "server/http/connection_host.h"
#include "server/http/connection_socket.h"
#include "server/http/event_stream_loop.h"
#include "server/http/response.h"
#include "server/http/server_options.h"

namespace zantrel::web::detail {

class StreamWriter : private EventStreamLoop::Stream {
 public:
  using State = ConnectionSocket::State;

  // The most an event stream's socket holds unsent (TCP_NOTSENT_LOWAT; 64
  // KiB for other answers, connection.cpp): about the last hundred records.
  static constexpr int kEventUnsentBytes = 16 * 1024;

  // What a stream asks of its connection.
  class Owner {
   public:
    // The connection, held by each operation of the stream that is pending.
    virtual std::shared_ptr<void> held() = 0;
    // The request lets go of the connection (its presence stops looking,
    // its body goes): the stream owns it from here on.
    virtual void let_go() = 0;
    // The answer is whole: the next request, or the graceful end.
    virtual void after_answer() = 0;
    virtual void close() = 0;

   protected:
    ~Owner() = default;
  };

  StreamWriter(Owner& owner, ConnectionSocket& socket, const ServerOptions& options, StopSignal& stop);

  // A producer's stream on this request thread: `head`, what the producer
  // writes, the last chunk. True when the answer is whole; false when the
  // connection must close (the client failed or the server stops).
  bool produce(const std::string& head, const StreamProducer& producer);

  // A pulled stream, on the loop: `head` first, then what `pull` gives.
  // An event stream ends the connection with it; after any other the
  // connection goes on to its next request (or its graceful end). With a
  // `wake`, a waiting stream is pulled again when it is notified (and an
  // event stream for its keep-alive comment), else every `poll`. `hold`
  // (any but an event stream): what the stream holds for its client is
  // counted there, and ends with the stream. `loop`: the event streams'
  // loop, when the connection has moved there (its wakes then go through
  // the loop's queue, not a post each).
  void pull(std::string head, StreamPull pull, std::chrono::milliseconds poll, bool event_stream,
            std::shared_ptr<StreamWake> wake, std::shared_ptr<AnswerHold> hold, EventStreamLoop* loop);

  bool event_stream() const { return event_stream_; }

  // An event stream whose client has taken none of its bytes (keep-alive
  // comments included) for the write time-out, while no write is pending.
  // (The close mutex held.)
  bool takes_nothing(Clock::time_point now);

  // The connection closes: the source goes now (its clean-up runs), not
  // when the last handler holding the connection has run.
  void end();

 private:
  // This writer, held as long as its connection is.
  std::shared_ptr<StreamWriter> held();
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
  void woken() override;
  // A waiting woken stream that is not an event stream: its client's reset
  // or the server's stop (a shutdown of the socket) ends it.
  void watch_reset();
  // The socket took `n` bytes of a write (`partial`: not all of it): how
  // many of them count for the client's speed.
  std::size_t client_took(std::size_t n, bool partial);
  // The last chunk went out.
  void finish();
  bool client_reset() const;

  Owner& owner_;
  ConnectionSocket& socket_;
  const ServerOptions& opt_;
  StopSignal& stop_;
  // On the socket's strand (made as each stream begins: an event stream's
  // socket has moved to the event streams' loop by then).
  std::optional<boost::asio::steady_timer> timer_;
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
  // What the client took (the sweep, the close mutex).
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

}  // namespace zantrel::web::detail
