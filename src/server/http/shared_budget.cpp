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

// --- ArrivalWindow

ArrivalWindow::Clock::duration ArrivalWindow::active(Clock::time_point now) const {
  Clock::duration d = now - start_ - paused_for_;
  if (paused_at_) d -= now - *paused_at_;
  return std::max(d, Clock::duration::zero());
}

void ArrivalWindow::pause(Clock::time_point now) {
  if (!paused_at_) paused_at_ = now;
}

void ArrivalWindow::resume(Clock::time_point now) {
  if (!paused_at_) return;
  paused_for_ += now - *paused_at_;
  paused_at_.reset();
}

void ArrivalWindow::advance(int64_t slot) {
  if (slot <= slot_) return;
  if (slot - slot_ >= static_cast<int64_t>(kSlots)) {
    slots_.fill(0);
    sum_ = 0;
  } else {
    for (int64_t s = slot_ + 1; s <= slot; ++s) {
      uint32_t& old = slots_[static_cast<std::size_t>(s) % kSlots];
      sum_ -= old;
      old = 0;
    }
  }
  slot_ = slot;
}

void ArrivalWindow::add(Clock::time_point now, std::size_t bytes) {
  advance(active(now) / kSlot);
  uint32_t& slot = slots_[static_cast<std::size_t>(slot_) % kSlots];
  const auto added = static_cast<uint32_t>(std::min<std::size_t>(bytes, std::numeric_limits<uint32_t>::max() - slot));
  slot += added;
  sum_ += added;
}

double ArrivalWindow::rate(Clock::time_point now, double presumed) {
  const Clock::duration a = active(now);
  advance(a / kSlot);
  // The window: the slots before the latest, whole, and the latest so far.
  const Clock::duration span = std::min<Clock::duration>(a, static_cast<int64_t>(kSlots - 1) * kSlot + (a - slot_ * kSlot));
  const double seconds = std::chrono::duration<double>(span).count();
  // Its first second counts whole, the part still to come at `presumed`.
  if (seconds < 1.0) return static_cast<double>(sum_) + presumed * (1.0 - seconds);
  // After it, the lower of the window's speed and its last second's, so
  // that what it brought at once counts for a second only.
  // (The last second: the whole slots of a second before the latest, and
  // the latest so far.)
  std::size_t last = 0;
  for (std::size_t i = 0; i <= kSlotsASecond; ++i) last += slots_[static_cast<std::size_t>(slot_ - i) % kSlots];
  const Clock::duration last_span = a - (slot_ - static_cast<int64_t>(kSlotsASecond)) * kSlot;
  const double last_second = static_cast<double>(last) / std::chrono::duration<double>(last_span).count();
  return std::min(static_cast<double>(sum_) / seconds, last_second);
}

// --- SharedBudget

SharedBudget::SharedBudget(std::size_t limit, std::size_t per_client, std::size_t step,
                           std::chrono::milliseconds judge_after, Now now)
    : limit_(limit),
      per_client_(std::min(per_client, limit)),
      step_(std::max<std::size_t>(step, 1)),
      judge_after_(judge_after),
      now_(now) {}

double SharedBudget::speed(BudgetLease& lease, Clock::time_point now, bool asking) {
  double rate = asking ? lease.window_.rate(now, kGiveWayRate) : lease.window_.rate(now);
  // A client whose last body ended unfinished and slow is as fast as it
  // was until a body of it is whole: reopening gives no fresh start.
  if (lease.carried_rate_) rate = std::min(rate, *lease.carried_rate_);
  return rate;
}

bool SharedBudget::judged(const BudgetLease& lease, Clock::time_point now) const {
  return lease.judged_at_once_ || lease.window_.active(now) >= judge_after_;
}

void SharedBudget::remember_slow(const std::string& client, double rate, Clock::time_point now) {
  if (slow_clients_.size() >= kMostSlowClients) forget_slow(now);
  if (slow_clients_.size() >= kMostSlowClients && !slow_clients_.count(client)) return;
  slow_clients_[client] = SlowClient{rate, now};
}

void SharedBudget::forget_slow(Clock::time_point now) {
  std::erase_if(slow_clients_, [&](const auto& entry) { return now > entry.second.at + kRememberSlow; });
}

double SharedBudget::keeps_for(const BudgetLease& lease, double rate, std::size_t asking) {
  // What it still has to bring: the rest of its declared length, or, of
  // unknown length, as much as it holds (with what it asks for).
  const std::size_t left = lease.expected_ > lease.total_
                               ? lease.expected_ - lease.total_
                               : std::max({lease.held_, lease.want_, lease.held_ + asking});
  if (left == 0) return 0;
  if (rate <= 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(left) / rate;
}

SharedBudget::Clock::duration SharedBudget::patience(int refusals) {
  // A client that doubles its wait after each refusal, with randomness of
  // up to as much again: kRetryAfter x 2^refusals, and the hold after it.
  const int doublings = std::clamp(refusals, 0, 7);
  return std::min<Clock::duration>(kRetryAfter * (int64_t{1} << doublings) + kRefusalHold, kMostPatience);
}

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

std::size_t SharedBudget::held_for_refused() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

void SharedBudget::serve() {
  std::vector<std::function<void()>> to_resume, to_end;
  {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    lapse(now);
    forget_slow(now);
    serve_awaiting(now, to_end);
    serve_waiting(now, to_resume);
    // Memory charged beyond the limit (charge) is the slowest holders' to
    // give back.
    const std::size_t over = used_ - std::min(used_, ending_);
    if (over > limit_) make_room(nullptr, 0, over - limit_, to_end);
  }
  run_all(to_end);
  run_all(to_resume);
}

void SharedBudget::lapse(Clock::time_point now) {
  for (auto it = places_.begin(); it != places_.end();) {
    const auto next = std::next(it);
    if (!it->lease && now > it->at + patience(it->refusals)) drop_place(it);  // its client did not come back
    it = next;
  }
}

std::size_t SharedBudget::held_for_others(const std::string& client, Clock::time_point now) const {
  std::size_t held = reserved_;
  const auto mine = place_of_.find(client);
  if (mine != place_of_.end()) {
    const Place& own = *mine->second;
    if (own.lease || (!own.forfeited && now + kRetrySlack >= own.at + kRetryAfter)) {
      // Its turn has come: the places before it still count, the rest not.
      held = 0;
      for (auto it = places_.begin(); it != mine->second; ++it) held += it->amount;
    }
  }
  return std::min(held, limit_ / kMostHeldForRefusedDivisor);
}

bool SharedBudget::first_in_line(const BudgetLease& lease) const {
  for (auto it = places_.begin(); it != *lease.place_; ++it)
    if (it->amount > 0) return false;
  return true;
}

void SharedBudget::drop_place(Places::iterator it) {
  reserved_ -= it->amount;
  place_of_.erase(it->client);
  if (it->lease) it->lease->place_.reset();
  places_.erase(it);
}

void SharedBudget::leave_place(BudgetLease& lease) {
  if (lease.place_) drop_place(*lease.place_);
}

void SharedBudget::refused(BudgetLease& lease, std::size_t amount, Clock::time_point now) {
  amount = std::min(amount, per_client_);
  const auto mine = place_of_.find(lease.client_);
  if (mine != place_of_.end()) {
    Place& p = *mine->second;
    // One that came back too soon gets none until it would have lapsed;
    // a place another lease of the client took stays with that lease.
    if (p.forfeited || (p.lease && p.lease != &lease)) return;
    if (p.lease) {
      p.lease = nullptr;
      lease.place_.reset();
    }
    // Refused again: it keeps its turn in the line, its Retry-After from
    // now, and may take longer to come back.
    p.at = now;
    ++p.refusals;
    p.asked = std::max(p.asked, amount);
    reserved_ += p.asked - p.amount;
    p.amount = p.asked;
    return;
  }
  places_.push_back(Place{.client = lease.client_, .asked = amount, .amount = amount, .at = now});
  place_of_[lease.client_] = std::prev(places_.end());
  reserved_ += amount;
}

void SharedBudget::take_place(BudgetLease& lease, Clock::time_point now) {
  if (lease.place_) return;
  const auto mine = place_of_.find(lease.client_);
  if (mine == place_of_.end()) return;
  Place& p = *mine->second;
  // The request sent again after its Retry-After takes the place at its
  // first step; a lease older than the refusal is other work of the
  // client's.
  if (p.lease || p.forfeited || now + kRetrySlack < p.at + kRetryAfter || lease.window_.began() < p.at) return;
  p.lease = &lease;
  lease.place_ = mine->second;
  // Held for it from now: what it expects (with the room of its last
  // read) beyond what it holds.
  const std::size_t target = std::min(p.asked, std::max(lease.expected_ + step_, lease.held_));
  const std::size_t left = target > lease.held_ ? target - lease.held_ : 0;
  reserved_ = reserved_ - p.amount + left;
  p.amount = left;
  if (left == 0) drop_place(mine->second);
}

void SharedBudget::take(BudgetLease& lease, std::size_t n) {
  used_ += n;
  clients_[lease.client_].held += n;
  lease.held_ += n;
  if (lease.place_) {
    Place& p = **lease.place_;
    const std::size_t used_up = std::min(p.amount, n);
    p.amount -= used_up;
    reserved_ -= used_up;
    if (p.amount == 0) leave_place(lease);
  }
}

SharedBudget::Room SharedBudget::make_room(BudgetLease* asker, std::size_t asking, std::size_t need,
                                           std::vector<std::function<void()>>& to_end) {
  const auto now = now_();
  // The asker ends only holders that would keep their memory longer than
  // it would; parked ones only when it has been fast for a whole window
  // (a new body would only park behind them: ending their finished work
  // for it wastes that work and frees no worker), and only when its
  // client has no whole body waiting itself (its bodies would only take
  // the places of another client's waiting ones).
  const double asker_cost = asker ? keeps_for(*asker, speed(*asker, now, true), asking) : 0;
  const bool asker_fast = asker && !asker->parked_ && asker->window_.active(now) >= kSpeedWindow &&
                          asker->window_.rate(now) >= kGiveWayRate;
  const auto waits_itself = [&] {
    const auto mine = clients_.find(asker->client_);
    if (mine == clients_.end()) return false;
    for (const BudgetLease* lease : mine->second.leases)
      if (lease->parked_ && lease->held_ > 0) return true;
    return false;
  };
  const bool parked_may_go = asker_fast && !waits_itself();

  struct Candidate {
    BudgetLease* lease;
    Client* owner;
    double cost;
    bool picked = false;
  };
  std::vector<Candidate> growing, parked;
  // Holders in their first second that would keep their memory longer
  // than the asker: the longest of them, and what they hold.
  double first_second_longest = 0;
  std::size_t first_second_held = 0;
  for (auto& [key, c] : clients_) {
    for (BudgetLease* lease : c.leases) {
      if (lease == asker || lease->ending_ || !lease->give_way_ || lease->held_ == 0) continue;
      if (lease->parked_) {
        if (parked_may_go) parked.push_back({lease, &c, 0});
        continue;
      }
      // Too new to have shown its speed (an answer's bytes exist before
      // its client takes any, and a slow client's body was seen: judged
      // at once): it is not ended yet, but is waited for when it looks,
      // as an asker would, the longest (memory charged over the limit is
      // given back by those judged).
      if (!judged(*lease, now)) {
        const double presumed = keeps_for(*lease, speed(*lease, now, true));
        if (asker && presumed > asker_cost * kSameCost) {
          first_second_longest = std::max(first_second_longest, presumed);
          first_second_held += lease->held_;
        }
        continue;
      }
      const double cost = keeps_for(*lease, speed(*lease, now, false));
      if (!(cost > asker_cost * kSameCost)) continue;
      growing.push_back({lease, &c, cost});
    }
  }
  // Longest first: a holder about as long as one in its first second, or
  // shorter, gives way after it, so it waits with the asker.
  std::erase_if(growing, [&](const Candidate& g) { return g.cost * kSameCost < first_second_longest; });
  // What each client would still hold (and hold parked) with the leases
  // picked so far gone.
  std::unordered_map<const Client*, std::size_t> holds, parked_holds;
  for (const Candidate& p : parked) parked_holds[p.owner] += p.lease->held_;
  const auto holding = [&](const Client* c) {
    const auto it = holds.find(c);
    return it == holds.end() ? c->held - std::min(c->held, c->ending) : it->second;
  };
  std::vector<BudgetLease*> picked;
  std::size_t got = 0;
  while (got < need) {
    Candidate* pick = nullptr;
    double longest = -1;
    for (const Candidate& g : growing)
      if (!g.picked) longest = std::max(longest, g.cost);
    if (longest >= 0) {
      // Of those about as long as the longest, the client holding the
      // most gives way, its longest first.
      for (Candidate& g : growing) {
        if (g.picked || g.cost * kSameCost < longest) continue;
        if (!pick || holding(g.owner) > holding(pick->owner) ||
            (holding(g.owner) == holding(pick->owner) && g.cost > pick->cost))
          pick = &g;
      }
    } else {
      // Only parked holders left: the client holding the most parked bytes
      // gives way, its newest first.
      for (Candidate& p : parked) {
        if (p.picked) continue;
        if (!pick || parked_holds[p.owner] > parked_holds[pick->owner] ||
            (parked_holds[p.owner] == parked_holds[pick->owner] &&
             p.lease->parked_at_ > pick->lease->parked_at_))
          pick = &p;
      }
      if (pick) parked_holds[pick->owner] -= pick->lease->held_;
    }
    if (!pick) {
      // The holders in their first second would make the room once
      // judged: the asker waits for them.
      return got + first_second_held >= need && first_second_held > 0 ? Room::after_first_second : Room::none;
    }
    pick->picked = true;
    picked.push_back(pick->lease);
    const std::size_t h = holding(pick->owner);
    holds[pick->owner] = h - std::min(h, pick->lease->held_);
    got += pick->lease->held_;
  }
  for (BudgetLease* lease : picked) end(*lease, to_end);
  return Room::made;
}

void SharedBudget::end(BudgetLease& lease, std::vector<std::function<void()>>& to_end) {
  lease.ending_ = true;
  lease.awaits_until_.reset();
  ending_ += lease.held_;
  clients_[lease.client_].ending += lease.held_;
  leave_place(lease);
  to_end.push_back(lease.give_way_);
}

void SharedBudget::serve_awaiting(Clock::time_point now, std::vector<std::function<void()>>& to_end) {
  std::size_t before = 0;  // what the waiting leases before it wait for
  for (BudgetLease* w : waiting_) {
    const std::size_t need = w->want_ - w->held_;
    before += need;
    if (!w->awaits_until_ || w->ending_) continue;
    // As when it asked: what must free for it, besides what is being freed.
    const std::size_t free = used_ < limit_ ? limit_ - used_ : 0;
    const std::size_t wanted = before + held_for_others(w->client_, now);
    const std::size_t coming = free + ending_;
    const Room room = wanted > coming ? make_room(w, need, wanted - coming, to_end) : Room::made;
    if (room == Room::made) {
      w->awaits_until_.reset();
    } else if (room == Room::none || now >= *w->awaits_until_) {
      // Nothing to wait for any more: refused, as an asker that finds no
      // room is.
      if (!w->slow(now)) refused(*w, std::max(w->expected_ + step_, w->want_), now);
      end(*w, to_end);
    }
  }
}

SharedBudget::Ask SharedBudget::ask(BudgetLease& lease, std::size_t more, bool may_wait,
                                    std::vector<std::function<void()>>& to_end) {
  if (lease.ending_) return Ask::refused;
  const std::string& client = lease.client_;
  Client& c = clients_[client];
  // Its own share: only its own holders make room for it.
  if (more > per_client_ || c.held > per_client_ - more) return Ask::refused;
  const auto now = now_();
  // A request sent again before its Retry-After loses its client's place.
  if (const auto mine = place_of_.find(client); mine != place_of_.end()) {
    Place& p = *mine->second;
    if (!p.lease && !p.forfeited && now + kRetrySlack < p.at + kRetryAfter && lease.window_.began() > p.at) {
      reserved_ -= p.amount;
      p.amount = 0;
      p.forfeited = true;
    }
  }
  take_place(lease, now);
  const std::size_t free = used_ < limit_ ? limit_ - used_ : 0;
  const std::size_t reserved = held_for_others(client, now);
  const std::size_t ahead = promised_ + reserved;  // room others come first for
  if (free >= ahead && free - ahead >= more) {
    take(lease, more);
    return Ask::granted;
  }
  if (!may_wait) return Ask::refused;
  // What must free besides what is being freed already, for the leases
  // waiting before it and for this one.
  const std::size_t wanted = ahead + more;
  const std::size_t coming = free + ending_;
  // A body that took its client's place, has begun to arrive and is first
  // in the line waits for the room held for it when nothing may be ended
  // for it, rather than being refused part-way: the next room that frees
  // is its. (One further back, or at its first step, is refused and keeps
  // its turn: bodies that each hold a part and wait for more would share
  // what frees among them and none would be whole.)
  //
  // A body for which only holders in their first second could make room
  // waits for them to be judged (at most judge_after).
  const Room room = wanted > coming ? make_room(&lease, more, wanted - coming, to_end) : Room::made;
  const bool awaits = room == Room::after_first_second && lease.carries_speed_;
  if (room != Room::made && !awaits && !(lease.place_ && lease.held_ > 0 && first_in_line(lease))) {
    // A holder refused for its slowness (it would keep its memory longest,
    // and is slow after its first second) is given no place.
    if (!lease.slow(now)) {
      // Room for its whole body when it comes back, with its last read's.
      refused(lease, std::max(lease.expected_ + step_, lease.held_ + more), now);
    } else if (const auto mine = place_of_.find(client);
               mine != place_of_.end() && (!mine->second->lease || mine->second->lease == &lease)) {
      drop_place(mine->second);  // a client refused for its slowness keeps no place
    }
    return Ask::refused;
  }
  lease.waiting_ = true;
  lease.want_ = lease.held_ + more;
  if (awaits) lease.awaits_until_ = now + judge_after_;
  promised_ += more;
  lease.in_waiting_ = waiting_.insert(waiting_.end(), &lease);
  lease.window_.pause(now);
  return Ask::waiting;
}

void SharedBudget::grant_waiting(BudgetLease& w, Clock::time_point now) {
  const std::size_t need = w.want_ - w.held_;
  w.waiting_ = false;
  w.awaits_until_.reset();
  promised_ -= need;
  w.window_.resume(now);
  take(w, need);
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
    grant_waiting(w, now);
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
  serve_waiting(now_(), to_resume);
}

// --- BudgetLease

BudgetLease::BudgetLease(SharedBudget& budget, std::string client, std::function<void()> give_way)
    : budget_(budget), client_(std::move(client)), window_(budget.now_()), give_way_(std::move(give_way)) {
  std::lock_guard lock(budget_.mutex_);
  auto& c = budget_.clients_[client_];
  in_client_ = c.leases.insert(c.leases.end(), this);
}

BudgetLease::~BudgetLease() {
  std::vector<std::function<void()>> to_resume;
  {
    std::lock_guard lock(budget_.mutex_);
    // A body that ends unfinished and slow: its client's next ones are
    // judged by this speed.
    if (carries_speed_ && !finished_) {
      const auto now = budget_.now_();
      if (slow(now)) budget_.remember_slow(client_, budget_.speed(*this, now, false), now);
    }
    if (waiting_) {
      budget_.promised_ -= want_ - held_;
      budget_.waiting_.erase(in_waiting_);
      waiting_ = false;
    }
    budget_.leave_place(*this);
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

bool BudgetLease::past_share(std::size_t bytes) const {
  std::lock_guard lock(budget_.mutex_);
  return exact_ > budget_.most_for_one() || bytes > budget_.most_for_one() - exact_;
}

bool BudgetLease::stop_waiting() {
  std::lock_guard lock(budget_.mutex_);
  if (!waiting_) return true;  // granted meanwhile
  budget_.promised_ -= want_ - held_;
  budget_.waiting_.erase(in_waiting_);
  waiting_ = false;
  awaits_until_.reset();
  window_.resume(budget_.now_());
  resume_ = nullptr;
  return false;
}

void BudgetLease::judge_at_once() {
  std::lock_guard lock(budget_.mutex_);
  judged_at_once_ = true;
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

void BudgetLease::brought(std::size_t n) {
  std::lock_guard lock(budget_.mutex_);
  window_.add(budget_.now_(), n);
  total_ += n;
}

void BudgetLease::expect(std::size_t n) {
  std::lock_guard lock(budget_.mutex_);
  expected_ = n;
}

void BudgetLease::finished() {
  std::lock_guard lock(budget_.mutex_);
  give_way_ = nullptr;
  parked_ = false;
  finished_ = true;
  budget_.leave_place(*this);
  if (carries_speed_) budget_.slow_clients_.erase(client_);  // it brought a whole body
}

void BudgetLease::carry_speed() {
  std::lock_guard lock(budget_.mutex_);
  carries_speed_ = true;
  const auto it = budget_.slow_clients_.find(client_);
  if (it == budget_.slow_clients_.end() || budget_.now_() > it->second.at + kRememberSlow) return;
  carried_rate_ = it->second.rate;
  judged_at_once_ = true;
}

void BudgetLease::park(std::function<void()> give_way) {
  std::lock_guard lock(budget_.mutex_);
  give_way_ = std::move(give_way);
  parked_ = static_cast<bool>(give_way_);
  parked_at_ = budget_.now_();
}

bool BudgetLease::slow(Clock::time_point now) {
  return (judged_at_once_ || window_.active(now) >= kJudgeAfter) && SharedBudget::speed(*this, now, false) < kGiveWayRate;
}

bool BudgetLease::slow() {
  std::lock_guard lock(budget_.mutex_);
  return slow(budget_.now_());
}

std::size_t BudgetLease::held() const {
  std::lock_guard lock(budget_.mutex_);
  return held_;
}

std::size_t percent_of(std::size_t total, int percent) {
  const auto p = static_cast<std::size_t>(std::clamp(percent, 1, 100));
  return total / 100 * p + total % 100 * p / 100;
}

}  // namespace zantrel::web::detail
