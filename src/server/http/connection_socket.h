#pragma once
// A connection's socket as the connection and its parts share it
// (connection.h): the socket and the strand it was accepted on, its
// descriptor, the phase the connection is in, the deadline of that phase,
// since when a request head has been coming or the connection has been
// kept alive, and the close mutex. Internal to the engine.
//
// The phase says which side owns the connection (connection.h); only that
// side changes it. The sweep, eviction and stop read it from other threads
// and may shut the socket down, on the descriptor (the socket object is not
// safe to share), under the close mutex, which keeps the descriptor open
// meanwhile.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <mutex>

#include "server/http/connection_host.h"

namespace zantrel::web::detail {

class ConnectionSocket {
 public:
  enum class State {
    opening,         // new: waiting for the first byte of its first request
    idle,            // kept alive after an answer: waiting for the next request's first byte
    head,            // reading a request head
    body,            // reading a request body
    answering,       // a request thread (or the loop, for the engine's own answers) answers
    producing,       // a stream producer writes the answer on the request thread
    writing,         // the loop writes the rest of an answer the socket did not take at once
    stream_writing,  // a pulled stream: a write of what its source gave is pending
    stream_waiting,  // a pulled stream: waiting for its source
    lingering,       // after the last answer: what the client still sends is dropped
    closed,
  };

  // A request is answered in this state: the connection is neither evicted
  // nor stopped before its answer is whole.
  static bool owes_answer(State s) { return s == State::answering || s == State::producing || s == State::writing; }

  explicit ConnectionSocket(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // The strand of the socket's operations and of the connection's own
  // handlers. Changed only by move_to.
  const boost::asio::any_io_executor& strand() const { return strand_; }
  // The socket moves to `loop` (the same descriptor, registered there
  // instead), whose one thread is its strand from here on. Only by the side
  // that owns the connection, while no operation of it is pending and
  // nothing is posted to its strand. False when it stays where it was
  // (closed already, or the kernel would not register it there).
  bool move_to(boost::asio::io_context& loop);
  int fd() const { return fd_; }

  State state() const { return state_.load(); }
  // The phase changes (never away from closed).
  void enter(State s);
  Clock::time_point deadline() const { return Clock::time_point(Clock::duration(deadline_.load())); }
  void set_deadline(Clock::time_point t) { deadline_ = t.time_since_epoch().count(); }
  // Since when the request head being read has been coming: the
  // connection's opening, or the first byte of a later request's head.
  Clock::time_point head_since() const { return Clock::time_point(Clock::duration(head_since_.load())); }
  void set_head_since(Clock::time_point t) { head_since_ = t.time_since_epoch().count(); }
  // Since when it has been kept alive after an answer, waiting for the
  // next request (set before it enters that phase).
  Clock::time_point idle_since() const { return Clock::time_point(Clock::duration(idle_since_.load())); }
  void set_idle_since(Clock::time_point t) { idle_since_ = t.time_since_epoch().count(); }

  // Guards the descriptor against closing while another thread shuts it
  // down or looks at it, and the close itself (with what the connection
  // says it guards besides).
  std::mutex& close_mutex() { return close_mutex_; }

  // While it lives, the reader is taking request bytes: from before it
  // reads them out of the kernel until the parser has seen them, so that
  // bytes read and not yet parsed (a whole request, perhaps, its phase not
  // moved on yet) count as waiting (input_waiting_locked).
  class Taking {
   public:
    explicit Taking(ConnectionSocket& s) : s_(s) { ++s_.taking_; }
    ~Taking() { --s_.taking_; }
    Taking(const Taking&) = delete;
    Taking& operator=(const Taking&) = delete;

   private:
    ConnectionSocket& s_;
  };
  // Whether request bytes wait on the connection: in the kernel's receive
  // queue (SIOCINQ), or taken by the reader and not yet parsed. (Close
  // mutex held.)
  bool input_waiting_locked() const;

  // A connection dropped for not reading is reset when it closes
  // (SO_LINGER of 0): the kernel lets go of the bytes it holds for the
  // client at once, rather than keeping them behind a FIN nobody reads.
  // `unread_locked`: whether the client has not taken all that was sent
  // or is being sent to it. (Close mutex held.)
  bool unread_locked() const;
  void reset_on_close_locked();
  // Resets the connection now, not when the socket closes: the kernel lets
  // go of what it holds for the client at once, however long the loop
  // takes to close the socket, and the socket's pending operations fail as
  // after a shutdown (close mutex held, not closed).
  void reset_now_locked();
  // Shuts the socket down, reset now when its client has not read all
  // (close mutex held, not closed).
  void drop_locked();
  // The phase becomes closed and the socket closes (close mutex held, not
  // closed).
  void close_locked();

 private:
  boost::asio::ip::tcp::socket socket_;
  boost::asio::any_io_executor strand_;  // the strand the socket was accepted on, or moved to
  const int fd_;
  std::atomic<State> state_{State::opening};
  std::atomic<Clock::rep> deadline_{0};
  std::atomic<Clock::rep> head_since_;
  std::atomic<Clock::rep> idle_since_{0};
  std::atomic<int> taking_{0};  // Taking, nested where an answer made on the loop reads on
  std::mutex close_mutex_;
  bool unowned_ = false;  // the descriptor is the socket's no more (move_to failed): close_locked closes it
};

}  // namespace zantrel::web::detail
