#pragma once
// Reading a request on a connection (connection.h): its head, then its body
// (plain, chunked or a form), with the limits on size, budget and rate; and
// what a lingering connection still receives. It holds the input buffer,
// the parser, the request being read, the leases of its head and its body
// on the budgets and the body's rate clocks; a whole request goes to the
// connection (Owner::dispatch). Internal to the engine.
//
// It runs on the side that owns the connection: the loop (the connection's
// strand), or a request thread that has just answered and reads the next
// request (next_on_this_thread). What other threads ask of it (the sweep,
// a lease that gives way or resumes) goes through the strand.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/block_text.h"
#include "server/http/budget_holder.h"
#include "server/http/chunked_body.h"
#include "server/http/connection_host.h"
#include "server/http/connection_socket.h"
#include "server/http/message_parser.h"
#include "server/http/multipart.h"
#include "server/http/request.h"
#include "server/http/server_options.h"
#include "server/http/shared_budget.h"

namespace zantrel::web::detail {

class RequestReader {
 public:
  using State = ConnectionSocket::State;

  // What the reader asks of its connection.
  class Owner {
   public:
    // The connection, held by each operation of the reader that is pending
    // and by a lease's resume.
    virtual std::shared_ptr<void> held() = 0;
    // The request is whole: a request thread answers it.
    virtual void dispatch() = 0;
    // The request is answered on the loop before its body is read (too
    // large, or more than its client may hold).
    virtual void answer_on_loop() = 0;
    // The engine's own answer, then the graceful end of the connection.
    virtual void refuse(int status, const std::string& detail, const char* extra_headers) = 0;
    // The connection ends after the answer to this request.
    virtual void end_after_answer() = 0;
    // The request's presence: a look at the socket, without waiting, tells
    // whether its client has gone.
    virtual std::shared_ptr<ClientPresence> watch_client() = 0;
    virtual void close() = 0;

   protected:
    ~Owner() = default;
  };

  // `address`, `client` and `port` (the connection's, which outlive the
  // reader): who sent the requests. `holder`: whom their leases ask to give
  // way.
  RequestReader(Owner& owner, BudgetHolder& holder, ConnectionHost& host, ConnectionSocket& socket,
                const std::string& address, const std::string& client, int port);

  // Ready for the next request: a fresh parser and request, in `waiting`
  // (opening, idle or, for a pipelined request, head) until `deadline`.
  void begin(State waiting, Clock::time_point deadline);
  // Reads on: a head once bytes wait (an idle connection holds no buffer),
  // a body after room for the read was taken from the budget, a lingering
  // connection what arrives, dropped.
  void read_more();
  // Feeds what is buffered to the parser; reads more, refuses, or hands the
  // whole request to the connection. Runs on whichever side owns the
  // connection.
  void parse();
  // Bytes buffered beyond what was parsed (a pipelined request's).
  std::size_t buffered() const { return in_.size(); }
  // A request thread that has just answered keeps the connection for a
  // moment (see request_reader.cpp). True when it took over the next step.
  bool next_on_this_thread();
  // After the last answer: the head's room goes back and the input buffer
  // with it; what the client still sends is read and dropped for a while,
  // so that it gets to read the answer (closing with unread bytes would
  // reset the connection and lose the answer).
  void linger();

  // The request read (null before its head is whole, and once let go).
  Request* request() { return request_.get(); }
  // What its head said.
  bool keep_alive() const { return keep_alive_; }
  bool http10() const { return http10_; }
  // The request is whole: its body no longer gives way to others' bodies,
  // and room held for it goes to others.
  void request_whole();
  // The request and its body's hold go (its answer is made, or the
  // connection ends).
  void let_go();
  // The connection closes: the head's room goes back, and a body waiting
  // for room waits no more (its lease's resume holds the connection).
  void close();

  // The budgets (BudgetHolder): a body or head gives way to another
  // client's (a body answers 408 when slow, else 503; a head closes the
  // connection). On the strand, once no request thread reads.
  void give_way_body();
  void give_way_head();
  // A body paused for room past its deadline is refused 503 with
  // Retry-After (the wait was the server's, not the client's).
  void refuse_paused_body();
  // No read is pending: the connection waits for room in a budget (its
  // lease's resume holds it). Set and cleared on the owning side.
  bool paused() const { return paused_; }
  // A paused connection has nothing pending that a shut-down would end: it
  // closes on its strand.
  void close_if_paused();

  // The sweep (the close mutex held). Whether the body waits for room (its
  // rate and deadline do not run meanwhile).
  bool body_paused_locked() const { return rate_.paused_at.has_value(); }
  // True when the body fell below the least rate over its last window, its
  // first window aside, or is past its whole-body deadline.
  bool below_rate_locked(Clock::time_point now);
  // A body below the least rate: its read is cancelled, and it is answered
  // 408.
  void cut_slow_body();

 private:
  enum class FormKind { none, multipart, urlencoded, broken };
  // A body too big for its limit is dropped as it comes and answered at
  // its end (or at once, far beyond it); one whose data passes its
  // client's share is answered as soon as the read that brought it is
  // through.
  enum class BodyExcess { none, too_large, beyond_share };

  // This reader, held as long as its connection is.
  std::shared_ptr<RequestReader> held();

  // Head bytes wait on the socket: room for them, then the read.
  void wait_readable();
  void on_readable();
  // Runs `then` on the strand once the socket is readable (closes on an
  // error, and when `then` throws).
  void when_readable(void (RequestReader::*then)());
  // A lingering connection reads and drops what arrived.
  void drop_input();
  // Room in the head budget for `n` more bytes in the input buffer, which
  // grows to exactly that; false when the connection waits for room (it is
  // resumed) or was refused. `may_wait` false: only room that is free now.
  bool room_for_head(std::size_t n, bool may_wait);
  // The head is refused memory: the same answer as far as the socket takes
  // it at once, and close (its client may meet a reset rather than the
  // answer).
  void turn_away(int status, const std::string& detail, const char* extra_headers);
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
  void on_loop(void (RequestReader::*what)());
  // The input buffer's capacity becomes exactly `capacity` (at least its
  // size), so that what is charged for it is what it takes.
  void fit_input(std::size_t capacity);
  void on_read(const boost::system::error_code& ec, std::size_t n);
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
  // What the body being read holds in memory: its bytes, or, for a form
  // whose parts take more than its bytes (many small parts), what they
  // take (MultipartReader::memory).
  std::size_t body_memory() const;

  Owner& owner_;
  BudgetHolder& holder_;
  ConnectionHost& host_;
  ConnectionSocket& socket_;
  const ServerOptions& opt_;
  const std::string& address_;
  const std::string& client_;
  const int client_port_;

  // Set by the sweep for a body below the least rate, and for a body that
  // gives way while slow: its read is cancelled, and the loop answers 408.
  std::atomic<bool> too_slow_{false};
  // Set for a body that gives way while not slow: its read is cancelled,
  // and the loop answers 503 with Retry-After.
  std::atomic<bool> ended_for_room_{false};
  std::atomic<bool> paused_{false};
  // A request thread reads the next request (next_on_this_thread): what
  // the loop would do to the connection meanwhile (giving way) waits.
  std::atomic<bool> read_elsewhere_{false};

  boost::beast::flat_buffer in_;
  std::optional<MessageParser> parser_;
  std::unique_ptr<Request> request_;
  // The unfinished head's hold on the head budget: the input buffer's
  // memory while a head is read.
  std::unique_ptr<BudgetLease> head_lease_;
  // The body being read; fresh for each request.
  struct BodyRead {
    std::shared_ptr<BudgetLease> lease;  // shared with the request
    BlockText text;                      // the body, until it is whole
    std::unique_ptr<MultipartReader> multipart;
    std::optional<ChunkedBodyReader> chunks;  // while a chunked body is read
    FormKind form = FormKind::none;
    std::size_t total = 0;
    std::size_t head = 0;  // what its request's head takes once parsed, charged with it
    std::size_t declared = 0;  // its declared length (0: none)
    std::size_t room_told = 0;  // what the lease was told it will take once whole (expect_room)
    BodyExcess excess = BodyExcess::none;
  } body_read_;
  // The least body rate (the close mutex, but the counter); `from` is unset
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
  std::size_t lingered_ = 0;
};

}  // namespace zantrel::web::detail
