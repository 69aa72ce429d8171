#pragma once
// Internal to the engine: what a body shared by many answers (a SharedText,
// Response::shared_body) holds of the body budget. Its memory is charged
// once, whoever reads it, for as long as it lives (its charge is attached to
// the text and goes with it), under a client key of its own. Its speed is
// what its readers' clients take of it together. At a full budget it gives
// way as any holder does (shared_budget.h): every answer still sending it is
// reset, and the text is withdrawn, so that whoever keeps it to share lets
// it go and its memory goes with its last reader. One that nobody reads
// (kept to be shared again) takes nothing, and gives way first.
//
// Thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/shared_text.h"
#include "server/http/shared_budget.h"

namespace zantrel::web::detail {

class SharedBodyCharge : public std::enable_shared_from_this<SharedBodyCharge> {
 public:
  // The key under which shared bodies are charged (no client's address).
  static constexpr const char* kClient = "(answers shared by several clients)";

  // The charge of `text` on `budget`, made when it is first sent; it keeps
  // `budget` (when a std::shared_ptr owns it) for as long as it lives.
  static std::shared_ptr<SharedBodyCharge> of(SharedBudget& budget, const SharedText& text);

  SharedBodyCharge(const SharedBodyCharge&) = delete;
  SharedBodyCharge& operator=(const SharedBodyCharge&) = delete;

  // An answer that sends the text from now on (one whose client has not
  // taken all of it at once); `give_way` resets it. It is no longer one
  // when the returned reader goes.
  std::shared_ptr<void> reader(std::function<void()> give_way);
  // A reader's client took `n` bytes of the text.
  void taken(std::size_t n);

 private:
  explicit SharedBodyCharge(std::function<void()> withdraw) : withdraw_(std::move(withdraw)) {}
  void give_way();

  const std::function<void()> withdraw_;
  std::mutex mutex_;  // guards readers_ and next_
  std::map<uint64_t, std::function<void()>> readers_;
  uint64_t next_ = 0;
  // The budget the lease is on, kept while the lease lives (the text, and
  // this charge with it, may outlive the server whose budget it is).
  std::shared_ptr<SharedBudget> budget_;
  std::unique_ptr<BudgetLease> lease_;  // set once, by of()
};

}  // namespace zantrel::web::detail
