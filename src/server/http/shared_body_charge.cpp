#include "server/http/shared_body_charge.h"

#include <utility>
#include <vector>

#include "server/http/block_text.h"

namespace zantrel::web::detail {

std::shared_ptr<SharedBodyCharge> SharedBodyCharge::of(SharedBudget& budget, const SharedText& text) {
  return std::static_pointer_cast<SharedBodyCharge>(text.attachment([&](std::function<void()> withdraw) {
    std::shared_ptr<SharedBodyCharge> charge(new SharedBodyCharge(std::move(withdraw)));
    charge->budget_ = budget.weak_from_this().lock();
    charge->lease_ = std::make_unique<BudgetLease>(budget, kClient, [weak = std::weak_ptr(charge)] {
      if (auto self = weak.lock()) self->give_way();
    });
    // Its bytes exist already: judged from its first, charged however full
    // the budget is (what that leaves over the limit, holders give back).
    charge->lease_->judge_at_once();
    charge->lease_->charge(std::max(text.size(), BlockText::memory_of(text.text())));
    return charge;
  }));
}

std::shared_ptr<void> SharedBodyCharge::reader(std::function<void()> give_way) {
  // Each reader holds the charge, which so outlives its readers.
  struct Reader {
    std::shared_ptr<SharedBodyCharge> charge;
    uint64_t id = 0;
    ~Reader() {
      std::lock_guard lock(charge->mutex_);
      charge->readers_.erase(id);
    }
  };
  auto reader = std::make_shared<Reader>();
  reader->charge = shared_from_this();
  std::lock_guard lock(mutex_);
  reader->id = next_++;
  readers_.emplace(reader->id, std::move(give_way));
  return reader;
}

void SharedBodyCharge::taken(std::size_t n) {
  if (lease_) lease_->brought(n);
}

void SharedBodyCharge::give_way() {
  withdraw_();
  std::vector<std::function<void()>> resets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, reset] : readers_) resets.push_back(reset);
  }
  for (const auto& reset : resets) reset();
}

}  // namespace zantrel::web::detail
