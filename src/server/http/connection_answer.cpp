// Answering a request: a request thread runs the route layer and writes the
// answer; the loop writes what the socket did not take at once; then the
// next request, or a graceful end (lingering).
#include "server/http/connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <limits>

#include "common/ascii.h"
#include "server/http/server_core.h"
#include "server/http/wire.h"

namespace zantrel::web {

namespace asio = boost::asio;

// The request is whole: a request thread runs the route layer and answers.
// From here until it starts the next read, no operation of this connection
// is pending on the loop.
void Connection::dispatch() {
  {
    std::lock_guard lock(close_mutex_);
    watched_ = presence_;
    probe_sent_ = false;
  }
  enter(State::answering);
  parser_->on_body = nullptr;
  // The body is whole: it no longer gives way to others' bodies, and room
  // held for it goes to others.
  if (body_read_.lease) body_read_.lease->finished();
  // A handler whose answer is pulled may take room for it before it makes
  // its bytes (the connection outlives its request).
  request_->message().make_answer_budget = [this] { return std::shared_ptr<AnswerBudgetHold>(answer_hold()); };
  if (detail::RequestPool::on_request_thread()) {
    // Read by this request thread itself (next_on_this_thread): it runs
    // the request when the current one has unwound.
    run_here_ = true;
    return;
  }
  auto self = shared_from_this();
  core_.pool_->post([self] { self->handle(); });
}

// Cheap refusals that need the route layer's answer (413 with CORS and
// the pretty form) are made on the loop itself.
void Connection::answer_on_loop() {
  enter(State::answering);
  respond(core_.dispatcher_.handle(*request_));
}

void Connection::handle() {
  do {
    run_here_ = false;
    try {
      respond(core_.dispatcher_.handle(*request_));
    } catch (...) {
      close();
      return;
    }
  } while (run_here_);
}

// Writes the answer (on the owning side). Plain answers go out at once
// when the socket takes them; the rest is written by the loop.
void Connection::respond(Response r) {
  {
    // The handler is done: no more looks (or probes) at the socket
    // while the answer goes out.
    std::lock_guard lock(close_mutex_);
    watched_.reset();
  }
  bool event_stream = false;
  if (r.pull && ascii_lower(r.content_type).rfind("text/event-stream", 0) == 0) {
    if (!core_.admit_stream(*this)) {
      r.pull = nullptr;  // the source goes now
      refuse(503, "Too many event streams; retry later", detail::retry_after_line().c_str());
      return;
    }
    event_stream = true;
  }
  if (core_.stopping()) close_after_ = true;
  if (++served_ >= opt_.keep_alive_max_count) close_after_ = true;
  // A pulled event stream ends its connection (see StreamWriter::pull).
  if (event_stream) close_after_ = true;
  const bool closing = close_after_ || !keep_alive_;
  std::string out = answer_head(r, closing);
  close_after_ = closing;
  // The last answer says so: the slot is free before the client reads it
  // (and may connect again).
  if (closing && !r.is_stream()) core_.release(*this);

  if (r.producer) {
    request_.reset();
    body_read_.lease.reset();
    enter(State::producing);
    if (stream_.produce(out, r.producer, *core_.stop_)) after_answer();
    else close();
    return;
  }
  // The request's hold on the budget goes with its pulled answer, and
  // holds a plain answer while it waits for its reader (write_then); an
  // event stream is counted by its caps instead, a producer by its thread.
  std::shared_ptr<detail::AnswerHold> hold;
  if (r.pull && !event_stream) {
    hold = answer_hold();
    answer_hold_.reset();
  } else if (answer_hold_ && (r.producer || event_stream)) {
    answer_hold_->end();
    answer_hold_.reset();
  }
  if (r.pull) {
    // The loop owns the connection from here on.
    auto self = shared_from_this();
    asio::post(strand_, [self, head = std::move(out), pull = std::move(r.pull), poll = r.poll, event_stream,
                         wake = std::move(r.wake), hold = std::move(hold)]() mutable {
      self->stream_.pull(std::move(head), std::move(pull), poll, event_stream, std::move(wake), std::move(hold));
    });
    return;
  }
  std::string_view tail;
  if (!(request_ && request_->method() == "HEAD")) {
    if (r.chunked) append_chunked(out, r.body);
    else if (!r.body.empty()) out += r.body;
    else tail = r.lasting_body;
  }
  std::string().swap(r.body);
  request_.reset();  // the body and its budget go now
  body_read_.lease.reset();
  write_then(std::move(out), tail, [](Connection& c) { c.after_answer(); });
}

// A chunked body as one chunk and the last chunk.
void Connection::append_chunked(std::string& out, std::string_view body) {
  constexpr std::string_view kLastChunk = "0\r\n\r\n";
  if (body.empty()) {
    out += kLastChunk;
    return;
  }
  char size[24];
  const auto size_line = static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", body.size()));
  out.reserve(out.size() + size_line + body.size() + 2 + kLastChunk.size());
  out.append(size, size_line);
  out += body;
  out += "\r\n";
  out += kLastChunk;
}

std::string Connection::answer_head(const Response& r, bool closing) const {
  std::string out = detail::status_line(r.status);
  const bool stream = r.is_stream() || r.chunked;
  std::string content_type = r.content_type;
  const std::size_t body_size = r.body.empty() ? r.lasting_body.size() : r.body.size();
  if (content_type.empty() && (stream || body_size > 0)) content_type = "text/plain";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  for (const auto& [k, v] : r.headers) {
    if (ascii_iequals(k, "Content-Length") || ascii_iequals(k, "Transfer-Encoding") || ascii_iequals(k, "Connection"))
      continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (stream) out += "Transfer-Encoding: chunked\r\n";
  else out += "Content-Length: " + std::to_string(body_size) + "\r\n";
  if (closing) out += "Connection: close\r\n";
  else if (http10_) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

// Sends `data` and `tail`, then runs `next` (on whichever side finished the
// write).
void Connection::write_then(std::string data, std::string_view tail, void (*next)(Connection&)) {
  ssize_t sent = detail::send_now(fd_, data.data(), data.size());
  if (sent >= 0 && static_cast<std::size_t>(sent) == data.size() && !tail.empty()) {
    const ssize_t more = detail::send_now(fd_, tail.data(), tail.size());
    if (more < 0) sent = -1;
    else tail.remove_prefix(static_cast<std::size_t>(more));
  }
  if (sent < 0) {
    close();
    return;
  }
  if (static_cast<std::size_t>(sent) == data.size() && tail.empty()) {
    end_answer_hold();
    next(*this);
    return;
  }
  pending_ = std::move(data);
  pending_.erase(0, std::min(pending_.size(), static_cast<std::size_t>(sent)));
  if (pending_.empty()) std::string().swap(pending_);
  pending_tail_ = tail;
  // An answer waiting for its reader counts against that client's share
  // (a lasting body costs nothing more), and gives way as the slowest
  // holders do, judged from its first byte: its speed is what its client
  // takes. Room taken before it was made (Route::answer_cost) now holds
  // what waits. Without, one the budget has no room for is not kept: its
  // client has what the kernel took, and the connection is reset.
  if (answer_hold_) {
    answer_hold_->handed(std::numeric_limits<std::size_t>::max(), pending_.capacity());
  } else {
    answer_lease_ = std::make_unique<detail::BudgetLease>(core_.budget_, client_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->give_way_answer();
    });
    answer_lease_->judge_at_once();
    if (!room_for_answer(pending_.capacity())) {
      drop_now();
      return;
    }
  }
  enter(State::writing);
  set_deadline(Clock::now() + std::chrono::seconds(opt_.write_timeout_sec));
  write_pending(next);
}

bool Connection::room_for_answer(std::size_t n) {
  if (n == 0) return true;
  switch (answer_lease_->grow_to(n, nullptr)) {
    case detail::BudgetLease::Grant::granted:
      return true;
    case detail::BudgetLease::Grant::waiting:
      // Others give way for it: the answer, made already, is charged now
      // rather than when their room comes free.
      if (!answer_lease_->stop_waiting()) answer_lease_->charge(n);
      return true;
    case detail::BudgetLease::Grant::refused:
      break;
  }
  // Refused for its client's share while the budget has room: it counts
  // against that client (whose next bodies are refused), and is kept.
  return answer_lease_->grow_past_share(n);
}

std::shared_ptr<detail::AnswerHold> Connection::answer_hold() {
  if (!answer_hold_) {
    answer_hold_ = std::make_shared<detail::AnswerHold>(
        core_.budget_, client_, core_.budget_.most_for_one(), [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->give_way_answer();
        });
  }
  return answer_hold_;
}

void Connection::end_answer_hold() {
  if (answer_hold_) answer_hold_->end();
  answer_hold_.reset();
}

void Connection::drop_now() {
  {
    std::lock_guard lock(close_mutex_);
    if (state_ != State::closed) reset_on_close_locked();
  }
  close();
}

void Connection::write_pending(void (*next)(Connection&)) {
  auto self = shared_from_this();
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(pending_), asio::buffer(pending_tail_)};
  socket_.async_write_some(
      buffers, asio::bind_executor(strand_, [self, next](const boost::system::error_code& ec, std::size_t n) {
        if (ec) {
          self->close();
          return;
        }
        const std::size_t from_head = std::min(n, self->pending_.size());
        // (The buffer keeps its size until the answer is whole.)
        if (self->answer_hold_) self->answer_hold_->taken(0, n);
        else self->answer_lease_->brought(n);
        self->pending_.erase(0, from_head);
        self->pending_tail_.remove_prefix(std::min(n - from_head, self->pending_tail_.size()));
        if (!self->pending_.empty() || !self->pending_tail_.empty()) {
          self->set_deadline(Clock::now() + std::chrono::seconds(self->opt_.write_timeout_sec));
          self->write_pending(next);
          return;
        }
        std::string().swap(self->pending_);
        self->answer_lease_.reset();
        self->end_answer_hold();
        try {
          next(*self);
        } catch (...) {
          self->close();
        }
      }));
}

// After a whole answer: the next request on this connection, or close.
void Connection::after_answer() {
  let_go();
  if (close_after_) {
    linger();
    return;
  }
  if (in_.size() > 0) {
    // A pipelined request: its head has begun.
    begin_message(State::head, Clock::now() + std::chrono::seconds(opt_.head_timeout_sec));
    parse();
    return;
  }
  begin_message(State::idle, Clock::now() + std::chrono::seconds(opt_.keep_alive_timeout_sec));
  if (!next_on_this_thread()) read_more();
}

// Ends the connection gracefully: no more output, and what the client
// still sends is dropped for a short while.
void Connection::linger() {
  {
    std::lock_guard lock(close_mutex_);
    if (state_ == State::closed) return;
    // On the descriptor, under close_mutex_, as the sweep does.
    ::shutdown(fd_, SHUT_WR);
  }
  core_.release(*this);  // for a close without a last answer
  let_go();
  head_lease_.reset();
  enter(State::lingering);
  lingered_ = 0;
  in_.consume(in_.size());
  in_.shrink_to_fit();
  set_deadline(Clock::now() + kLinger);
  read_more();
}

// An answer of the engine's own (no route), then close.
void Connection::refuse(int status, const std::string& detail, const char* extra_headers) {
  enter(State::answering);
  close_after_ = true;
  request_.reset();
  body_read_.lease.reset();
  core_.release(*this);
  write_then(detail::engine_answer(status, detail, extra_headers), {}, [](Connection& c) { c.linger(); });
}

void Connection::turn_away(int status, const std::string& detail, const char* extra_headers) {
  const std::string answer = detail::engine_answer(status, detail, extra_headers);
  detail::send_now(fd_, answer.data(), answer.size());
  close();
}

}  // namespace zantrel::web
