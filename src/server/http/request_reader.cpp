#include "server/http/request_reader.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "common/ascii.h"
#include "server/http/dispatch.h"
#include "server/http/request_head.h"
#include "server/http/request_pool.h"
#include "server/http/wire.h"

namespace zantrel::web::detail {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kReadChunk = 16 * 1024;
// A body is read a block at a time (block_text.h): its input buffer is of
// the allocator's size class for a block, and with the few hundred bytes
// its parsed head takes, stays within a read's step of the body budget
// (16 KiB), so that the head costs a body with a short head no step more.
constexpr std::size_t kBodyReadChunk = BlockText::kBlock;
// A chunk line of a request body (size and extensions) may be this long.
constexpr std::size_t kMaxChunkLine = 4 * 1024;
// How long a request thread that has answered waits for the same client's
// next request (given up at once when another request needs the thread).
constexpr int kStayWindowMs = 100;
constexpr const char* kBusyBodies = kBodiesBusyText;
constexpr const char* kBusyHeads = "Server busy: too many request heads in flight; retry later";
// A chunked body's deadline counts this much beyond what has arrived.
constexpr std::size_t kBodyAdvance = 64 * 1024;
// A body's whole-body deadline: its bytes at body_min_rate, plus this.
constexpr auto kBodyGrace = std::chrono::seconds(10);
// How long, and how much, a connection that has given its last answer
// reads and drops.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// Bytes waiting on a socket (at least one: an end of input is read as one).
std::size_t bytes_waiting(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n <= 0) return 1;
  return static_cast<std::size_t>(n);
}

bool expects_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// What a list of name and value pairs takes beyond its own slot.
std::size_t pairs_memory(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::size_t n = pairs.capacity() * sizeof(std::pair<std::string, std::string>);
  for (const auto& [name, value] : pairs) n += BlockText::memory_of(name) + BlockText::memory_of(value);
  return n;
}

}  // namespace

RequestReader::RequestReader(Owner& owner, BudgetHolder& holder, ConnectionHost& host, ConnectionSocket& socket,
                             const std::string& address, const std::string& client, int port)
    : owner_(owner),
      holder_(holder),
      host_(host),
      socket_(socket),
      opt_(host.dispatcher().options()),
      address_(address),
      client_(client),
      client_port_(port) {}

void RequestReader::begin(State waiting, Clock::time_point deadline) {
  parser_.emplace(HeadLimits{opt_.max_head_bytes, opt_.max_header_fields});
  parser_->eager(false);
  request_.reset();
  body_read_ = BodyRead{};
  // A connection waiting for its next request holds no input buffer.
  if (in_.size() == 0) in_.shrink_to_fit();
  head_lease_.reset();
  socket_.set_deadline(deadline);
  // A kept-alive connection's next head is timed from its first byte.
  if (waiting != State::idle) socket_.set_head_since(Clock::now());
  else socket_.set_idle_since(Clock::now());
  socket_.enter(waiting);
}

std::shared_ptr<RequestReader> RequestReader::held() { return {owner_.held(), this}; }

void RequestReader::linger() {
  head_lease_.reset();
  socket_.enter(State::lingering);
  lingered_ = 0;
  in_.consume(in_.size());
  in_.shrink_to_fit();
  socket_.set_deadline(Clock::now() + kLinger);
  read_more();
}

void RequestReader::request_whole() {
  parser_->on_body = nullptr;
  if (body_read_.lease) body_read_.lease->finished();
}

void RequestReader::let_go() {
  request_.reset();
  body_read_.lease.reset();
  body_read_.text = BlockText{};
}

void RequestReader::close() {
  head_lease_.reset();
  if (body_read_.lease) body_read_.lease->stop_waiting();
}

void RequestReader::close_if_paused() {
  // Nothing is pending that the shut-down would end.
  if (!paused_) return;
  auto self = held();
  asio::post(socket_.strand(), [self] {
    if (self->paused_.exchange(false)) self->owner_.close();
  });
}

void RequestReader::cut_slow_body() {
  too_slow_ = true;
  auto self = held();
  asio::post(socket_.strand(), [self] {
    if (self->socket_.state() != State::body) return;  // whole by now
    boost::system::error_code ec;
    self->socket_.socket().cancel(ec);  // the pending read ends; on_read answers
  });
}

void RequestReader::read_more() {
  const State s = socket_.state();
  if (s == State::opening || s == State::idle || s == State::head) {
    wait_readable();
    return;
  }
  if (s == State::body) {
    read_body();
    return;
  }
  // Lingering: what arrives is dropped as it comes.
  when_readable(&RequestReader::drop_input);
}

void RequestReader::wait_readable() { when_readable(&RequestReader::on_readable); }

void RequestReader::when_readable(void (RequestReader::*then)()) {
  auto self = held();
  socket_.socket().async_wait(asio::ip::tcp::socket::wait_read,
                              asio::bind_executor(socket_.strand(), [self, then](const boost::system::error_code& ec) {
                                if (ec) {
                                  self->owner_.close();
                                  return;
                                }
                                try {
                                  (self.get()->*then)();
                                } catch (...) {
                                  self->owner_.close();
                                }
                              }));
}

void RequestReader::drop_input() {
  // Through a buffer of the moment: a lingering connection holds none.
  char dropped[kReadChunk];
  boost::system::error_code ec;
  const std::size_t n = socket_.socket().read_some(asio::buffer(dropped), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    read_more();
    return;
  }
  on_read(ec, n);
}

void RequestReader::on_readable() {
  const std::size_t n = std::min(bytes_waiting(socket_.fd()), kReadChunk);
  if (!room_for_head(n, true)) return;
  // Until they are parsed, the bytes wait on the connection: it does not
  // give its place to a new one (Connection::give_place).
  ConnectionSocket::Taking taking(socket_);
  boost::system::error_code ec;
  const std::size_t got = socket_.socket().read_some(in_.prepare(n), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    wait_readable();
    return;
  }
  if (!ec && head_lease_) head_lease_->brought(got);
  on_read(ec, got);
}

void RequestReader::turn_away(int status, const std::string& detail, const char* extra_headers) {
  const std::string answer = engine_answer(status, detail, extra_headers);
  send_now(socket_.fd(), answer.data(), answer.size());
  owner_.close();
}

void RequestReader::fit_input(std::size_t capacity) {
  if (capacity < in_.size()) capacity = in_.size();
  if (capacity == in_.capacity()) return;
  boost::beast::flat_buffer fitted;
  if (capacity > 0) fitted.reserve(capacity);  // from empty: exactly `capacity`
  fitted.commit(asio::buffer_copy(fitted.prepare(in_.size()), in_.data()));
  in_ = std::move(fitted);
}

bool RequestReader::room_for_head(std::size_t n, bool may_wait) {
  const std::size_t capacity = std::max(in_.capacity(), in_.size() + n);
  if (!head_lease_) {
    head_lease_ = std::make_unique<BudgetLease>(host_.heads(), client_,
                                                giving_way<&BudgetHolder::give_way_head>(holder_));
  }
  if (!may_wait) {
    if (!head_lease_->try_grow_to(capacity)) return false;
  } else {
    // Paused before the lease may be granted on another thread, whose
    // resume then finds it so.
    paused_ = true;
    switch (head_lease_->grow_to(capacity, [self = held()] { self->resume_reading(); })) {
      case BudgetLease::Grant::granted:
        paused_ = false;
        break;
      case BudgetLease::Grant::waiting:
        return false;
      case BudgetLease::Grant::refused:
        paused_ = false;
        turn_away(503, kBusyHeads, retry_after_line().c_str());
        return false;
    }
  }
  if (in_.capacity() - in_.size() < n) fit_input(in_.size() + n);
  return true;
}

void RequestReader::read_body() {
  BodyRead& b = body_read_;
  // Room for a block's read; a buffer grown past that (by the read that
  // brought the head with the first of the body) goes back to a block once
  // it is empty, rather than holding twice the room for the rest of the
  // body.
  if (in_.capacity() - in_.size() < kBodyReadChunk || (in_.size() == 0 && in_.capacity() > kBodyReadChunk))
    fit_input(in_.size() + kBodyReadChunk);
  std::size_t want = kBodyReadChunk;
  // Room for what the body holds and what the read may bring, before the
  // read (a body dropped for its size holds none).
  if (b.lease) {
    // No more than one client may hold: a body that needs more than that
    // can never be read, and the last reads below it bring what fits.
    const std::size_t most = host_.bodies().most_for_one();
    const std::size_t kept = body_memory();
    const std::size_t holds = kept + in_.size();
    // A chunked body whose data fills the share between two chunks has
    // only its framing to come (the end of its last chunk, the last chunk
    // line and the trailers, all bounded): that is read into the buffer the
    // connection has, with no more room, and a byte of data beyond the
    // share is refused as it comes (take_body).
    const bool framing_only = b.chunks && holds == most && b.chunks->chunk_left() == 0;
    if (holds >= most && !framing_only) {
      beyond_share(most);
      return;
    }
    // What the last read made of its bytes beyond the room it had (the
    // records of a form's many small parts) is memory taken already: it
    // counts before room is asked for the next read. (The bytes of a body
    // came within its room.)
    if (kept > b.total && kept + b.head > b.lease->held()) b.lease->charge(kept + b.head - b.lease->held());
    // What a form will take once whole: what its parts take so far, and
    // the rest of its length with the allocator's size classes (a quarter
    // more at most), so that room held for its client when it is refused
    // is enough to read it whole when it is sent again.
    if (b.multipart && b.declared > 0) {
      const std::size_t rest = b.declared > b.total ? b.declared - b.total : 0;
      const std::size_t whole = kept + b.head + rest + rest / 4;
      if (whole > b.room_told) {
        b.lease->expect_room(whole);
        b.room_told = whole;
      }
    }
    const std::size_t room = std::min(kept + in_.capacity() + b.head, most);
    if (!framing_only) want = std::min(want, room - holds);
    // Paused first, as for a head (room_for_head); this may run on a
    // request thread that read the head.
    paused_ = true;
    switch (b.lease->grow_to(room, [self = held()] { self->resume_reading(); })) {
      case BudgetLease::Grant::granted:
        paused_ = false;
        break;
      case BudgetLease::Grant::waiting: {
        // Its time waiting is the server's: not counted against its rate
        // (the resume runs on the loop after this returns).
        std::lock_guard lock(socket_.close_mutex());
        if (!rate_.paused_at) rate_.paused_at = Clock::now();
        return;
      }
      case BudgetLease::Grant::refused:
        paused_ = false;
        owner_.refuse(503, kBusyBodies, retry_after_line().c_str());
        return;
    }
  }
  auto self = held();
  socket_.socket().async_read_some(
      in_.prepare(want), asio::bind_executor(socket_.strand(), [self](const boost::system::error_code& ec,
                                                                      std::size_t n) { self->on_read(ec, n); }));
}

void RequestReader::on_loop(void (RequestReader::*what)()) {
  auto self = held();
  asio::post(socket_.strand(), [self, what] {
    if (self->read_elsewhere_) {
      self->on_loop(what);  // once that thread has let go
      return;
    }
    try {
      (self.get()->*what)();
    } catch (...) {
      self->owner_.close();
    }
  });
}

void RequestReader::resume_reading() { on_loop(&RequestReader::resume_now); }

void RequestReader::resume_now() {
  if (!paused_.exchange(false)) return;
  const State s = socket_.state();
  if (s == State::body) {
    {
      std::lock_guard lock(socket_.close_mutex());
      if (rate_.paused_at) {
        const auto waited = Clock::now() - *rate_.paused_at;
        rate_.started += waited;
        rate_.check_at += waited;
        rate_.paused_at.reset();
      }
    }
    socket_.set_deadline(Clock::now() + std::chrono::seconds(opt_.body_idle_timeout_sec));
    read_body();
  }
  else if (s == State::opening || s == State::idle || s == State::head) on_readable();
}

void RequestReader::give_way_body() { on_loop(&RequestReader::give_way_body_now); }

void RequestReader::give_way_body_now() {
  if (socket_.state() != State::body) return;  // whole by now
  if (paused_.exchange(false)) {
    // Waiting for room, it was not slow: refused as a body that finds no
    // room is.
    owner_.refuse(503, kBusyBodies, retry_after_line().c_str());
    return;
  }
  // Reading: ended for room, it finds no room as a 503 says; "too slow"
  // only when it was too slow to go on anyway.
  if (body_read_.lease && !body_read_.lease->too_slow())
    ended_for_room_ = true;
  else
    too_slow_ = true;
  boost::system::error_code ec;
  socket_.socket().cancel(ec);  // the pending read ends; on_read answers
}

void RequestReader::refuse_paused_body() { on_loop(&RequestReader::refuse_paused_body_now); }

void RequestReader::refuse_paused_body_now() {
  if (socket_.state() != State::body || !paused_.exchange(false)) return;
  owner_.refuse(503, kBusyBodies, retry_after_line().c_str());
}

void RequestReader::give_way_head() { on_loop(&RequestReader::give_way_head_now); }

void RequestReader::give_way_head_now() {
  const State s = socket_.state();
  if (s != State::opening && s != State::idle && s != State::head) return;
  paused_ = false;
  owner_.close();  // a pending wait ends with it
}

void RequestReader::on_read(const boost::system::error_code& ec, std::size_t n) {
  if (too_slow_.exchange(false) && socket_.state() == State::body) {
    owner_.refuse(408, "Request body too slow", "");
    return;
  }
  if (ended_for_room_.exchange(false) && socket_.state() == State::body) {
    owner_.refuse(503, kBusyBodies, retry_after_line().c_str());
    return;
  }
  if (ec == asio::error::operation_aborted && socket_.state() != State::closed) {
    read_more();  // cancelled for a body that was too slow, and is no more
    return;
  }
  if (ec) {
    // Its client ended the body: what it brought counts for that client
    // (shared_budget.h, BudgetLease::abandoned).
    if (socket_.state() == State::body && body_read_.lease) body_read_.lease->abandoned();
    owner_.close();
    return;
  }
  if (socket_.state() == State::lingering) {
    lingered_ += n;
    if (lingered_ > kLingerBytes) owner_.close();
    else read_more();
    return;
  }
  in_.commit(n);
  if (socket_.state() == State::body)
    socket_.set_deadline(Clock::now() + std::chrono::seconds(opt_.body_idle_timeout_sec));
  // Nothing may leave a handler of the loop; what fails here (memory for
  // a body) ends this connection only.
  try {
    parse();
  } catch (...) {
    owner_.close();
  }
}

void RequestReader::parse() {
  while (true) {
    if ((socket_.state() == State::opening || socket_.state() == State::idle) && in_.size() > 0) {
      // The head has begun: it must be whole within the head time-out.
      if (socket_.state() == State::idle) socket_.set_head_since(Clock::now());
      socket_.enter(State::head);
      socket_.set_deadline(Clock::now() + std::chrono::seconds(opt_.head_timeout_sec));
    }
    if (body_read_.chunks) {
      read_chunks();
      return;
    }
    boost::beast::error_code ec;
    const std::size_t before = body_read_.total;
    const std::size_t used = in_.size() ? parser_->put(in_.data(), ec) : 0;
    in_.consume(used);
    report_body(before);
    if (drop_excess()) return;
    if (ec == boost::beast::http::error::need_more || (!ec && in_.size() == 0 && !parser_->is_done() && used == 0)) {
      if (socket_.state() == State::head && in_.size() > opt_.max_head_bytes) {
        owner_.refuse(431, "Request Header Fields Too Large", "");
        return;
      }
      read_more();
      return;
    }
    if (ec) {
      if (!parser_->is_header_done()) {
        owner_.refuse(parser_->refusal_status(ec), parser_->refusal_reason(ec), "");
      } else {
        // A body that breaks off or does not parse: answered, and the
        // rest of the stream cannot be trusted.
        request_->message().body_invalid = true;
        owner_.end_after_answer();
        owner_.dispatch();
      }
      return;
    }
    if (socket_.state() == State::head && parser_->is_header_done()) {
      if (!on_head()) return;
      if (socket_.state() != State::body) return;  // answered without a body
      if (body_read_.chunks) continue;
      parser_->eager(true);
      if (parser_->is_done()) {
        finish_body();
        return;
      }
      continue;
    }
    if (parser_->is_done()) {
      finish_body();
      return;
    }
    if (used == 0) {
      read_more();
      return;
    }
  }
}

bool RequestReader::on_head() {
  // The head is whole: its room goes back (what follows it in the buffer
  // is a body's, charged to it, or the next request's).
  head_lease_.reset();
  RequestHead& head = parser_->head();
  auto request = std::make_unique<Request>();
  RequestMessage& m = request->message();
  m.method = std::move(head.method);
  m.target = std::move(head.target);
  const std::string_view target = m.target;
  const std::size_t q = target.find('?');
  m.path = decode_url_text(target.substr(0, q), false);
  if (q != std::string_view::npos) m.query = parse_query_text(target.substr(q + 1));
  m.headers = std::move(head.headers);
  m.client_host = address_;
  m.client = client_;
  m.client_port = client_port_;
  m.fetch_apart = true;
  http10_ = head.version == 10;
  m.presence = owner_.watch_client();
  request_ = std::move(request);
  keep_alive_ = head.keep_alive;

  const bool has_body = head.chunked || head.content_length.value_or(0) > 0;
  if (!expects_body(request_->method())) {
    // A body is not read for these methods; one that was sent anyway
    // would be taken for the next request, so the connection ends.
    if (has_body) owner_.end_after_answer();
    owner_.dispatch();
    return false;
  }
  if (!has_body) {
    owner_.dispatch();
    return false;
  }
  if (head.content_length && *head.content_length > opt_.max_body_bytes) {
    // Answered before any body byte is read.
    request_->message().body_too_large = true;
    owner_.end_after_answer();
    owner_.answer_on_loop();
    return false;
  }
  if (head.content_length && *head.content_length > host_.bodies().most_for_one()) {
    // More than its client may ever hold: answered before any body byte is
    // read, as one too large.
    request_->message().beyond_share = host_.bodies().most_for_one();
    owner_.end_after_answer();
    owner_.answer_on_loop();
    return false;
  }
  // The body is charged as it arrives, room for each read taken before
  // the read (read_body), with what its request's head takes once parsed
  // (its texts, headers and query: up to a few times the head's bytes),
  // which it keeps until it is answered; what was read beyond the head is
  // the body's already.
  body_read_.head = sizeof(Request) + BlockText::memory_of(m.method) + BlockText::memory_of(m.target) +
                    BlockText::memory_of(m.path) + pairs_memory(m.headers) + pairs_memory(m.query);
  body_read_.lease =
      std::make_shared<BudgetLease>(host_.bodies(), client_, giving_way<&BudgetHolder::give_way_body>(holder_));
  body_read_.lease->carry_speed();
  if (head.content_length) {
    body_read_.lease->expect(*head.content_length);
    body_read_.declared = *head.content_length;
  }
  body_read_.lease->charge(in_.size());
  request_->message().body_hold = body_read_.lease;
  start_body(head);
  return true;
}

// The body's destination (a form, or the body text), its framing, and the
// clocks of the body phase.
void RequestReader::start_body(RequestHead& head) {
  BodyRead& b = body_read_;
  if (host_.dispatcher().body_mode(request_->method(), request_->path()) == BodyMode::form) {
    const std::string type = request_->header("Content-Type");
    if (auto boundary = multipart_boundary(type)) {
      b.form = FormKind::multipart;
      b.multipart = std::make_unique<MultipartReader>(std::move(*boundary), request_->message().form);
    } else if (ascii_lower(type).rfind("application/x-www-form-urlencoded", 0) == 0) {
      b.form = FormKind::urlencoded;
    } else if (ascii_lower(type).rfind("multipart/form-data", 0) == 0) {
      b.form = FormKind::broken;  // no boundary
    }
  }
  // Memory for the body comes as its bytes do, in blocks (within what the
  // budget holds for it).
  if (head.content_length) b.text.expect(*head.content_length);
  parser_->on_body = [this](std::string_view data) { take_body(data); };
  // Chunks are framed here rather than by the parser: bounded chunk lines
  // and trailers, each byte looked at once.
  if (head.chunked) {
    b.chunks.emplace(ChunkedLimits{.max_line_bytes = kMaxChunkLine,
                                   .max_trailer_bytes = opt_.max_head_bytes,
                                   .max_trailer_fields = opt_.max_header_fields});
  }
  // The head's buffer was sized for the head: the body reads a block at a
  // time.
  if (in_.capacity() > in_.size() + kBodyReadChunk) fit_input(in_.size() + kBodyReadChunk);
  {
    std::lock_guard lock(socket_.close_mutex());
    rate_.received = 0;
    rate_.from.reset();
    rate_.check_at = Clock::now() + std::chrono::seconds(std::max(1, opt_.body_rate_window_sec));
    rate_.started = Clock::now();
    rate_.declared = head.content_length;
    rate_.paused_at.reset();
  }
  socket_.enter(State::body);
  socket_.set_deadline(Clock::now() + std::chrono::seconds(opt_.body_idle_timeout_sec));
  // Once the body is awaited: a client told to go on finds its connection
  // reading a body.
  if (ascii_iequals(request_->header("Expect"), "100-continue") && in_.size() == 0) {
    send_now(socket_.fd(), kContinue.data(), kContinue.size());
  }
}

// A chunked body: what is buffered goes through the chunk reader. A body
// whose framing fails (or breaks a bound) is answered 400 and the
// connection closed, as one the parser refuses.
void RequestReader::read_chunks() {
  const auto buffered = in_.data();
  const std::size_t before = body_read_.total;
  const std::size_t used = body_read_.chunks->feed({static_cast<const char*>(buffered.data()), buffered.size()},
                                                   [this](std::string_view data) { take_body(data); });
  in_.consume(used);
  report_body(before);
  if (drop_excess()) return;
  if (body_read_.excess == BodyExcess::beyond_share) {
    beyond_share(host_.bodies().most_for_one());
    return;
  }
  switch (body_read_.chunks->state()) {
    case ChunkedBodyReader::State::more:
      read_more();
      return;
    case ChunkedBodyReader::State::failed:
      body_read_.chunks.reset();
      request_->message().body_invalid = true;
      owner_.end_after_answer();
      owner_.dispatch();
      return;
    case ChunkedBodyReader::State::done:
      body_read_.chunks.reset();
      finish_body();
      return;
  }
}

void RequestReader::report_body(std::size_t before) {
  // The body's speed is its data: chunk lines, extensions and trailers are
  // the framing, which a sender could pad at will.
  if (body_read_.lease && body_read_.total > before) body_read_.lease->brought(body_read_.total - before);
}

void RequestReader::take_body(std::string_view data) {
  BodyRead& b = body_read_;
  RequestMessage& m = request_->message();
  b.total += data.size();
  rate_.received += data.size();
  if (b.excess != BodyExcess::none) return;
  if (b.total > opt_.max_body_bytes) {
    // Its budget goes at once; the rest is dropped as it comes and answered
    // 413 at its end, or at once (closing the connection) when more than a
    // little of it follows (drop_excess).
    b.excess = BodyExcess::too_large;
    b.text = BlockText{};
    std::string().swap(m.body);
    std::vector<FormPart>().swap(m.form);
    b.multipart.reset();
    m.body_hold.reset();
    b.lease.reset();
    return;
  }
  if (b.lease && b.total > host_.bodies().most_for_one()) {
    // Data beyond the share, read with the framing after a chunked body's
    // data had filled it: none of it is kept, and the body is refused once
    // the read is through (read_chunks).
    b.excess = BodyExcess::beyond_share;
    return;
  }
  if (b.form == FormKind::multipart) {
    if (b.multipart && !b.multipart->feed(data)) {
      m.form_error = true;
      std::vector<FormPart>().swap(m.form);
      b.multipart.reset();
      owner_.end_after_answer();
    }
    return;
  }
  b.text.append(data);
}

bool RequestReader::drop_excess() {
  BodyRead& b = body_read_;
  if (b.excess != BodyExcess::too_large || b.total - opt_.max_body_bytes <= kLingerBytes) return false;
  // Far beyond its limit: answered now, and the connection ends rather
  // than reading the rest.
  b.chunks.reset();
  parser_->on_body = nullptr;
  request_->message().body_too_large = true;
  owner_.end_after_answer();
  owner_.answer_on_loop();
  return true;
}

void RequestReader::beyond_share(std::size_t most) {
  BodyRead& b = body_read_;
  RequestMessage& m = request_->message();
  b.chunks.reset();
  parser_->on_body = nullptr;
  b.text = BlockText{};
  std::string().swap(m.body);
  std::vector<FormPart>().swap(m.form);
  b.multipart.reset();
  m.body_hold.reset();
  b.lease.reset();
  m.beyond_share = most;
  owner_.end_after_answer();
  owner_.answer_on_loop();
}

void RequestReader::finish_body() {
  BodyRead& b = body_read_;
  RequestMessage& r = request_->message();
  const bool too_large = b.excess == BodyExcess::too_large;
  r.body_too_large = too_large;
  // One text of its size for the handler.
  if (!too_large && !b.text.empty()) r.body = b.text.take();
  if (!too_large) {
    if (b.form == FormKind::multipart && b.multipart && b.total > 0 && !b.multipart->finish()) {
      r.form_error = true;
      std::vector<FormPart>().swap(r.form);
      owner_.end_after_answer();
    } else if (b.form == FormKind::urlencoded) {
      // As many fields as a multipart form may have parts: what is made of
      // a text of many short fields (a record for each) stays bounded.
      if (auto fields = parse_query_text(r.body, kMaxFormParts)) {
        r.form.reserve(fields->size());
        for (auto& [k, v] : *fields) r.form.push_back(FormPart{std::move(k), std::nullopt, "", std::move(v)});
      } else {
        r.form_error = true;
      }
    } else if (b.form == FormKind::broken && b.total > 0) {
      r.form_error = true;
      owner_.end_after_answer();
    }
    b.multipart.reset();
  }
  // What the allocator gave the text (its size class), a form's parts (their
  // records and texts) and the input buffer stay charged to the body.
  if (!too_large && b.lease) {
    const std::size_t holds = BlockText::memory_of(r.body) + form_memory(r.form) + in_.capacity() + b.head;
    if (holds > b.lease->held()) b.lease->charge(holds - b.lease->held());
  }
  owner_.dispatch();
}

std::size_t RequestReader::body_memory() const {
  const BodyRead& b = body_read_;
  return b.multipart ? std::max(b.total, b.multipart->memory()) : b.total;
}

bool RequestReader::below_rate_locked(Clock::time_point now) {
  if (opt_.body_min_rate == 0 || rate_.paused_at) return false;
  const std::size_t received = rate_.received;
  // The whole body's deadline.
  const std::size_t expected = rate_.declared ? *rate_.declared : received + kBodyAdvance;
  if (now >= rate_.started + kBodyGrace + std::chrono::seconds(expected / opt_.body_min_rate)) return true;
  if (now < rate_.check_at) return false;
  const auto window = std::chrono::seconds(std::max(1, opt_.body_rate_window_sec));
  if (rate_.from &&
      received - *rate_.from < opt_.body_min_rate * static_cast<std::size_t>(std::max(1, opt_.body_rate_window_sec)))
    return true;
  rate_.from = received;
  rate_.check_at = now + window;
  return false;
}

// A request thread that has just answered keeps the connection for a
// moment while no other request waits for a thread: a client that sends
// its next request at once (most do) is then served without two
// hand-overs between threads. The wait ends after kStayWindowMs, or at
// once when a job needs this thread; whatever arrives is parsed here, and
// a request that is not whole by then goes on on the loop.
bool RequestReader::next_on_this_thread() {
  RequestPool& pool = host_.pool();
  if (!RequestPool::on_request_thread() || host_.stopping() || !pool.begin_linger()) return false;
  const auto until = Clock::now() + std::chrono::milliseconds(kStayWindowMs);
  bool readable = false;
  while (!readable) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // poll() on the request thread, outside the loop: the socket and the
    // pool's wake-up descriptor at once, with a time-out.
    pollfd p[2] = {{socket_.fd(), POLLIN, 0}, {pool.wake_fd(), POLLIN, 0}};
    const int rc = left > 0 ? ::poll(p, 2, static_cast<int>(left)) : 0;
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    readable = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (!readable && (p[1].revents & POLLIN)) {
      pool.take_wake();
      if (pool.needs_thread()) break;  // a job waits for this thread
    }
  }
  pool.end_linger();
  if (!readable) return false;
  // The socket is non-blocking (Connection::start): this takes what is
  // there, when the head budget has room for it now.
  const std::size_t want = std::min(bytes_waiting(socket_.fd()), kReadChunk);
  if (!room_for_head(want, false)) return false;
  ConnectionSocket::Taking taking(socket_);  // as on_readable
  boost::system::error_code ec;
  const std::size_t n = socket_.socket().read_some(in_.prepare(want), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec) {
    owner_.close();
    return true;
  }
  in_.commit(n);
  if (head_lease_) head_lease_->brought(n);
  read_elsewhere_ = true;
  try {
    parse();
  } catch (...) {
    read_elsewhere_ = false;
    throw;
  }
  read_elsewhere_ = false;
  return true;
}

}  // namespace zantrel::web::detail
