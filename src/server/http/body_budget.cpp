#include "server/http/body_budget.h"

#include <algorithm>
#include <limits>

namespace zantrel::web::detail {
namespace {

// Budget is taken in steps of this size for bodies of unknown length.
constexpr std::size_t kBudgetStep = 1024 * 1024;

}  // namespace

bool BodyBudget::take(const std::string& client, std::size_t n) {
  std::lock_guard lock(mutex_);
  std::size_t& mine = per_client_[client];
  if (n > limit_ || used_ > limit_ - n || n > per_client_limit_ || mine > per_client_limit_ - n) {
    if (mine == 0) per_client_.erase(client);
    return false;
  }
  used_ += n;
  mine += n;
  return true;
}

void BodyBudget::charge(const std::string& client, std::size_t n) {
  std::lock_guard lock(mutex_);
  used_ += n;
  per_client_[client] += n;
}

void BodyBudget::give(const std::string& client, std::size_t n) {
  if (n == 0) return;
  std::lock_guard lock(mutex_);
  used_ -= n;
  auto it = per_client_.find(client);
  if (it != per_client_.end() && (it->second -= n) == 0) per_client_.erase(it);
}

bool BudgetLease::grow_to(std::size_t n) {
  if (n <= held) return true;
  const std::size_t more = std::max(n - held, std::min(kBudgetStep, std::numeric_limits<std::size_t>::max() - held));
  if (!budget.take(client, more)) {
    // The last step may be cut to what the share has left.
    if (n - held == more || !budget.take(client, n - held)) return false;
    held = n;
    return true;
  }
  held += more;
  return true;
}

std::size_t percent_of(std::size_t total, int percent) {
  const auto p = static_cast<std::size_t>(std::clamp(percent, 1, 100));
  return total / 100 * p + total % 100 * p / 100;
}

}  // namespace zantrel::web::detail
