#pragma once
// Writing a plain answer on a connection (connection.h): as much as the
// socket takes at once, on the side that made the answer, and the rest on
// the loop while its client reads. It holds an answer's bytes the socket
// has not taken yet, their lease on the body budget, and the request's
// hold for its answer (room taken before the answer is made, AnswerHold).
// Internal to the engine.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/http/answer_hold.h"
#include "server/http/budget_holder.h"
#include "server/http/connection_host.h"
#include "server/http/connection_socket.h"
#include "server/http/response.h"
#include "server/http/server_options.h"
#include "server/http/shared_body_charge.h"
#include "server/http/shared_budget.h"

namespace zantrel::web::detail {

class AnswerWriter {
 public:
  using State = ConnectionSocket::State;

  // What the writer asks of its connection.
  class Owner {
   public:
    // The connection, held by each write of the writer that is pending.
    virtual std::shared_ptr<void> held() = 0;
    virtual void close() = 0;
    // Resets the connection and closes it.
    virtual void drop() = 0;
    // What may follow a whole answer: the next request (or the graceful
    // end), or the graceful end.
    virtual void after_answer() = 0;
    virtual void linger() = 0;

   protected:
    ~Owner() = default;
  };

  // `client`: the connection's (which outlives the writer), whose share of
  // the body budget an answer waiting for its reader counts against.
  // `holder`: whom its lease asks to give way.
  AnswerWriter(Owner& owner, BudgetHolder& holder, ConnectionHost& host, ConnectionSocket& socket,
               const std::string& client);

  // The status line and headers of `r` (`http10`: the request's version).
  static std::string head(const Response& r, bool closing, bool http10);
  // Appends a chunked body's bytes: one chunk, then the last chunk.
  static void append_chunked(std::string& out, std::string_view body);

  // Sends `data`, then `tail` (memory that outlives the connection, or
  // the text of `shared`, a shared body, held until it is sent and charged
  // once: SharedBodyCharge), then runs `next` of the owner, on whichever
  // side finished the write.
  void write_then(std::string data, std::string_view tail, void (Owner::*next)(),
                  std::shared_ptr<const SharedText> shared = {});

  // The hold of the request's answer on the body budget (made once, on the
  // side that owns the connection).
  std::shared_ptr<AnswerHold> hold();
  // The hold goes with a pulled answer, which counts what it holds there.
  std::shared_ptr<AnswerHold> hand_over_hold();
  // The plain answer's hold is let go (its answer is whole, or gone).
  void end_hold();
  // The connection closes: what the answer held goes.
  void close();

 private:
  // This writer, held as long as its connection is.
  std::shared_ptr<AnswerWriter> held();
  // Room in the body budget for `n` bytes of an answer waiting for its
  // reader (they exist already): taken, made by the give-way rule, or
  // charged beyond the client's share while the budget has room; false
  // when the budget has none.
  bool room_for_answer(std::size_t n);
  void write_pending(void (Owner::*next)());

  Owner& owner_;
  BudgetHolder& holder_;
  ConnectionHost& host_;
  ConnectionSocket& socket_;
  const ServerOptions& opt_;
  const std::string& client_;

  std::string pending_;                        // an answer's bytes not yet written
  std::string_view pending_tail_;              // ... and those of its lasting or shared body
  std::unique_ptr<BudgetLease> answer_lease_;  // ... counted against the client's share
  std::shared_ptr<AnswerHold> answer_hold_;    // the request's, until its pulled answer takes it
  // A shared body being sent: held until it is, and counted as a reader of
  // its charge while its client has not taken it.
  struct SharedSend {
    std::shared_ptr<const SharedText> text;
    std::shared_ptr<SharedBodyCharge> charge;
    std::shared_ptr<void> reader;
  } pending_shared_;
};

}  // namespace zantrel::web::detail
