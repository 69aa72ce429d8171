// Answering a request: a request thread runs the route layer and writes the
// answer (answer_writer.h, stream_writer.h); then the next request, or a
// graceful end (lingering).
#include "server/http/connection.h"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <chrono>
#include <utility>

#include "common/ascii.h"
#include "common/thread_time.h"
#include "server/http/dispatch.h"
#include "server/http/event_stream_loop.h"
#include "server/http/request_pool.h"
#include "server/http/url_fetches.h"
#include "server/http/wire.h"

namespace zantrel::web {

namespace asio = boost::asio;

namespace {
// The connection whose next request this request thread read itself while
// answering (Connection::dispatch), which it runs next (Connection::handle).
thread_local const Connection* t_read_here = nullptr;
}  // namespace

// The request is whole: a request thread runs the route layer and answers.
// From here until it starts the next read, no operation of this connection
// is pending on the loop.
void Connection::dispatch() {
  {
    std::lock_guard lock(socket_.close_mutex());
    watched_ = presence_;
    probe_sent_ = false;
  }
  socket_.enter(State::answering);
  // The body is whole: it no longer gives way to others' bodies, and room
  // held for it goes to others.
  reader_.request_whole();
  // A handler whose answer is pulled may take room for it before it makes
  // its bytes (the connection outlives its request).
  reader_.request()->message().make_answer_budget = [this] {
    return std::shared_ptr<AnswerBudgetHold>(answer_.hold());
  };
  // Work done for it elsewhere counts for its client in the costly lane.
  reader_.request()->message().make_work_charge = [this] { return host_.pool().charge_for(client_); };
  cost_ = work_cost();
  if (detail::RequestPool::on_request_thread()) {
    // Read by this request thread itself (next_on_this_thread): it runs
    // the request when the current one has unwound, if its lane lets it.
    t_read_here = this;
    return;
  }
  post_handle();
}

// The request waits for a request thread in its lane (request_pool.h).
void Connection::post_handle() {
  auto self = shared_from_this();
  host_.pool().post([self] { self->handle(); }, lane(cost_), client_, cost_);
}

std::size_t Connection::work_cost() { return host_.dispatcher().work_cost(*reader_.request()); }

// Cheap refusals that need the route layer's answer (413 with CORS and
// the pretty form) are made on the loop itself.
void Connection::answer_on_loop() {
  socket_.enter(State::answering);
  cost_ = work_cost();
  Response r = host_.dispatcher().handle(*reader_.request());
  if (reader_.request()->message().awaits_fetch()) fetch_first();
  else respond(std::move(r));
}

void Connection::handle() {
  for (;;) {
    t_read_here = nullptr;
    try {
      // A costly request is charged by what making its answer did: the
      // processor time its handler took on this thread (request_pool.h).
      const bool costly = cost_ > 0;
      const ThreadStopwatch handler_time(costly);
      Response r = host_.dispatcher().handle(*reader_.request());
      if (costly) host_.pool().ended(handler_time.elapsed());
      if (reader_.request()->message().awaits_fetch()) {
        fetch_first();
        return;
      }
      respond(std::move(r));
    } catch (...) {
      close();
      return;
    }
    // Only this thread's own reading says so: once the answer is out,
    // another request thread may already be running the connection's next
    // request (read on the loop), and may have read the one after it.
    if (std::exchange(t_read_here, nullptr) != this) return;
    // The next request, read by this thread: a costly one whose lane has
    // no place for it now (or a waiting one goes first) is queued.
    if (!host_.pool().run_here(lane(cost_), client_, cost_)) {
      post_handle();
      return;
    }
  }
}

// The connection stays answering (it owes an answer): the sweep keeps
// looking at its client, whose going ends the fetch.
void Connection::fetch_first() {
  Request& request = *reader_.request();
  auto self = shared_from_this();
  host_.fetches().start(request.message().fetch, client_, request.presence(), [self] { self->fetched(); });
}

void Connection::fetched() {
  // Nobody reads the answer of a client that has gone.
  if (reader_.request()->presence()->gone()) {
    close();
    return;
  }
  post_handle();
}

// Writes the answer (on the owning side). Plain answers go out at once
// when the socket takes them; the rest is written by the loop.
void Connection::respond(Response r) {
  {
    // The handler is done: no more looks (or probes) at the socket
    // while the answer goes out.
    std::lock_guard lock(socket_.close_mutex());
    watched_.reset();
  }
  bool event_stream = false;
  if (r.pull && ascii_lower(r.content_type).rfind("text/event-stream", 0) == 0) {
    if (!host_.admit_stream(*this)) {
      r.pull = nullptr;  // the source goes now
      refuse(503, "Too many event streams; retry later", detail::retry_after_line().c_str());
      return;
    }
    event_stream = true;
  }
  if (host_.stopping()) close_after_ = true;
  if (++served_ >= opt_.keep_alive_max_count) close_after_ = true;
  // A pulled event stream ends its connection (see StreamWriter::pull).
  if (event_stream) close_after_ = true;
  const bool closing = close_after_ || !reader_.keep_alive();
  std::string out = detail::AnswerWriter::head(r, closing, reader_.http10());
  close_after_ = closing;
  // The last answer says so: the slot is free before the client reads it
  // (and may connect again).
  if (closing && !r.is_stream()) host_.release(*this);

  if (r.producer) {
    reader_.let_go();
    socket_.enter(State::producing);
    if (stream_.produce(out, r.producer)) after_answer();
    else close();
    return;
  }
  // The request's hold on the budget goes with its pulled answer, and
  // holds a plain answer while it waits for its reader (write_then); an
  // event stream is counted by its caps instead, a producer by its thread.
  std::shared_ptr<detail::AnswerHold> hold;
  if (r.pull && !event_stream) hold = answer_.hand_over_hold();
  else if (r.producer || event_stream) answer_.end_hold();
  if (r.pull) {
    // The loop owns the connection from here on: an event stream's, the
    // event streams' own loop (it ends its connection, so it never comes
    // back to the loop that reads requests).
    detail::EventStreamLoop* loop = nullptr;
    if (event_stream && socket_.move_to(host_.event_streams().context())) loop = &host_.event_streams();
    auto self = shared_from_this();
    asio::post(socket_.strand(), [self, head = std::move(out), pull = std::move(r.pull), poll = r.poll, event_stream,
                                  wake = std::move(r.wake), hold = std::move(hold), loop]() mutable {
      self->stream_.pull(std::move(head), std::move(pull), poll, event_stream, std::move(wake), std::move(hold),
                         loop);
    });
    return;
  }
  std::string_view tail;
  std::shared_ptr<const SharedText> shared;
  const Request* request = reader_.request();
  if (!(request && request->method() == "HEAD")) {
    if (r.chunked) detail::AnswerWriter::append_chunked(out, r.body);
    else if (!r.body.empty()) out += r.body;
    else if (r.shared_body) tail = (shared = std::move(r.shared_body))->view();
    else tail = r.lasting_body;
  }
  std::string().swap(r.body);
  reader_.let_go();  // the body and its budget go now
  answer_.write_then(std::move(out), tail, &detail::AnswerWriter::Owner::after_answer, std::move(shared));
}

void Connection::drop() {
  {
    std::lock_guard lock(socket_.close_mutex());
    if (socket_.state() != State::closed) socket_.reset_on_close_locked();
  }
  close();
}

// After a whole answer: the next request on this connection, or close.
void Connection::after_answer() {
  let_go();
  if (close_after_) {
    linger();
    return;
  }
  if (reader_.buffered() > 0) {
    // A pipelined request: its head has begun, and waits until parsed
    // (never the place given to a new connection meanwhile).
    detail::ConnectionSocket::Taking taking(socket_);
    reader_.begin(State::head, Clock::now() + std::chrono::seconds(opt_.head_timeout_sec));
    reader_.parse();
    return;
  }
  reader_.begin(State::idle, Clock::now() + std::chrono::seconds(opt_.keep_alive_timeout_sec));
  host_.kept_alive(*this);
  if (!reader_.next_on_this_thread()) reader_.read_more();
}

// Ends the connection gracefully: no more output, and what the client
// still sends is dropped for a short while.
void Connection::linger() {
  {
    std::lock_guard lock(socket_.close_mutex());
    if (socket_.state() == State::closed) return;
    // On the descriptor, under the close mutex, as the sweep does.
    ::shutdown(socket_.fd(), SHUT_WR);
  }
  host_.release(*this);  // for a close without a last answer
  let_go();
  reader_.linger();
}

// An answer of the engine's own (no route), then close.
void Connection::refuse(int status, const std::string& detail, const char* extra_headers) {
  socket_.enter(State::answering);
  close_after_ = true;
  reader_.let_go();
  host_.release(*this);
  answer_.write_then(detail::engine_answer(status, detail, extra_headers), {},
                     &detail::AnswerWriter::Owner::linger);
}

}  // namespace zantrel::web
