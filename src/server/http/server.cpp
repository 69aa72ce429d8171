// The engine under the route layer: Boost.Asio for sockets and the event
// loop, Boost.Beast's parser for request heads and bodies (message_parser.h).
// This file: binding, the loop's threads, accepting connections within the
// caps, the sweep over the connections' time limits, and stop. A connection
// itself: connection.h.
//
// Time limits are kept by one sweep over all connections, four times a
// second (waiting streams once a second): it shuts the socket of a
// connection past its deadline down, which ends the pending read or write.
// The event streams' connections have a sweep of their own, which their
// loop calls on its thread (event_stream_loop.h), so that they cost the
// event loop nothing.
#include "server/http/server.h"

#include <boost/asio/post.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/ascii.h"
#include "server/http/connection.h"
#include "server/http/request_head.h"
#include "server/http/server_core.h"
#include "server/http/wire.h"

namespace zantrel::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = detail::Clock;
using namespace std::chrono_literals;

constexpr auto kSweepInterval = 250ms;
constexpr unsigned kStreamSweepEvery = 4;  // sweeps
// The budgets' steps: a body is charged 16 KiB at a time (a read's room),
// a head's input buffer 1 KiB at a time.
constexpr std::size_t kBodyBudgetStep = 16 * 1024;
constexpr std::size_t kHeadBudgetStep = 1024;
// Descriptors the process keeps for what is not a connection (files, the
// store, models, pipes, the loop's own).
constexpr rlim_t kReservedDescriptors = 64;
constexpr auto kAcceptBackoffFirst = 50ms;
constexpr auto kAcceptBackoffMost = 1000ms;
// The listen queue at a turn of the loop's strand (accept()). Connections
// were taken one a turn, a turn coming after every handler the loop had
// queued meanwhile, so clients that reconnect at once as they are answered
// (600 addresses sending bodies that end every few seconds) kept hundreds
// of connections waiting in the queue, and a newcomer waited behind all of
// them (a health probe 1.5-3 s). Now a turn takes what waits, up to
// kAcceptsATurn. A connection whose bytes so far (looked at, not taken)
// are a whole request head that brings no body (a health probe, a page),
// from a client that holds few connections (kFewConnections), is served at
// once, as it asks nothing of the body budget, while a place is free
// beyond those the line's connections will take (when none is, it waits
// its turn in the line, and is then admitted or refused by the rules of a
// full server, as those before it were). One whose bytes
// show a body, or a head not yet whole, or nothing yet, waits in the
// server's own line, of which one connection is served a turn of the loop
// (serve_line()), as every connection was before: bodies come into the
// body budget, and slow heads into the head budget, at the rate they did.
// The line's clients take turns (LineOfClients), so a client's connection
// waits for at most one of each other client's.
// Those that had sent nothing are looked at again at each turn (the newest
// kLooksATurn of them), and served at once when what has come shows a whole
// head without a body (a server with nothing else to do takes a connection
// before its request has come, and serves it at its next turn, a moment
// later). The line and the
// connections served stay within max_connections (the rest wait in the
// listen queue).
constexpr int kAcceptsATurn = 256;
// A client holding fewer connections than this (a browser keeps up to six
// to a host) has a request without a body served at once; one holding more
// (64 unread event streams from an address, opened again as soon as they
// are ended) has it wait in the line, so that its connections come in one
// a turn as they did.
constexpr int kFewConnections = 8;
// What a connection is looked at for before it is served: a request head
// longer than this waits in the line.
constexpr std::size_t kHeadLook = 4096;
// Of the line's connections that had sent nothing, those looked at again a
// turn, newest first: 8,000 connections that never send kept the loop busy
// with a look at every one of them at every turn (10.3 s of the server's
// processor in 10 s; 1.2 s with this bound).
constexpr int kLooksATurn = 64;

// What has come on `fd`, looked at without taking it.
enum class Shown { nothing, no_body, more };
Shown shown_by(int fd) {
  char bytes[kHeadLook];
  const ssize_t got = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) return Shown::nothing;
  if (got == 0) return Shown::no_body;  // closed: served at once, it ends there
  const HeadResult head = parse_request_head(std::string_view(bytes, static_cast<std::size_t>(got)));
  return head.outcome == HeadResult::complete && !head.head.chunked && head.head.content_length.value_or(0) == 0
             ? Shown::no_body
             : Shown::more;
}

std::string bind_failure(const std::string& host, int port, const boost::system::error_code& ec) {
  const std::string where = "('" + host + "', " + std::to_string(port) + ")";
  if (!ec) return "error while attempting to bind on address " + where;
  if (ec.category() == boost::system::system_category()) {
    return "[Errno " + std::to_string(ec.value()) + "] error while attempting to bind on address " + where + ": " +
           ascii_lower(std::strerror(ec.value()));
  }
  return "error while attempting to bind on address " + where + ": " + ascii_lower(ec.message());
}

// Every connection is a descriptor: the soft limit goes up to the hard one.
// The limit that holds then. (Process limits: nothing of Asio's.)
rlim_t raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return RLIM_INFINITY;
  if (r.rlim_cur < r.rlim_max) {
    const rlim_t before = r.rlim_cur;
    r.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) r.rlim_cur = before;
  }
  return r.rlim_cur;
}

// The client address that holds the most of `held` (nullptr when none),
// and how much.
const std::string* biggest_holder(const std::unordered_map<std::string, int>& held, int& most) {
  const std::string* biggest = nullptr;
  most = 0;
  for (const auto& [address, n] : held) {
    if (n > most) {
      most = n;
      biggest = &address;
    }
  }
  return biggest;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

ServerCore::ServerCore(RouteTable routes, ServerOptions options)
    : dispatcher_(std::move(routes), std::move(options)),
      budget_(std::make_shared<detail::SharedBudget>(
          dispatcher_.options().body_budget_bytes,
          detail::percent_of(dispatcher_.options().body_budget_bytes,
                             dispatcher_.options().body_budget_per_client_percent),
          kBodyBudgetStep, detail::kJudgeAfter)),
      head_budget_(dispatcher_.options().head_budget_bytes,
                   detail::percent_of(dispatcher_.options().head_budget_bytes,
                                      dispatcher_.options().body_budget_per_client_percent),
                   kHeadBudgetStep, std::chrono::milliseconds(0)),
      fetches_(budget_, {.min_rate = dispatcher_.options().body_min_rate,
                         .rate_window_sec = dispatcher_.options().body_rate_window_sec,
                         .name_servers = dispatcher_.options().fetch_name_servers}),
      loop_strand_(asio::make_strand(io_)),
      acceptor_(loop_strand_),
      sweep_timer_(loop_strand_),
      accept_timer_(loop_strand_),
      max_connections_(dispatcher_.options().max_connections) {}

void ServerCore::bind() {
  std::lock_guard lock(mutex_);
  if (bound_) return;
  const auto& o = dispatcher_.options();
  boost::system::error_code ec;
  tcp::resolver resolver(io_);
  auto found = resolver.resolve(o.host, std::to_string(o.port), tcp::resolver::passive, ec);
  if (ec || found.empty()) {
    throw BindError("error while attempting to bind on address ('" + o.host + "', " + std::to_string(o.port) +
                    "): " + ascii_lower(ec ? ec.message() : "no address"));
  }
  const tcp::endpoint endpoint = found.begin()->endpoint();
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);  // not SO_REUSEPORT: a taken port must fail
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // A synchronous accept of the listen queue's next connection returns
  // would_block when there is none (accept()).
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    throw BindError(bind_failure(o.host, o.port, ec));
  }
  // Connections stay under the descriptor limit, with room for the rest of
  // the process.
  const rlim_t descriptors = raise_descriptor_limit();
  if (descriptors != RLIM_INFINITY) {
    const rlim_t room = descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
    if (static_cast<rlim_t>(max_connections_) > room) {
      const std::string warning = "Warning: max_connections " + std::to_string(max_connections_) + " lowered to " +
                                  std::to_string(room) + ": the process may open only " + std::to_string(descriptors) +
                                  " descriptors\n";
      std::fwrite(warning.data(), 1, warning.size(), stderr);
      max_connections_ = static_cast<int>(std::max<rlim_t>(1, room));
    }
  }
  port_ = acceptor_.local_endpoint().port();
  dispatcher_.set_bound(port_);
  bound_ = true;
}

void ServerCore::start() { begin_serving(false); }

void ServerCore::serve() { begin_serving(true); }

void ServerCore::begin_serving(bool on_this_thread) {
  bind();
  {
    std::lock_guard lock(mutex_);
    if (serving_) return;
    serving_ = true;
  }
  run_loop(on_this_thread);
}

void ServerCore::run_loop(bool on_this_thread) {
  const auto& o = dispatcher_.options();
  {
    // stop() may run on another thread as soon as the loop serves: it takes
    // the loop's threads under the same lock.
    std::lock_guard lock(mutex_);
    pool_ = std::make_unique<detail::RequestPool>(o.connection_threads);
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
    asio::post(loop_strand_, [this] {
      accept();
      sweep();
    });
    stream_loop_.start(
        [this] {
          sweep_streams();
          return !stopping();
        },
        kSweepInterval);
    const int threads = std::max(1, o.io_threads);
    for (int i = on_this_thread ? 1 : 0; i < threads; ++i)
      io_threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "http-loop");
        detail::run_until_stopped(io_);
      });
  }
  if (on_this_thread) {
    detail::run_until_stopped(io_);
  }
}

void ServerCore::accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec && out_of_descriptors(ec)) {
      make_room_for_descriptors();
      return;
    }
    accept_backoff_ = Clock::duration::zero();
    // The first of a turn, with nobody in line, is admitted as it comes,
    // as every connection was when the loop took one a turn: a client
    // alone meets no look at its bytes and no turn in the line.
    if (!ec && !stopping()) {
      if (in_line_.empty()) {
        Peer peer = peer_of(socket);
        admit(std::move(socket), std::move(peer));
      } else {
        take(std::move(socket));
      }
    }
    // Those waiting behind it, while there are places for them.
    int room = 0;
    {
      std::lock_guard lock(mutex_);
      room = max_connections_ - places_.counted() - static_cast<int>(in_line_.size());
    }
    for (int taken = 1; taken < kAcceptsATurn && room > 0 && !stopping(); ++taken, --room) {
      boost::system::error_code next_ec;
      tcp::socket next(asio::make_strand(io_));
      acceptor_.accept(next, next_ec);
      if (next_ec && out_of_descriptors(next_ec)) {
        make_room_for_descriptors();
        break;
      }
      // None waiting, or a connection its client reset while it waited.
      if (next_ec == asio::error::connection_aborted) continue;
      if (next_ec) break;
      take(std::move(next));
    }
    if (!stopping() && accept_backoff_ == Clock::duration::zero()) accept();
  });
}

bool ServerCore::served_at_once(const std::string& client, std::size_t others_in_line) {
  std::lock_guard lock(mutex_);
  return places_.held_by(client) < kFewConnections &&
         places_.counted() + static_cast<long>(others_in_line) < max_connections_;
}

void ServerCore::take(tcp::socket socket) {
  Peer peer = peer_of(socket);
  const Shown shown = shown_by(socket.native_handle());
  if (shown == Shown::no_body && served_at_once(peer.client, in_line_.size())) {
    admit(std::move(socket), std::move(peer));
    return;
  }
  const std::string client = peer.client;
  in_line_.push(client, {std::move(socket), std::move(peer)}, shown == Shown::nothing);
  if (!line_turn_asked_) {
    line_turn_asked_ = true;
    asio::post(loop_strand_, [this] { serve_line(); });
  }
}

void ServerCore::serve_line() {
  line_turn_asked_ = false;
  if (stopping()) return;
  // Those that had sent nothing, looked at again: the newest kLooksATurn
  // of them (a line of thousands that never send would cost a look at
  // each, every turn).
  using Look = detail::LineOfClients<InLine>::Look;
  in_line_.look_again(kLooksATurn, [this](const std::string& client, InLine& waiting) {
    const Shown shown = shown_by(waiting.socket.native_handle());
    if (shown == Shown::nothing) return Look::unseen;
    if (shown != Shown::no_body || !served_at_once(client, in_line_.size() - 1)) return Look::seen;
    admit(std::move(waiting.socket), std::move(waiting.peer));
    return Look::taken;
  });
  std::optional<InLine> next = in_line_.pop();
  if (!next) return;
  admit(std::move(next->socket), std::move(next->peer));
  // The next at the next turn, after what the loop queued meanwhile.
  if (!in_line_.empty() && !stopping()) {
    line_turn_asked_ = true;
    asio::post(loop_strand_, [this] { serve_line(); });
  }
}

// No descriptor for the next connection: room is made (an idle or the
// biggest holder's connection goes), and accept waits a moment rather than
// spinning on the same failure.
void ServerCore::make_room_for_descriptors() {
  std::shared_ptr<Connection> victim;  // let go of after the lock
  {
    std::lock_guard lock(mutex_);
    victim = place_for(std::string());
    if (victim) uncount(*victim);
  }
  accept_backoff_ = accept_backoff_ == Clock::duration::zero()
                        ? Clock::duration(kAcceptBackoffFirst)
                        : std::min<Clock::duration>(accept_backoff_ * 2, kAcceptBackoffMost);
  if (!stopping()) accept_later();
}

ServerCore::Peer ServerCore::peer_of(const tcp::socket& socket) const {
  boost::system::error_code e;
  const tcp::endpoint peer = socket.remote_endpoint(e);
  Peer out;
  out.address = e ? std::string() : peer.address().to_string();
  if (out.address.rfind("::ffff:", 0) == 0) out.address.erase(0, 7);
  out.client = client_key(out.address, dispatcher_.options().ipv6_client_prefix);
  out.port = e ? 0 : peer.port();
  return out;
}

void ServerCore::admit(tcp::socket socket, Peer peer) {
  const auto& o = dispatcher_.options();
  std::string& client = peer.client;
  std::shared_ptr<Connection> c, victim;  // the victim let go of after the lock
  {
    std::lock_guard lock(mutex_);
    bool admit = places_.held_by(client) < o.max_connections_per_client;
    if (admit && places_.counted() >= max_connections_) {
      victim = place_for(client);
      if (victim) uncount(*victim);
      admit = victim != nullptr;
    }
    if (admit) {
      c = std::make_shared<Connection>(static_cast<detail::ConnectionHost&>(*this), std::move(socket), peer.address,
                                       client, peer.port);
      c->place.entry = connections_.insert(connections_.end(), c);
      places_.add(*c);
      // Its head is to come: it may stall before the next sweep.
      fresh_heads_.push_back(c);
    }
  }
  if (c) {
    c->start();
    return;
  }
  // Over a limit: told so, and closed.
  static const std::string busy = detail::engine_answer(503, "Too many connections; retry later",
                                                        detail::retry_after_line().c_str());
  detail::send_now(socket.native_handle(), busy.data(), busy.size());
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void ServerCore::accept_later() {
  accept_timer_.expires_after(accept_backoff_);
  accept_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !stopping()) accept();
  });
}

std::shared_ptr<Connection> ServerCore::place_for(const std::string& newcomer) {
  using State = Connection::State;
  // The oldest head still unfinished: of the last sweep's and of the
  // connections opened since (those no longer unfinished leave them here).
  const auto oldest_in = [](std::deque<std::weak_ptr<Connection>>& heads) {
    std::shared_ptr<Connection> oldest;
    while (!heads.empty() && !oldest) {
      oldest = heads.front().lock();
      if (!oldest || !oldest->place.counted || !oldest->waits_for_head()) {
        oldest.reset();
        heads.pop_front();
      }
    }
    return oldest;
  };
  const auto now = Clock::now();
  for (;;) {
    std::shared_ptr<Connection> oldest = oldest_in(heads_);
    std::deque<std::weak_ptr<Connection>>* its_list = &heads_;
    auto fresh = oldest_in(fresh_heads_);
    if (fresh && (!oldest || fresh->head_since() < oldest->head_since())) {
      oldest = std::move(fresh);
      its_list = &fresh_heads_;
    }
    if (!oldest) break;
    // Once stalled, it goes first: a client that sends its request gets in
    // before heads that do not come, however many addresses they come
    // from. Else the oldest unfinished head however young, once its first
    // bytes have come and not the rest (a head sent at once is whole when
    // read). A young one that has brought nothing yet stays: its client
    // may be sending its request this moment.
    const State seen = oldest->state();
    if (now - oldest->head_since() < Connection::kStalledHead && seen != State::head) break;
    its_list->pop_front();
    if (oldest->give_place(seen)) return oldest;
    // Bytes of it wait to be read: it is served, not closed (listed again
    // by the next sweep while it stays unfinished).
  }
  // Else a connection idle between requests, whoever holds it: its client
  // opens another when it has more to ask. One whose next request has
  // come, not read yet, is idle no longer.
  while (Connection* idle = places_.idlest()) {
    if (idle->give_place(State::idle)) return idle->shared_from_this();
    places_.not_idle(*idle);
  }
  // Else one of the address that holds the most, when that is at least
  // two more than the newcomer holds: what its client loses least first,
  // one waiting for its head, then one not running a request.
  int most = 0;
  const std::list<Connection*>* biggest = places_.biggest(most);
  if (biggest && most > places_.held_by(newcomer) + 1) {
    for (const bool waiting : {true, false}) {
      for (Connection* c : *biggest) {
        const State s = c->state();
        const bool its_turn = waiting ? s == State::opening || s == State::head
                                      : s != State::opening && s != State::head && !Connection::owes_answer(s);
        if (its_turn && c->give_place(s)) return c->shared_from_this();
      }
    }
  }
  // Else none: the newcomer is refused.
  return nullptr;
}

void ServerCore::uncount(Connection& c) {
  if (!c.place.counted) return;
  c.place.counted = false;
  places_.remove(c);
}

void ServerCore::kept_alive(Connection& c) {
  std::lock_guard lock(mutex_);
  if (c.place.counted) places_.kept_alive(c);
}

bool ServerCore::admit_stream(Connection& c) {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mutex_);
    const auto& o = dispatcher_.options();
    auto mine = streams_per_client_.find(c.client());
    const int holds = mine == streams_per_client_.end() ? 0 : mine->second;
    if (holds >= o.max_event_streams_per_client) return false;
    if (streams_ >= o.max_event_streams) {
      // The oldest stream of the address with the most, when that is more
      // than this client would hold.
      int most = 0;
      const std::string* biggest = biggest_holder(streams_per_client_, most);
      if (!biggest || most <= holds + 1) return false;
      for (auto& other : connections_) {
        if (other->place.stream_counted && other->client() == *biggest) {
          victim = other;
          break;
        }
      }
      if (!victim) return false;
      victim->place.stream_counted = false;
      --streams_;
      const std::string holder = *biggest;
      if (--streams_per_client_[holder] <= 0) streams_per_client_.erase(holder);
    }
    c.place.stream_counted = true;
    ++streams_;
    ++streams_per_client_[c.client()];
  }
  if (victim) victim->evict();
  return true;
}

void ServerCore::sweep() {
  const auto now = Clock::now();
  // A waiting stream has no deadline of its own; whether its client takes
  // its bytes is looked at once a second (write_timeout_sec is whole
  // seconds), so thousands of idle streams cost the sweep little. The
  // event streams are swept on their own loop (sweep_streams).
  const bool streams_too = ++sweeps_ % kStreamSweepEvery == 0;
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex_);
    // Those this sweep sees are its to list.
    fresh_heads_.clear();
    live.reserve(connections_.size());
    for (auto& c : connections_) {
      if (c->place.stream_counted) continue;
      if (!streams_too && c->state() == Connection::State::stream_waiting) continue;
      live.push_back(c);
    }
  }
  std::vector<Connection*> shut;
  // The unfinished heads, the oldest first: what makes room for new
  // connections at max_connections (place_for).
  std::vector<std::pair<Clock::time_point, std::weak_ptr<Connection>>> heads;
  for (auto& c : live) {
    if (c->sweep(now)) shut.push_back(c.get());
    else if (c->waits_for_head()) heads.emplace_back(c->head_since(), c);
  }
  std::stable_sort(heads.begin(), heads.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  {
    std::lock_guard lock(mutex_);
    for (Connection* c : shut) uncount(*c);
    heads_.clear();
    for (auto& [since, c] : heads) heads_.push_back(std::move(c));
  }
  // Room held for refused clients that lapsed goes to those waiting.
  budget_->serve();
  head_budget_.serve();
  if (stopping()) return;
  sweep_timer_.expires_after(kSweepInterval);
  sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

// The event streams' connections, on their own loop, as sweep() does the
// others: deadlines four times a second (a write pending too long), and
// once a second whether a waiting stream's client takes its bytes. The
// loop calls it again kSweepInterval later until the server stops.
void ServerCore::sweep_streams() {
  const auto now = Clock::now();
  const bool waiting_too = ++stream_sweeps_ % kStreamSweepEvery == 0;
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
      if (!c->place.stream_counted) continue;
      if (!waiting_too && c->state() == Connection::State::stream_waiting) continue;
      live.push_back(c);
    }
  }
  std::vector<Connection*> shut;
  for (auto& c : live)
    if (c->sweep(now)) shut.push_back(c.get());
  if (!shut.empty()) {
    std::lock_guard lock(mutex_);
    for (Connection* c : shut) uncount(*c);
  }
}

void ServerCore::forget(Connection& c) {
  std::shared_ptr<Connection> registered;  // let go of after the lock
  std::lock_guard lock(mutex_);
  registered = std::move(*c.place.entry);
  connections_.erase(c.place.entry);
  uncount(c);
  if (c.place.stream_counted) {
    c.place.stream_counted = false;
    --streams_;
    auto it = streams_per_client_.find(c.client());
    if (it != streams_per_client_.end() && --it->second <= 0) streams_per_client_.erase(it);
  }
  cv_.notify_all();
}

std::vector<std::shared_ptr<Connection>> ServerCore::live_connections() {
  std::vector<std::shared_ptr<Connection>> live;
  live.assign(connections_.begin(), connections_.end());
  return live;
}

void ServerCore::stop() {
  stop_->raise();
  // Fetches end first: the requests waiting for them are then answered.
  fetches_.stop();
  bool serving;
  {
    std::lock_guard lock(mutex_);
    serving = serving_;
  }
  if (!serving) {
    boost::system::error_code ec;
    acceptor_.close(ec);
    return;
  }
  asio::post(loop_strand_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    sweep_timer_.cancel(ec);
    accept_timer_.cancel(ec);
    in_line_.clear();  // closed unserved, as those of the listen queue
  });
  stream_loop_.end_sweeps();
  end_connections();
  std::vector<std::thread> loop_threads;
  {
    std::lock_guard lock(mutex_);
    work_.reset();
    loop_threads.swap(io_threads_);
  }
  io_.stop();
  stream_loop_.stop();
  for (auto& t : loop_threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  loop_threads.clear();
  if (pool_) pool_->stop();
  std::unique_lock lock(mutex_);
  serving_ = false;
}

// Connections end as they reach a point where they may; those with a
// request in progress after its answer. Returns when none is left.
void ServerCore::end_connections() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::unique_lock lock(mutex_);
    live = live_connections();
  }
  for (auto& c : live) c->stop();
  live.clear();
  std::unique_lock lock(mutex_);
  while (!connections_.empty()) {
    std::vector<std::shared_ptr<Connection>> again = live_connections();
    lock.unlock();
    for (auto& c : again) c->stop();
    again.clear();
    lock.lock();
    cv_.wait_for(lock, 50ms, [&] { return connections_.empty(); });
  }
}

Server::Server(RouteTable routes, ServerOptions options)
    : core_((check_options(options), std::make_unique<ServerCore>(std::move(routes), std::move(options)))) {}
Server::~Server() = default;
void Server::bind() { core_->bind(); }
int Server::port() const { return core_->port(); }
void Server::start() { core_->start(); }
void Server::serve() { core_->serve(); }
void Server::stop() { core_->stop(); }
bool Server::stopping() const { return core_->stopping(); }
const ServerOptions& Server::options() const { return core_->options(); }

}  // namespace zantrel::web
