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
// owns the connection is the only one that changes its phase; the sweep,
// eviction and stop() read it and may shut the socket down, which ends the
// pending read or write.
//
// The connection ties its parts together: the socket and its phase
// (connection_socket.h), which every part uses, the request being read
// (request_reader.h), the plain answer being written (answer_writer.h) and
// the streamed one (stream_writer.h); each of the last three asks the
// connection only what its Owner interface names. The budgets reach it as a
// BudgetHolder (budget_holder.h); it reaches the server as its
// ConnectionHost (connection_host.h). Its own code goes by phase:
// connection.cpp (start, time limits, eviction, the look at its client,
// close) and connection_answer.cpp (answering a request, what follows the
// answer).
#include <memory>
#include <string>

#include "server/http/answer_writer.h"
#include "server/http/budget_holder.h"
#include "server/http/connection_host.h"
#include "server/http/connection_socket.h"
#include "server/http/request.h"
#include "server/http/request_pool.h"
#include "server/http/request_reader.h"
#include "server/http/response.h"
#include "server/http/server_options.h"
#include "server/http/stream_writer.h"

namespace zantrel::web {

class Connection final : public std::enable_shared_from_this<Connection>,
                         private detail::BudgetHolder,
                         private detail::RequestReader::Owner,
                         private detail::AnswerWriter::Owner,
                         private detail::StreamWriter::Owner {
 public:
  using Clock = detail::Clock;
  using State = detail::ConnectionSocket::State;

  static bool owes_answer(State s) { return detail::ConnectionSocket::owes_answer(s); }

  // A head that has not come whole this long after the connection opened
  // (or after its first byte, on a kept-alive connection) is stalled: a
  // client sends its head at once. At max_connections a new connection
  // takes the place of a stalled head first (ServerCore::place_for).
  static constexpr auto kStalledHead = std::chrono::milliseconds(500);

  // `client`: the key of the client's shares (client_identity.h).
  Connection(detail::ConnectionHost& host, boost::asio::ip::tcp::socket socket, std::string address,
             std::string client, int port);

  // Its place in the server (the server's, under the server's lock).
  detail::ServerPlace place;

  const std::string& address() const { return address_; }
  const std::string& client() const { return client_; }
  State state() const { return socket_.state(); }
  // Whether it waits for a request head to come whole (not while the
  // server keeps it waiting for room), and since when.
  bool waits_for_head() const;
  Clock::time_point head_since() const { return socket_.head_since(); }
  // Since when it has been kept alive after its last answer (while idle).
  Clock::time_point idle_since() const { return socket_.idle_since(); }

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
  // what is pending on it. (Never one running a request: see
  // give_place; but an answer waiting for a slow reader, when the body
  // budget needs its room: shared_budget.h.) A connection whose client
  // has not taken what was sent to it is reset (drop_locked).
  void evict();

  // Gives its place to a new connection at max_connections
  // (ServerCore::place_for) when it is still in the phase `seen` and no
  // request bytes wait on it (in the kernel, or read and not yet parsed):
  // the socket is shut down as evict() does, its end of input first sent
  // (so that a client about to reuse it finds it closed when it looks).
  // False, and left alone, otherwise: what waits is served.
  bool give_place(State seen);

  // The server stops: waiting, reading and streaming connections end now;
  // those with a request in progress end after its answer.
  void stop();

 private:
  // --- what the parts ask (BudgetHolder and the parts' Owner interfaces)
  void give_way_head() override;
  void give_way_body() override;
  void give_way_answer() override;
  std::weak_ptr<detail::BudgetHolder> weak_holder() override;
  std::shared_ptr<void> held() override;
  void dispatch() override;
  void answer_on_loop() override;
  void refuse(int status, const std::string& detail, const char* extra_headers) override;
  void end_after_answer() override { close_after_ = true; }
  std::shared_ptr<ClientPresence> watch_client() override;
  void let_go() override;
  void after_answer() override;
  void linger() override;
  void drop() override;
  void close() override;

  // --- connection.cpp
  // A client that has sent its whole request may half-close its side and
  // still read the answer; one that closed altogether cannot. Both show
  // the same end of input. While the handler runs, such a client is sent an
  // interim answer (100 Continue, which every HTTP/1.1 client reads past):
  // a closed socket answers it with a reset, which the presence then sees.
  // (The close mutex held.)
  void probe_half_closed();
  // probe_half_closed from the presence's look while the handler runs; true
  // when the probe went out now. Never waits for the close mutex (the
  // presence holds its own lock here): when it is taken, the next sweep
  // probes.
  bool probe_now();
  // A paused connection (waiting for room) closes on its strand.
  void close_if_paused() { reader_.close_if_paused(); }

  // --- connection_answer.cpp
  // Runs the request (and those this thread reads next); a costly one's
  // client is charged the processor time its handler took
  // (RequestPool::ended).
  void handle();
  // The request goes to the request threads: in the costly lane, as its
  // client's costing cost_, when that is more than 0.
  void post_handle();
  // What making the request's answer costs (Dispatcher::work_cost); 0 for
  // a small one.
  std::size_t work_cost();
  static detail::RequestPool::Lane lane(std::size_t cost) {
    return cost > 0 ? detail::RequestPool::Lane::costly : detail::RequestPool::Lane::small;
  }
  // The handler asked for an address first (Request::fetched): the fetch
  // loops fetch it while no request thread waits, then the request goes
  // to the request threads again (or, its client gone, the connection
  // closes).
  void fetch_first();
  void fetched();
  void respond(Response r);

  detail::ConnectionHost& host_;
  const ServerOptions& opt_;
  detail::ConnectionSocket socket_;
  const std::string address_;
  const std::string client_;

  // The request's presence while the connection reads or answers it.
  std::shared_ptr<ClientPresence> presence_;
  // Answering.
  std::shared_ptr<ClientPresence> watched_;  // presence_ while a handler runs (close mutex)
  bool probe_sent_ = false;                  // close mutex
  bool close_after_ = false;                 // the connection ends after this answer
  // What the request costs (work_cost(), and so its lane), told when it is
  // whole (its body may be taken by the time it runs again after a fetch).
  std::size_t cost_ = 0;
  int served_ = 0;

  detail::RequestReader reader_;
  detail::AnswerWriter answer_;
  detail::StreamWriter stream_;
};

}  // namespace zantrel::web
