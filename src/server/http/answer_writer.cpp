#include "server/http/answer_writer.h"

#include <boost/asio/bind_executor.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "common/ascii.h"
#include "server/http/dispatch.h"
#include "server/http/wire.h"

namespace zantrel::web::detail {

namespace asio = boost::asio;

AnswerWriter::AnswerWriter(Owner& owner, BudgetHolder& holder, ConnectionHost& host, ConnectionSocket& socket,
                           const std::string& client)
    : owner_(owner),
      holder_(holder),
      host_(host),
      socket_(socket),
      opt_(host.dispatcher().options()),
      client_(client) {}

std::shared_ptr<AnswerWriter> AnswerWriter::held() { return {owner_.held(), this}; }

// A chunked body as one chunk and the last chunk.
void AnswerWriter::append_chunked(std::string& out, std::string_view body) {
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

std::string AnswerWriter::head(const Response& r, bool closing, bool http10) {
  std::string out = status_line(r.status);
  const bool stream = r.is_stream() || r.chunked;
  std::string content_type = r.content_type;
  const std::size_t body_size = !r.body.empty()  ? r.body.size()
                                : r.shared_body ? r.shared_body->size()
                                                : r.lasting_body.size();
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
  else if (http10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

// Sends `data` and `tail`, then runs `next` (on whichever side finished the
// write).
void AnswerWriter::write_then(std::string data, std::string_view tail, void (Owner::*next)(),
                              std::shared_ptr<const SharedText> shared) {
  if (shared && !tail.empty()) {
    // Charged once, on its first answer, whoever reads it.
    pending_shared_.charge = SharedBodyCharge::of(host_.bodies(), *shared);
    pending_shared_.text = std::move(shared);
  }
  ssize_t sent = send_now(socket_.fd(), data, tail);
  if (sent > static_cast<ssize_t>(data.size())) {
    const auto more = static_cast<std::size_t>(sent) - data.size();
    tail.remove_prefix(more);
    if (pending_shared_.charge) pending_shared_.charge->taken(more);
    sent = static_cast<ssize_t>(data.size());
  }
  if (sent < 0) {
    owner_.close();
    return;
  }
  if (static_cast<std::size_t>(sent) == data.size() && tail.empty()) {
    pending_shared_ = {};
    end_hold();
    (owner_.*next)();
    return;
  }
  // A shared body's memory is charged once (SharedBodyCharge): this answer
  // is one of its readers until its client has it, reset when it gives way.
  if (pending_shared_.charge && !tail.empty())
    pending_shared_.reader = pending_shared_.charge->reader(giving_way<&BudgetHolder::give_way_answer>(holder_));
  pending_ = std::move(data);
  pending_.erase(0, std::min(pending_.size(), static_cast<std::size_t>(sent)));
  if (pending_.empty()) std::string().swap(pending_);
  pending_tail_ = tail;
  // An answer waiting for its reader counts against that client's share
  // (a lasting body costs nothing more; what its client has not taken of a
  // shared body counts as a copy's would), and gives way as the slowest
  // holders do, judged from its first byte: its speed is what its client
  // takes. Room taken before it was made (Route::answer_cost) now holds
  // what waits. Without, one the budget has no room for is not kept: its
  // client has what the kernel took, and the connection is reset.
  const std::size_t waiting = pending_.capacity() + (pending_shared_.charge ? tail.size() : 0);
  if (answer_hold_) {
    answer_hold_->handed(std::numeric_limits<std::size_t>::max(), waiting);
  } else {
    answer_lease_ = std::make_unique<BudgetLease>(host_.bodies(), client_,
                                                  giving_way<&BudgetHolder::give_way_answer>(holder_));
    answer_lease_->judge_at_once();
    if (!room_for_answer(waiting)) {
      owner_.drop();
      return;
    }
  }
  socket_.enter(State::writing);
  socket_.set_deadline(Clock::now() + std::chrono::seconds(opt_.write_timeout_sec));
  write_pending(next);
}

bool AnswerWriter::room_for_answer(std::size_t n) {
  if (n == 0) return true;
  switch (answer_lease_->grow_to(n, nullptr)) {
    case BudgetLease::Grant::granted:
      return true;
    case BudgetLease::Grant::waiting:
      // Others give way for it: the answer, made already, is charged now
      // rather than when their room comes free.
      if (!answer_lease_->stop_waiting()) answer_lease_->charge(n);
      return true;
    case BudgetLease::Grant::refused:
      break;
  }
  // Refused for its client's share while the budget has room: it counts
  // against that client (whose next bodies are refused), and is kept.
  return answer_lease_->grow_past_share(n);
}

std::shared_ptr<AnswerHold> AnswerWriter::hold() {
  if (!answer_hold_) {
    answer_hold_ = std::make_shared<AnswerHold>(host_.bodies(), client_, host_.bodies().most_for_one(),
                                                giving_way<&BudgetHolder::give_way_answer>(holder_));
  }
  return answer_hold_;
}

std::shared_ptr<AnswerHold> AnswerWriter::hand_over_hold() {
  std::shared_ptr<AnswerHold> handed = hold();
  answer_hold_.reset();
  return handed;
}

void AnswerWriter::end_hold() {
  if (answer_hold_) answer_hold_->end();
  answer_hold_.reset();
}

void AnswerWriter::close() {
  // (A shared body's text stays while a write may still read it.)
  pending_shared_.reader.reset();
  answer_lease_.reset();
  end_hold();
}

void AnswerWriter::write_pending(void (Owner::*next)()) {
  auto self = held();
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(pending_), asio::buffer(pending_tail_)};
  socket_.socket().async_write_some(
      buffers, asio::bind_executor(socket_.strand(), [self, next](const boost::system::error_code& ec, std::size_t n) {
        if (ec) {
          self->owner_.close();
          return;
        }
        const std::size_t from_head = std::min(n, self->pending_.size());
        // (The buffer keeps its size until the answer is whole.)
        if (self->answer_hold_) self->answer_hold_->taken(0, n);
        else self->answer_lease_->brought(n);
        if (self->pending_shared_.charge && n > from_head) self->pending_shared_.charge->taken(n - from_head);
        self->pending_.erase(0, from_head);
        self->pending_tail_.remove_prefix(std::min(n - from_head, self->pending_tail_.size()));
        if (!self->pending_.empty() || !self->pending_tail_.empty()) {
          self->socket_.set_deadline(Clock::now() + std::chrono::seconds(self->opt_.write_timeout_sec));
          self->write_pending(next);
          return;
        }
        std::string().swap(self->pending_);
        self->pending_shared_ = {};
        self->answer_lease_.reset();
        self->end_hold();
        try {
          (self->owner_.*next)();
        } catch (...) {
          self->owner_.close();
        }
      }));
}

}  // namespace zantrel::web::detail
