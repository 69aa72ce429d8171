#pragma once
// The engine behind Server (server.h): the listening socket, the event loop,
// the request pool, the connections and their caps. Internal to the engine;
// heavy headers (Asio).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/http/connection_host.h"
#include "server/http/connection_places.h"
#include "server/http/dispatch.h"
#include "server/http/event_stream_loop.h"
#include "server/http/line_of_clients.h"
#include "server/http/request_pool.h"
#include "server/http/routes.h"
#include "server/http/server_options.h"
#include "server/http/shared_budget.h"
#include "server/http/url_fetches.h"

namespace zantrel::web {

class ServerCore final : private detail::ConnectionHost {
 public:
  ServerCore(RouteTable routes, ServerOptions options);
  ~ServerCore() { stop(); }

  void bind();
  int port() const { return port_; }
  void start();
  void serve();
  void stop();
  bool stopping() const { return stop_->stopping; }
  const ServerOptions& options() const { return dispatcher_.options(); }

 private:
  using Clock = detail::Clock;
  using io_executor = boost::asio::io_context::executor_type;

  void accept();
  void accept_later();
  void make_room_for_descriptors();
  // Who a connection comes from: its address, its client's key (the key of
  // its shares, client_identity.h) and its port (0: not known).
  struct Peer {
    std::string address;
    std::string client;
    unsigned short port = 0;
  };
  Peer peer_of(const boost::asio::ip::tcp::socket& socket) const;
  // A new connection within the caps (making room when all are taken), or
  // 503 and close.
  void admit(boost::asio::ip::tcp::socket socket, Peer peer);
  // A connection taken from the listen queue: admitted at once, or put in
  // line when what has come of it shows a body or an unfinished head, or
  // its client holds many connections (server.cpp, "The listen queue at a
  // turn").
  void take(boost::asio::ip::tcp::socket socket);
  // Whether a request without a body from `client` is admitted ahead of
  // the line: its client holds few connections, and a place is free
  // beyond those of the `others_in_line` waiting before it.
  bool served_at_once(const std::string& client, std::size_t others_in_line);
  // The first connection of the line admitted; the next at the loop's
  // next turn.
  void serve_line();
  void sweep();
  // The event streams' connections, on their loop, which calls it at its
  // intervals (sweep() leaves them out).
  void sweep_streams();
  // The connection that gives its place to one from `newcomer` at
  // max_connections (mutex_ held), shut down already (the caller uncounts
  // it): the oldest unfinished head once it has stalled
  // (Connection::kStalledHead), whoever sends it; else the oldest
  // unfinished head however young whose first bytes have come; else the
  // connection kept alive between requests that goes first
  // (ConnectionPlaces::idlest), whoever holds it: its client opens
  // another; else one of the client holding the most connections, when
  // that is at least two more than `newcomer` holds (one waiting for its
  // head, then one not running a request: a body on its way, an event
  // stream); else none, and the newcomer is refused. Never one with
  // request bytes waiting to be read (in the kernel, or read and not yet
  // parsed), whatever its phase says (Connection::give_place): those are
  // served; nor, but as the biggest holder's, a head younger than a stall
  // that has brought nothing yet (its request may be on its way).
  // So a client that sends its request gets in before heads that do not
  // come, however many addresses they come from, a newcomer finds a place
  // while any connection is idle, no connection running a request goes
  // for another's, and a request that has come is answered.
  std::shared_ptr<Connection> place_for(const std::string& newcomer);
  // The connection's slot is free (mutex_ held).
  void uncount(Connection& c);
  void run_loop(bool on_this_thread);
  void begin_serving(bool on_this_thread);  // bind, then the loop unless already serving
  // The connections still alive (mutex_ held).
  std::vector<std::shared_ptr<Connection>> live_connections();
  void end_connections();

  // ConnectionHost: what its connections ask of the server.
  const Dispatcher& dispatcher() const override { return dispatcher_; }
  detail::RequestPool& pool() override { return *pool_; }
  detail::SharedBudget& bodies() override { return *budget_; }
  detail::SharedBudget& heads() override { return head_budget_; }
  detail::UrlFetches& fetches() override { return fetches_; }
  detail::StopSignal& stop_signal() override { return *stop_; }
  void release(Connection& c) override {
    std::lock_guard lock(mutex_);
    uncount(c);
  }
  void kept_alive(Connection& c) override;
  bool admit_stream(Connection& c) override;
  void forget(Connection& c) override;
  detail::EventStreamLoop& event_streams() override { return stream_loop_; }

  Dispatcher dispatcher_;
  // Bodies in flight with the answers waiting for their readers, and
  // unfinished heads (shared_budget.h). The bodies' budget lives on while
  // a shared answer is charged on it (SharedBodyCharge): the application
  // may keep such an answer after the server is gone.
  const std::shared_ptr<detail::SharedBudget> budget_;
  detail::SharedBudget head_budget_;
  detail::UrlFetches fetches_;
  std::shared_ptr<detail::StopSignal> stop_ = std::make_shared<detail::StopSignal>();
  // The event streams' loop, with its thread and the timer of its sweep
  // (event_stream_loop.h). Declared before io_, so that it outlives
  // whatever io_ still holds.
  detail::EventStreamLoop stream_loop_;
  unsigned stream_sweeps_ = 0;  // sweep_streams's own (the event streams' loop)
  boost::asio::io_context io_;
  boost::asio::strand<io_executor> loop_strand_;  // the acceptor's and the sweep's
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer sweep_timer_;
  boost::asio::steady_timer accept_timer_;  // backing off when descriptors run out
  Clock::duration accept_backoff_ = Clock::duration::zero();
  // Connections taken from the listen queue that wait for their turn, the
  // clients in turn (the acceptor's strand only).
  struct InLine {
    boost::asio::ip::tcp::socket socket;
    Peer peer;
  };
  detail::LineOfClients<InLine> in_line_;
  bool line_turn_asked_ = false;  // serve_line() is posted
  std::unique_ptr<detail::RequestPool> pool_;
  std::vector<std::thread> io_threads_;
  std::unique_ptr<boost::asio::executor_work_guard<io_executor>> work_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable cv_;
  // Oldest first; a connection stays here until it closes (forget()).
  std::list<std::shared_ptr<Connection>> connections_;
  detail::ConnectionPlaces places_;  // those counted
  // The unfinished heads the last sweep found, the oldest first, and the
  // connections opened since it looked, in the order they opened (those
  // that make room for a new connection taken out).
  std::deque<std::weak_ptr<Connection>> heads_;
  std::deque<std::weak_ptr<Connection>> fresh_heads_;
  int max_connections_;  // held under the descriptor limit
  int streams_ = 0;
  unsigned sweeps_ = 0;  // the sweep's own (loop_strand_)
  std::unordered_map<std::string, int> streams_per_client_;
  bool bound_ = false;
  bool serving_ = false;
  int port_ = 0;
};

}  // namespace zantrel::web
