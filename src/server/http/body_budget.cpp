/*
 * Counts the body and answer memory held server-wide and per client, under one mutex. take and
 * charge add to used_ and to the client's entry, and give subtracts from both. take refuses when
 * the server limit or the client's share would be passed, but only after letting reservations
 * older than kReservationHold lapse. A BudgetLease tracks its charged and reserved bytes and sits
 * in reserving_ while it has a reservation. It draws on that reservation first as its body grows,
 * and gives back both amounts when destroyed.
 */
#include "server/http/body_budget.h"

#include <algorithm>
#include <limits>

namespace zantrel::web::detail {
namespace {

// Budget is taken in steps of this size for bodies beyond their reservation.
constexpr std::size_t kBudgetStep = 1024 * 1024;

}  // namespace

bool BodyBudget::take_locked(const std::string& client, std::size_t n) {
  const auto fits = [&] {
    const auto it = per_client_.find(client);
    const std::size_t mine = it == per_client_.end() ? 0 : it->second;
    // Written as subtractions from the limits so that no sum can overflow; example: with limit_
    // 100 and used_ 90, n 20 fails because 90 > 100 - 20.
    return n <= limit_ && used_ <= limit_ - n && n <= per_client_limit_ && mine <= per_client_limit_ - n;
  };
  if (!fits()) {
    // Old reservations are given back only when the request does not fit, and the check is then
    // made once more.
    lapse_reservations();
    if (!fits()) return false;
  }
  used_ += n;
  per_client_[client] += n;
  return true;
}

void BodyBudget::give_locked(const std::string& client, std::size_t n) {
  if (n == 0) return;
  used_ -= n;
  auto it = per_client_.find(client);
  // A client's entry is erased when it reaches zero, so the map holds only clients that still hold
  // something.
  if (it != per_client_.end() && (it->second -= n) == 0) per_client_.erase(it);
}

void BodyBudget::lapse_reservations() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = reserving_.begin(); it != reserving_.end();) {
    BudgetLease* lease = *it;
    if (now - lease->reserved_at < kReservationHold) {
      ++it;
      continue;
    }
    give_locked(lease->client, lease->reserved);
    // The lease keeps what it has charged and loses only its unused reservation; with reserved at
    // zero, neither the destructor nor grow_to touches reserving_ through place.
    lease->reserved = 0;
    it = reserving_.erase(it);
  }
}

bool BodyBudget::take(const std::string& client, std::size_t n) {
  std::lock_guard lock(mutex_);
  return take_locked(client, n);
}

void BodyBudget::charge(const std::string& client, std::size_t n) {
  std::lock_guard lock(mutex_);
  // Unlike take, this checks no limit, so used_ may pass limit_; takes then fail until it falls
  // back.
  used_ += n;
  per_client_[client] += n;
}

void BodyBudget::give(const std::string& client, std::size_t n) {
  std::lock_guard lock(mutex_);
  give_locked(client, n);
}

std::size_t BodyBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

BudgetLease::~BudgetLease() {
  std::lock_guard lock(budget.mutex_);
  // The lease leaves reserving_ first, then gives back its charged and reserved bytes in one step.
  if (reserved > 0) budget.reserving_.erase(place);
  budget.give_locked(client, held + reserved);
}

void BudgetLease::charge(std::size_t n) {
  std::lock_guard lock(budget.mutex_);
  budget.used_ += n;
  budget.per_client_[client] += n;
  held += n;
}

bool BudgetLease::reserve(std::size_t n) {
  std::lock_guard lock(budget.mutex_);
  // A lease already holding n in all, charged plus reserved, needs nothing more; otherwise only
  // the difference is taken.
  if (n <= held + reserved) return true;
  const std::size_t more = n - held - reserved;
  if (!budget.take_locked(client, more)) return false;
  // The lease joins reserving_ only on its first reservation; every successful reservation
  // restarts its hold time.
  if (reserved == 0) place = budget.reserving_.insert(budget.reserving_.end(), this);
  reserved += more;
  reserved_at = std::chrono::steady_clock::now();
  return true;
}

bool BudgetLease::grow_to(std::size_t n) {
  std::lock_guard lock(budget.mutex_);
  if (n <= held) return true;
  // What was reserved for it first.
  const std::size_t from_reserved = std::min(reserved, n - held);
  reserved -= from_reserved;
  held += from_reserved;
  if (reserved == 0 && from_reserved > 0) budget.reserving_.erase(place);
  if (n <= held) return true;
  // Beyond the reservation, at least one kBudgetStep is taken (capped so that held cannot
  // overflow); example: held 0 and n 100 take 1 MiB, so later growth up to 1 MiB returns early.
  const std::size_t more = std::max(n - held, std::min(kBudgetStep, std::numeric_limits<std::size_t>::max() - held));
  if (!budget.take_locked(client, more)) {
    // The last step may be cut to what the share has left.
    if (n - held == more || !budget.take_locked(client, n - held)) return false;
    held = n;
    return true;
  }
  held += more;
  return true;
}

std::size_t percent_of(std::size_t total, int percent) {
  const auto p = static_cast<std::size_t>(std::clamp(percent, 1, 100));
  // Splitting total into hundreds and a remainder keeps total * p from overflowing; example: 10%
  // of 1050 is 10*10 + 50*10/100 = 105.
  return total / 100 * p + total % 100 * p / 100;
}

}  // namespace zantrel::web::detail
