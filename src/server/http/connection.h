#pragma once
// One client connection of the engine (server.h). Internal to the engine;
// heavy headers (Asio, Beast).
//
// A connection belongs to one side at a time. The event loop (a strand per
// connection) reads its head and body; once the request is whole, a request
// thread takes it over, runs the route layer and writes the answer itself
// when the socket takes it at once (the common case, no hand-back). Only
// then does it start the next read, so no asynchronous operation of the
// connection is ever pending while a request thread owns it. The side that
// owns the connection is the only one that changes its State; the sweep,
// eviction and stop() read it and may shut the socket down, which ends the
// pending read or write.
//
// The code goes by phase: connection.cpp (start, time limits, eviction,
// close), connection_read.cpp (reading the head and the body),
// connection_answer.cpp (answering, writing, lingering), stream_writer.cpp
// (streamed answers).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/http/chunked_body.h"
#include "server/http/message_parser.h"
#include "server/http/multipart.h"
#include "server/http/request.h"
#include "server/http/request_head.h"
#include "server/http/response.h"
#include "server/http/server_options.h"
#include "server/http/shared_budget.h"
#include "server/http/stream_writer.h"

namespace zantrel::web {

class ServerCore;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = detail::Clock;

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

  // A head that has not come whole this long after the connection opened
  // (or after its first byte, on a kept-alive connection) is stalled: a
  // client sends its head at once. At max_connections a new connection
  // takes the place of a stalled head first (ServerCore::victim_for).
  static constexpr auto kStalledHead = std::chrono::milliseconds(500);

  // `client`: the key of the client's shares (client_identity.h).
  Connection(ServerCore& core, boost::asio::ip::tcp::socket socket, std::string address, std::string client, int port);

  std::list<std::shared_ptr<Connection>>::iterator registry;
  const std::string& address() const { return address_; }
  const std::string& client() const { return client_; }
  State state() const { return state_.load(); }
  // Whether it waits for a request head to come whole (not while the
  // server keeps it waiting for room), and since when.
  bool waits_for_head() const;
  Clock::time_point head_since() const { return Clock::time_point(Clock::duration(head_since_.load())); }

  void start();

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
  bool sweep(Clock::time_point now);

  // Makes room for another client: the socket is shut down, which ends
  // what is pending on it. (Never one running a request: see victim_for;
  // but an answer waiting for a slow reader, when the body budget needs
  // its room: shared_budget.h.) A connection whose client has not taken
  // what was sent to it is reset (drop_unread).
  void evict();
  // An answer that waits for its reader gives way to another holder of the
  // body budget: the connection is reset, so that the kernel lets go of
  // what it holds for the client at once.
  void give_way_answer();

  // The server stops: waiting, reading and streaming connections end now;
  // those with a request in progress end after its answer.
  void stop();

  // A body or head of this connection gives way to another client's
  // (shared_budget.h): a body answers 408, a head closes the connection.
  void give_way_body();
  void give_way_head();
  // A paused connection (waiting for room) has nothing pending that a
  // shut-down would end: it closes on its strand.
  void close_if_paused();
  // A body paused for room past its deadline is refused 503 with
  // Retry-After (the wait was the server's, not the client's).
  void refuse_paused_body();

 private:
  friend class ServerCore;
  friend class detail::StreamWriter;

  // After an answer that ends the connection, what the client still sends is
  // read and dropped for a while, so that it gets to read the answer (closing
  // with unread bytes would reset the connection and lose the answer).
  static constexpr auto kLinger = std::chrono::seconds(2);
  static constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
  // The most of an answer the kernel holds unsent for a client
  // (TCP_NOTSENT_LOWAT): the rest waits in the server, charged to its
  // client's share of the body budget, so a client that does not read
  // cannot make the kernel hold a whole answer. (What was sent and not yet
  // acknowledged is in flight, not waiting for a reader.)
  static constexpr int kUnsentBytes = 64 * 1024;

  enum class FormKind { none, multipart, urlencoded, broken };
  // A body too big for its limit is dropped as it comes and answered at
  // its end (or at once, far beyond it).
  enum class BodyExcess { none, too_large };

  // The state changes (never away from closed).
  void enter(State s);
  // A connection dropped for not reading is reset when it closes
  // (SO_LINGER of 0): the kernel lets go of the bytes it holds for the
  // client at once, rather than keeping them behind a FIN nobody reads.
  // `unread_locked`: whether the client has not taken all that was sent
  // or is being sent to it. (close_mutex_ held.)
  bool unread_locked() const;
  void reset_on_close_locked();
  // Shuts the socket down, reset when its client has not read all
  // (close_mutex_ held, not closed).
  void drop_locked();
  void set_deadline(Clock::time_point t) { deadline_ = t.time_since_epoch().count(); }

  // --- connection.cpp
  // A client that has sent its whole request may half-close its side and
  // still read the answer; one that closed altogether cannot. Both show
  // the same end of input. While the handler runs, such a client is sent an
  // interim answer (100 Continue, which every HTTP/1.1 client reads past):
  // a closed socket answers it with a reset, which the presence then sees.
  // (close_mutex_ held.)
  void probe_half_closed();
  // probe_half_closed from the presence's look while the handler runs; true
  // when the probe went out now. Never waits for close_mutex_ (the presence
  // holds its own lock here): when it is taken, the next sweep probes.
  bool probe_now();
  // The request's presence: a look at the socket, without waiting, tells
  // whether the client has gone.
  std::shared_ptr<ClientPresence> make_presence();
  // The request's presence no longer looks at this socket.
  void let_go();
  void close();

  // --- connection_read.cpp
  // Ready for the next request: a fresh parser and request, in `waiting`
  // (opening, idle or, for a pipelined request, head) until `deadline`.
  void begin_message(State waiting, Clock::time_point deadline);
  // Reads on: a head once bytes wait (an idle connection holds no buffer),
  // a body after room for the read was taken from the budget.
  void read_more();
  // Head bytes wait on the socket: room for them, then the read.
  void wait_readable();
  void on_readable();
  // Runs `then` on the strand once the socket is readable (closes on an
  // error, and when `then` throws).
  void when_readable(void (Connection::*then)());
  // A lingering connection reads and drops what arrived.
  void drop_input();
  // Room in the head budget for `n` more bytes in the input buffer, which
  // grows to exactly that; false when the connection waits for room (it is
  // resumed) or was refused. `may_wait` false: only room that is free now.
  bool room_for_head(std::size_t n, bool may_wait);
  // The body's next read, within the room its lease holds; waits for room
  // or refuses (503) when the budget has none.
  void read_body();
  // A waiting lease got its room: the read goes on (on the strand).
  void resume_reading();
  void resume_now();
  void give_way_body_now();
  void give_way_head_now();
  void refuse_paused_body_now();
  // Runs `what` on the strand, once no request thread reads the connection
  // (closes when it throws).
  void on_loop(void (Connection::*what)());
  // The input buffer's capacity becomes exactly `capacity` (at least its
  // size), so that what is charged for it is what it takes.
  void fit_input(std::size_t capacity);
  void on_read(const boost::system::error_code& ec, std::size_t n);
  // Feeds what is buffered to the parser; reads more, refuses, or hands the
  // whole request to a request thread. Runs on whichever side owns the
  // connection.
  void parse();
  // The head is whole: the request, its limits and its body's destination.
  // False when it was answered already.
  bool on_head();
  void start_body(RequestHead& head);
  void read_chunks();
  void take_body(std::string_view data);
  // Tells the body's lease of the data that arrived since `before` (BodyRead::total).
  void report_body(std::size_t before);
  // A body far beyond max_body_bytes is answered 413 at once and the
  // connection ends; true when it was.
  bool drop_excess();
  // A body larger than one client may hold (SharedBudget::most_for_one) is
  // answered 503 without Retry-After (beyond_share_fault) and the
  // connection ends: what it holds goes, the rest is not read.
  void beyond_share(std::size_t most);
  void finish_body();
  // True when the body fell below the least rate over its last window, its
  // first window aside. (close_mutex_ held.)
  bool below_rate(Clock::time_point now);
  // A request thread that has just answered keeps the connection for a
  // moment (see connection_read.cpp). True when it took over the next step.
  bool next_on_this_thread();

  // --- connection_answer.cpp
  void dispatch();
  void answer_on_loop();
  void handle();
  void respond(Response r);
  // The status line and headers of `r`.
  std::string answer_head(const Response& r, bool closing) const;
  // Appends a chunked body's bytes: one chunk, then the last chunk.
  static void append_chunked(std::string& out, std::string_view body);
  // `data`, then `tail` (memory that outlives the connection).
  void write_then(std::string data, std::string_view tail, void (*next)(Connection&));
  // Room in the body budget for `n` bytes of an answer waiting for its
  // reader (they exist already): taken, made by the give-way rule, or
  // charged beyond the client's share while the budget has room; false
  // when the budget has none.
  bool room_for_answer(std::size_t n);
  // The hold of the request's pulled answer on the body budget (made once,
  // on the side that owns the connection).
  std::shared_ptr<detail::AnswerHold> answer_hold();
  // The plain answer's hold is let go (its answer is whole, or gone).
  void end_answer_hold();
  // Resets the connection and closes it (on the owning side).
  void drop_now();
  void write_pending(void (*next)(Connection&));
  void after_answer();
  void linger();
  void refuse(int status, const std::string& detail, const char* extra_headers = "");
  // The same answer as far as the socket takes it at once, and close: no
  // lingering, for a connection refused memory (its client may meet a
  // reset rather than the answer).
  void turn_away(int status, const std::string& detail, const char* extra_headers = "");

  ServerCore& core_;
  const ServerOptions& opt_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::any_io_executor strand_;  // the strand the socket was accepted on
  const std::string address_;
  const std::string client_;
  const int client_port_;
  const int fd_;

  std::atomic<State> state_{State::opening};
  std::atomic<Clock::rep> deadline_{0};
  // Since when the request head being read has been coming: the
  // connection's opening, or the first byte of a later request's head.
  std::atomic<Clock::rep> head_since_{0};
  // Guards the socket's descriptor against closing while another thread
  // shuts it down or looks at it; the close itself.
  std::mutex close_mutex_;
  // The core's bookkeeping (its mutex_): the connection is counted against
  // the caps, and holds an event-stream slot.
  bool counted_ = true;
  bool stream_counted_ = false;
  // Set by the sweep for a body below the least rate, and for a body that
  // gives way while slow: its read is cancelled, and the loop answers 408.
  std::atomic<bool> too_slow_{false};
  // Set for a body that gives way while not slow: its read is cancelled,
  // and the loop answers 503 with Retry-After.
  std::atomic<bool> ended_for_room_{false};
  // No read is pending: the connection waits for room in a budget (its
  // lease's resume holds it). Set and cleared on the owning side.
  std::atomic<bool> paused_{false};
  // A request thread reads the next request (next_on_this_thread): what
  // the loop would do to the connection meanwhile (giving way) waits.
  std::atomic<bool> read_elsewhere_{false};

  // The request being read (head and body).
  boost::beast::flat_buffer in_;
  std::optional<detail::MessageParser> parser_;
  std::unique_ptr<Request> request_;
  std::shared_ptr<ClientPresence> presence_;
  // The unfinished head's hold on the head budget: the input buffer's
  // memory while a head is read.
  std::unique_ptr<detail::BudgetLease> head_lease_;
  // The body being read; fresh for each request.
  struct BodyRead {
    std::shared_ptr<detail::BudgetLease> lease;  // shared with the request
    std::unique_ptr<MultipartReader> multipart;
    std::optional<ChunkedBodyReader> chunks;  // while a chunked body is read
    FormKind form = FormKind::none;
    std::size_t total = 0;
    BodyExcess excess = BodyExcess::none;
  } body_read_;
  // The least body rate (close_mutex_, but the counter); `from` is unset
  // during the first window.
  // The whole body has a deadline too: its declared length (or, chunked,
  // what has arrived and a little more) at body_min_rate, plus a grace.
  struct BodyRate {
    std::atomic<std::size_t> received{0};
    Clock::time_point check_at;
    std::optional<std::size_t> from;
    Clock::time_point started;
    std::optional<std::size_t> declared;
    // While the body waits for room (no read pending): neither its rate
    // nor its deadline runs.
    std::optional<Clock::time_point> paused_at;
  } rate_;
  bool keep_alive_ = true;
  bool http10_ = false;

  // Answering.
  std::shared_ptr<ClientPresence> watched_;  // presence_ while a handler runs (close_mutex_)
  bool probe_sent_ = false;                  // close_mutex_
  bool close_after_ = false;                 // the connection ends after this answer
  bool run_here_ = false;  // the next request was read by the request thread that runs it
  int served_ = 0;
  std::string pending_;                                // an answer's bytes not yet written
  std::string_view pending_tail_;                      // ... and those of its lasting body
  std::unique_ptr<detail::BudgetLease> answer_lease_;  // ... counted against the client's share
  std::shared_ptr<detail::AnswerHold> answer_hold_;    // the request's, until its pulled answer takes it
  std::size_t lingered_ = 0;

  detail::StreamWriter stream_;
};

}  // namespace zantrel::web
