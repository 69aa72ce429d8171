#include "server/http/shared_budget.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <vector>

namespace zantrel::web::detail {
namespace {

// A refused client counts as waiting its Retry-After when it comes back
// this little sooner (clocks and networks are not exact).
constexpr auto kRetrySlack = std::chrono::milliseconds(100);
// Room that frees is held for refused clients up to this part of the
// budget, so the rest stays free for anyone.
constexpr std::size_t kMostHeldForRefusedDivisor = 2;
// A holder that brings fewer bytes a second than this, over its life, may
// be ended to make room; a faster one ends soon by itself (and ending it
// would waste what it brought).
constexpr double kGiveWayRate = 64 * 1024;
// How long a request thread waits for room that is being made for it.
constexpr auto kTakeMoreWait = std::chrono::seconds(5);

std::size_t round_up(std::size_t n, std::size_t step) {
  if (step <= 1) return n;
  const std::size_t rest = n % step;
  if (rest == 0) return n;
  return n > std::numeric_limits<std::size_t>::max() - (step - rest) ? std::numeric_limits<std::size_t>::max()
                                                                     : n + (step - rest);
}

void run_all(std::vector<std::function<void()>>& calls) {
  for (auto& f : calls) {
    if (f) f();
  }
}

}  // namespace

SharedBudget::SharedBudget(std::size_t limit, std::size_t per_client, std::size_t step)
    : limit_(limit), per_client_(std::min(per_client, limit)), step_(std::max<std::size_t>(step, 1)) {}

std::size_t SharedBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t SharedBudget::held_by(const std::string& client) const {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.held;
}

std::size_t SharedBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void SharedBudget::serve() {
  std::vector<std::function<void()>> to_resume;
  {
    std::lock_guard lock(mutex_);
    serve_waiting(Clock::now(), to_resume);
  }
  run_all(to_resume);
}

std::size_t SharedBudget::held_for_others(const std::string& client, Clock::time_point now) {
  while (!refusals_.empty() && now > refusals_.front().at + kRetryAfter + kRefusalHold) {
    refused_by_client_.erase(refusals_.front().client);
    reserved_ -= refusals_.front().amount;
    refusals_.pop_front();
  }
  std::size_t held = reserved_;
  const auto mine = refused_by_client_.find(client);
  if (mine != refused_by_client_.end()) {
    const Refusal& own = *mine->second;
    if (now + kRetrySlack >= own.at + kRetryAfter) {
      // Its turn has come: what was refused before it still counts, the
      // rest not.
      held = 0;
      for (auto it = refusals_.begin(); it != mine->second; ++it) held += it->amount;
    }
  }
  return std::min(held, limit_ / kMostHeldForRefusedDivisor);
}

void SharedBudget::refused(const std::string& client, std::size_t amount, Clock::time_point now) {
  const auto mine = refused_by_client_.find(client);
  if (mine != refused_by_client_.end()) {
    reserved_ -= mine->second->amount;
    refusals_.erase(mine->second);
    refused_by_client_.erase(mine);
  }
  amount = std::min(amount, per_client_);
  refusals_.push_back(Refusal{client, amount, now});
  refused_by_client_[client] = std::prev(refusals_.end());
  reserved_ += amount;
}

void SharedBudget::claimed(const std::string& client) {
  const auto mine = refused_by_client_.find(client);
  if (mine == refused_by_client_.end()) return;
  reserved_ -= mine->second->amount;
  refusals_.erase(mine->second);
  refused_by_client_.erase(mine);
}

void SharedBudget::take(BudgetLease& lease, std::size_t n) {
  used_ += n;
  clients_[lease.client_].held += n;
  lease.held_ += n;
}

bool SharedBudget::make_room(const std::string& client, std::size_t need, std::vector<std::function<void()>>& to_end) {
  const auto now = Clock::now();
  const auto mine = clients_.find(client);
  const std::size_t my_hold = mine == clients_.end() ? 0 : mine->second.held - mine->second.ending;
  // What each client would still hold with the leases picked so far gone.
  std::unordered_map<const Client*, std::size_t> left;
  std::vector<BudgetLease*> picked;
  std::size_t got = 0;
  while (got < need) {
    // The client holding the most that has a holder to give.
    Client* biggest = nullptr;
    std::size_t most = my_hold;
    BudgetLease* slowest = nullptr;
    for (auto& [key, c] : clients_) {
      if (key == client) continue;
      const auto l = left.find(&c);
      const std::size_t holds = l == left.end() ? c.held - c.ending : l->second;
      if (holds <= most) continue;
      BudgetLease* best = nullptr;
      double best_rate = 0;
      for (BudgetLease* lease : c.leases) {
        if (lease->ending_ || !lease->give_way_ || lease->held_ == 0 ||
            std::find(picked.begin(), picked.end(), lease) != picked.end())
          continue;
        const double r = lease->parked_ ? -1.0 : lease->rate(now);
        if (r >= kGiveWayRate) continue;
        if (!best || r < best_rate) {
          best = lease;
          best_rate = r;
        }
      }
      if (!best) continue;
      biggest = &c;
      most = holds;
      slowest = best;
    }
    if (!biggest) return false;
    picked.push_back(slowest);
    left[biggest] = most - std::min(most, slowest->held_);
    got += slowest->held_;
  }
  for (BudgetLease* lease : picked) {
    lease->ending_ = true;
    ending_ += lease->held_;
    clients_[lease->client_].ending += lease->held_;
    to_end.push_back(lease->give_way_);
  }
  return true;
}

SharedBudget::Ask SharedBudget::ask(BudgetLease& lease, std::size_t more, bool may_wait,
                                    std::vector<std::function<void()>>& to_end) {
  if (lease.ending_) return Ask::refused;
  const std::string& client = lease.client_;
  Client& c = clients_[client];
  // Its own share: only its own holders make room for it.
  if (more > per_client_ || c.held > per_client_ - more) return Ask::refused;
  const auto now = Clock::now();
  const std::size_t free = used_ < limit_ ? limit_ - used_ : 0;
  const std::size_t reserved = held_for_others(client, now);
  const std::size_t ahead = promised_ + reserved;  // room others come first for
  if (free >= ahead && free - ahead >= more) {
    take(lease, more);
    claimed(client);
    return Ask::granted;
  }
  if (!may_wait) return Ask::refused;
  // What must free besides what is being freed already, for the leases
  // waiting before it and for this one.
  const std::size_t wanted = ahead + more;
  const std::size_t coming = free + ending_;
  if (wanted > coming && !make_room(client, wanted - coming, to_end)) {
    refused(client, std::max(lease.expected_, lease.held_ + more), now);
    return Ask::refused;
  }
  lease.waiting_ = true;
  lease.want_ = lease.held_ + more;
  promised_ += more;
  lease.in_waiting_ = waiting_.insert(waiting_.end(), &lease);
  return Ask::waiting;
}

void SharedBudget::serve_waiting(Clock::time_point now, std::vector<std::function<void()>>& to_resume) {
  while (!waiting_.empty()) {
    BudgetLease& w = *waiting_.front();
    const std::size_t need = w.want_ - w.held_;
    const std::size_t free = used_ < limit_ ? limit_ - used_ : 0;
    // Room held for refused clients counts for waiting leases too (the
    // room made for them counted it).
    const std::size_t reserved = held_for_others(w.client_, now);
    if (free < reserved || free - reserved < need) return;
    waiting_.pop_front();
    w.waiting_ = false;
    promised_ -= need;
    take(w, need);
    claimed(w.client_);
    to_resume.push_back(std::move(w.resume_));
    w.resume_ = nullptr;
  }
}

void SharedBudget::give(BudgetLease& lease, std::size_t n, std::vector<std::function<void()>>& to_resume) {
  if (n > 0) {
    used_ -= std::min(used_, n);
    lease.held_ -= n;
    auto it = clients_.find(lease.client_);
    if (it != clients_.end()) {
      it->second.held -= std::min(it->second.held, n);
      if (lease.ending_) {
        it->second.ending -= std::min(it->second.ending, n);
        ending_ -= std::min(ending_, n);
      }
    }
  }
  serve_waiting(Clock::now(), to_resume);
}

BudgetLease::BudgetLease(SharedBudget& budget, std::string client, std::function<void()> give_way)
    : budget_(budget), client_(std::move(client)), give_way_(std::move(give_way)) {
  std::lock_guard lock(budget_.mutex_);
  auto& c = budget_.clients_[client_];
  in_client_ = c.leases.insert(c.leases.end(), this);
}

BudgetLease::~BudgetLease() {
  std::vector<std::function<void()>> to_resume;
  {
    std::lock_guard lock(budget_.mutex_);
    if (waiting_) {
      budget_.promised_ -= want_ - held_;
      budget_.waiting_.erase(in_waiting_);
      waiting_ = false;
    }
    budget_.give(*this, held_, to_resume);
    auto it = budget_.clients_.find(client_);
    if (it != budget_.clients_.end()) {
      it->second.leases.erase(in_client_);
      if (it->second.leases.empty() && it->second.held == 0) budget_.clients_.erase(it);
    }
  }
  run_all(to_resume);
}

BudgetLease::Grant BudgetLease::grow_to(std::size_t n, std::function<void()> resume) {
  std::vector<std::function<void()>> to_end;
  Grant grant = Grant::granted;
  {
    std::lock_guard lock(budget_.mutex_);
    exact_ = std::max(exact_, n);
    const std::size_t target = round_up(n, budget_.step_);
    if (target <= held_) return Grant::granted;
    if (waiting_) return Grant::waiting;
    switch (budget_.ask(*this, target - held_, true, to_end)) {
      case SharedBudget::Ask::granted:
        grant = Grant::granted;
        break;
      case SharedBudget::Ask::waiting:
        resume_ = std::move(resume);
        grant = Grant::waiting;
        break;
      case SharedBudget::Ask::refused:
        grant = Grant::refused;
        break;
    }
  }
  run_all(to_end);
  return grant;
}

bool BudgetLease::try_grow_to(std::size_t n) {
  std::vector<std::function<void()>> unused;
  std::lock_guard lock(budget_.mutex_);
  const std::size_t target = round_up(n, budget_.step_);
  if (target <= held_) {
    exact_ = std::max(exact_, n);
    return true;
  }
  if (waiting_ || budget_.ask(*this, target - held_, false, unused) != SharedBudget::Ask::granted) return false;
  exact_ = std::max(exact_, n);
  return true;
}

bool BudgetLease::take_more(std::size_t bytes) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool granted = false;
  };
  auto wake = std::make_shared<Wake>();
  std::size_t target;
  {
    std::lock_guard lock(budget_.mutex_);
    target = exact_ > std::numeric_limits<std::size_t>::max() - bytes ? std::numeric_limits<std::size_t>::max()
                                                                       : exact_ + bytes;
  }
  const Grant grant = grow_to(target, [wake] {
    {
      std::lock_guard lock(wake->mutex);
      wake->granted = true;
    }
    wake->cv.notify_all();
  });
  if (grant != Grant::waiting) return grant == Grant::granted;
  {
    std::unique_lock lock(wake->mutex);
    if (wake->cv.wait_for(lock, kTakeMoreWait, [&] { return wake->granted; })) return true;
  }
  return stop_waiting();
}

bool BudgetLease::stop_waiting() {
  std::lock_guard lock(budget_.mutex_);
  if (!waiting_) return true;  // granted meanwhile
  budget_.promised_ -= want_ - held_;
  budget_.waiting_.erase(in_waiting_);
  waiting_ = false;
  resume_ = nullptr;
  return false;
}

void BudgetLease::charge(std::size_t n) {
  std::lock_guard lock(budget_.mutex_);
  exact_ += n;
  budget_.take(*this, n);
}

void BudgetLease::shrink_to(std::size_t n) {
  std::vector<std::function<void()>> to_resume;
  {
    std::lock_guard lock(budget_.mutex_);
    const std::size_t target = round_up(n, budget_.step_);
    exact_ = std::min(exact_, n);
    if (target >= held_ || waiting_) return;
    budget_.give(*this, held_ - target, to_resume);
  }
  run_all(to_resume);
}

void BudgetLease::expect(std::size_t n) {
  std::lock_guard lock(budget_.mutex_);
  expected_ = n;
}

void BudgetLease::set_give_way(std::function<void()> give_way) {
  std::lock_guard lock(budget_.mutex_);
  give_way_ = std::move(give_way);
  parked_ = false;
}

void BudgetLease::park(std::function<void()> give_way) {
  std::lock_guard lock(budget_.mutex_);
  give_way_ = std::move(give_way);
  parked_ = static_cast<bool>(give_way_);
}

std::size_t BudgetLease::held() const {
  std::lock_guard lock(budget_.mutex_);
  return held_;
}

double BudgetLease::rate(Clock::time_point now) const {
  const double seconds = std::max(1.0, std::chrono::duration<double>(now - since_).count());
  return static_cast<double>(held_) / seconds;
}

std::size_t percent_of(std::size_t total, int percent) {
  const auto p = static_cast<std::size_t>(std::clamp(percent, 1, 100));
  return total / 100 * p + total % 100 * p / 100;
}

}  // namespace zantrel::web::detail
