#pragma once
// A connection's place in the budgets (shared_budget.h) as the budgets see
// it: what they ask of a connection whose request head, body or answer
// holds room in them. Internal to the engine.
#include <functional>
#include <memory>

namespace zantrel::web::detail {

class BudgetHolder {
 public:
  // Its head or body gives way to another client's: a body answers 408
  // when it is slow, else 503 with Retry-After; a head closes the
  // connection.
  virtual void give_way_head() = 0;
  virtual void give_way_body() = 0;
  // Its answer, waiting for its reader, gives way to another holder: the
  // connection is reset, so that the kernel lets go of what it holds for
  // the client at once.
  virtual void give_way_answer() = 0;
  // The holder as its leases hold it: weakly (a lease keeps no connection).
  virtual std::weak_ptr<BudgetHolder> weak_holder() = 0;

 protected:
  ~BudgetHolder() = default;
};

// A lease's give_way for `holder`: `give_way` runs while the holder lives.
template <void (BudgetHolder::*give_way)()>
std::function<void()> giving_way(BudgetHolder& holder) {
  return [weak = holder.weak_holder()] {
    if (auto self = weak.lock()) (self.get()->*give_way)();
  };
}

}  // namespace zantrel::web::detail
