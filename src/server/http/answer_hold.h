#pragma once
// An answer's hold on the body budget: what a request's answer takes of it
// before and while its client reads it. Internal to the engine.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/http/request.h"
#include "server/http/shared_budget.h"

namespace zantrel::web::detail {

// An answer's hold on the body budget (AnswerBudgetHold): the source's
// part (the room it reserved, what it made of it) and the server's (what
// was handed over that the client has not taken yet: a pulled answer's
// pulls, a plain answer made within room taken for it), in one lease
// judged from the answer's first byte, which gives way through `give_way`
// (the connection is reset). end() gives its room back; nothing is granted
// after it.
class AnswerHold final : public AnswerBudgetHold, public std::enable_shared_from_this<AnswerHold> {
 public:
  // `most`: what the client may hold (its share, in the budget's steps).
  AnswerHold(SharedBudget& budget, std::string client, std::size_t most, std::function<void()> give_way);

  Room reserve(std::size_t bytes, std::function<void()> resume) override;
  bool reserve_now(std::size_t bytes) override;
  void made(std::size_t reserved, std::size_t made) override;
  std::size_t most() const override { return most_; }

  // The server's side. A pull gave `given` bytes of the source's, which go
  // out as `framed` bytes.
  void handed(std::size_t given, std::size_t framed);
  // The socket took `n` of them; `brought` of the client's bytes count for
  // its speed.
  void taken(std::size_t n, std::size_t brought);
  void end();

 private:
  // The lease holds the two parts (mutex_ held), unless it waits for room.
  void follow();

  std::mutex mutex_;
  const std::size_t most_;
  const std::function<void()> give_way_;
  std::unique_ptr<BudgetLease> lease_;
  std::size_t source_ = 0;   // reserved or made by the source
  std::size_t sending_ = 0;  // given by pulls, not taken by the socket yet
  bool under_way_ = false;   // the answer's first bytes were handed over
  std::atomic<bool> waiting_{false};
};

}  // namespace zantrel::web::detail
