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
  if (seconds < 1.0) {
    // Its first second counts whole, the part still to come at `presumed`;
    // from half of it on, no faster than since its first slot, so that
    // what it brought at once counts for half a second only.
    const double first = static_cast<double>(sum_) + presumed * (1.0 - seconds);
    if (slot_ < static_cast<int64_t>(kSlotsASecond / 2)) return first;
    const double since_first_slot = std::chrono::duration<double>(a - kSlot).count();
    return std::min(first, static_cast<double>(sum_ - slots_[0]) / since_first_slot);
  }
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
  // A body of a marked client, judged at once, is presumed as fast as the
  // mark (no faster than an asker is, no slower than a body may be) over
  // the part of its first second
  // still to come, whether it asks or not: what it brings counts too, so
  // one arriving at full speed is judged by that, whoever marked its
  // address; after its first second it is judged by its own window alone.
  double presumed = asking ? kGiveWayRate : 0;
  if (lease.carried_rate_) presumed = std::clamp(*lease.carried_rate_, kLeastPresumedRate, kGiveWayRate);
  return lease.window_.rate(now, presumed);
}

bool SharedBudget::earns_place(BudgetLease& lease, Clock::time_point now) {
  return !lease.carried_rate_ && !lease.slow(now);
}

bool SharedBudget::judged(const BudgetLease& lease, Clock::time_point now) const {
  return lease.judged_at_once_ || lease.window_.active(now) >= judge_after_;
}

void SharedBudget::mark(const std::string& client, double rate, Clock::time_point now) {
  if (marks_.size() >= kMostMarkedClients) forget_marks(now);
  if (marks_.size() >= kMostMarkedClients && !marks_.count(client)) return;
  marks_[client] = Mark{rate, now};
}

void SharedBudget::forget_marks(Clock::time_point now) {
  std::erase_if(marks_, [&](const auto& entry) { return now > entry.second.at + kRememberMark; });
}

double SharedBudget::time_left(const BudgetLease& lease, double rate, std::size_t asking) {
  // What it still has to bring: the rest of its declared length, or, of
  // unknown length, as much as it holds (with what it asks for).
  const std::size_t left = lease.expected_ > lease.total_
                               ? lease.expected_ - lease.total_
                               : std::max({lease.held_, lease.want_, lease.held_ + asking});
  if (left == 0) return 0;
  if (rate <= 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(left) / rate;
}

std::size_t SharedBudget::memory(const BudgetLease& lease, std::size_t asking) {
  const std::size_t holds = std::max({lease.held_, lease.want_, lease.held_ + asking});
  return std::max(holds, lease.expected_ > lease.total_ ? lease.expected_ : std::size_t{0});
}

double SharedBudget::cost(const BudgetLease& lease, double rate, std::size_t asking) {
  // The memory it keeps meanwhile (at least kLeastMemory), over the time
  // it still needs.
  const double seconds = time_left(lease, rate, asking);
  return seconds == 0 ? 0 : static_cast<double>(std::max(memory(lease, asking), kLeastMemory)) * seconds;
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
    forget_marks(now);
    forget_too_soon(now);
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

void SharedBudget::came_too_soon(const std::string& client, Clock::time_point now) {
  if (too_soon_.size() >= kMostMarkedClients) forget_too_soon(now);
  if (too_soon_.size() >= kMostMarkedClients && !too_soon_.count(client)) return;
  too_soon_[client] = now;
}

void SharedBudget::forget_too_soon(Clock::time_point now) {
  std::erase_if(too_soon_, [&](const auto& entry) { return now > entry.second + kNoPlaceAfterTooSoon; });
}

void SharedBudget::refused(BudgetLease& lease, std::size_t amount, Clock::time_point now) {
  amount = std::min(amount, per_client_);
  // One that came back before its Retry-After not long ago gets none.
  if (const auto soon = too_soon_.find(lease.client_);
      soon != too_soon_.end() && now <= soon->second + kNoPlaceAfterTooSoon)
    return;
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
  // The asker ends only holders that cost more than it would; parked ones
  // only when it has been fast for a whole window (a new body would only
  // park behind them: ending their finished work for it wastes that work
  // and frees no worker), and only when its client has no whole body
  // waiting itself (its bodies would only take the places of another
  // client's waiting ones).
  const double asker_cost = asker ? cost(*asker, speed(*asker, now, true), asking) : 0;
  // When the asker waits for holders in their first second: since when.
  std::optional<Clock::time_point> waited_since;
  if (asker && asker->awaits_until_) waited_since = asker->awaits_since_;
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
  // An asker in its first second (what it claims is not shown yet, even
  // when its client's mark has it judged at once) ends only holders at
  // least as large as it will be: a new body does not push out a smaller
  // one.
  std::optional<std::size_t> smallest;
  if (asker && asker->window_.active(now) < judge_after_) smallest = memory(*asker, asking);

  struct Candidate {
    BudgetLease* lease;
    Client* owner;
    double cost;
    bool picked = false;
  };
  std::vector<Candidate> growing, parked;
  // Holders in their first second that cost more than the asker: the
  // costliest of them, and what they hold; and what the judged holders
  // hold that cost about as much as the asker at least and will be done
  // sooner than it.
  double first_second_longest = 0;
  std::size_t first_second_held = 0;
  std::size_t sooner_held = 0;
  const double asker_time = asker ? time_left(*asker, speed(*asker, now, true), asking) : 0;
  for (auto& [key, c] : clients_) {
    for (BudgetLease* lease : c.leases) {
      if (lease == asker || lease->ending_ || !lease->give_way_ || lease->held_ == 0) continue;
      if (lease->parked_) {
        if (parked_may_go) parked.push_back({lease, &c, 0});
        continue;
      }
      const bool smaller = smallest && memory(*lease) < *smallest;
      // Too new to have shown its speed (an answer's bytes exist before
      // its client takes any, and a marked client's body is judged at
      // once): it is not ended yet, but may be waited for, and counts in
      // the order by its presumed speed, as an asker's (memory charged
      // over the limit is given back by those judged); not while it waits
      // for room itself, which keeps it from being judged for as long, nor
      // when it came after the asker began to wait (those it waits for
      // are judged by the end of its wait; newer ones would keep it
      // waiting on).
      if (!judged(*lease, now)) {
        const double presumed = cost(*lease, speed(*lease, now, true));
        const bool newer = waited_since && lease->window_.began() > *waited_since;
        if (asker && !lease->waiting_ && !newer && !smaller && presumed > asker_cost * kSameCost) {
          first_second_longest = std::max(first_second_longest, presumed);
          first_second_held += lease->held_;
        }
        continue;
      }
      const double its_speed = speed(*lease, now, false);
      const double its_cost = cost(*lease, its_speed);
      if (asker && !lease->waiting_ && !(its_cost * kSameCost < asker_cost) &&
          time_left(*lease, its_speed) < asker_time)
        sooner_held += lease->held_;
      if (!(its_cost > asker_cost * kSameCost) || smaller) continue;
      growing.push_back({lease, &c, its_cost});
    }
  }
  // Longest first: a holder more than kSameCost shorter than one in its
  // first second gives way after it, so it waits with the asker, when the
  // holders in their first second and those longer than they could make
  // the room (else waiting for them would not help, and it gives way).
  std::size_t longer_held = 0;
  for (const Candidate& g : growing)
    if (!(g.cost * kSameCost < first_second_longest)) longer_held += g.lease->held_;
  if (first_second_held > 0 && longer_held + first_second_held >= need)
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
      // Holders in their first second would make the room once judged,
      // or holders that will be done sooner than the asker free it: the
      // asker waits for them.
      if (got + first_second_held >= need && first_second_held > 0) return Room::later;
      return sooner_held >= need ? Room::later : Room::none;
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
      if (earns_place(*w, now)) refused(*w, std::max(w->expected_ + step_, w->want_), now);
      end(*w, to_end);
    }
  }
}

SharedBudget::Ask SharedBudget::ask(BudgetLease& lease, std::size_t more, bool may_wait,
                                    std::vector<std::function<void()>>& to_end) {
  if (lease.ending_) return Ask::refused;
  const std::string& client = lease.client_;
  Client& c = clients_[client];
  // Past its client's share: refused at once (nothing is ended for it,
  // not even its client's own holders).
  if (more > per_client_ || c.held > per_client_ - more) return Ask::refused;
  const auto now = now_();
  // A request sent again before its Retry-After loses its client's place.
  if (const auto mine = place_of_.find(client); mine != place_of_.end()) {
    Place& p = *mine->second;
    if (!p.lease && !p.forfeited && now + kRetrySlack < p.at + kRetryAfter && lease.window_.began() > p.at) {
      reserved_ -= p.amount;
      p.amount = 0;
      p.forfeited = true;
      came_too_soon(client, now);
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
  // A body for which holders in their first second would make room once
  // judged, or holders that will be done sooner free it, waits for them
  // (at most kLongestAwait; serve_awaiting looks again).
  const Room room = wanted > coming ? make_room(&lease, more, wanted - coming, to_end) : Room::made;
  const bool awaits = room == Room::later && lease.carries_speed_;
  if (room != Room::made && !awaits && !(lease.place_ && lease.held_ > 0 && first_in_line(lease))) {
    // A holder refused for its slowness (it would cost the most, and is
    // slow once judged), or of a marked client, is given no place, and its
    // client keeps none.
    if (earns_place(lease, now)) {
      // Room for its whole body when it comes back, with its last read's.
      refused(lease, std::max(lease.expected_ + step_, lease.held_ + more), now);
    } else if (const auto mine = place_of_.find(client);
               mine != place_of_.end() && (!mine->second->lease || mine->second->lease == &lease)) {
      drop_place(mine->second);
    }
    return Ask::refused;
  }
  lease.waiting_ = true;
  lease.want_ = lease.held_ + more;
  if (awaits) {
    lease.awaits_since_ = now;
    lease.awaits_until_ = now + std::max<Clock::duration>(judge_after_, kLongestAwait);
  }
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
    // A body that ends unfinished and slow, or that its own client ended
    // before it could be judged (as if it had been: what it brought over
    // the time it lived), marks its client: its next bodies are judged at
    // once.
    if (carries_speed_ && !finished_) {
      const auto now = budget_.now_();
      if (slow(now)) {
        budget_.mark(client_, budget_.speed(*this, now, false), now);
      } else if (abandoned_ && !budget_.judged(*this, now)) {
        const double lived = std::chrono::duration<double>(window_.active(now)).count();
        budget_.mark(client_, lived > 0 ? static_cast<double>(total_) / lived : 0, now);
      }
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

bool BudgetLease::grow_past_share(std::size_t n) {
  std::lock_guard lock(budget_.mutex_);
  const std::size_t target = round_up(n, budget_.step_);
  if (target <= held_) {
    exact_ = std::max(exact_, n);
    return true;
  }
  if (waiting_ || ending_) return false;
  const std::size_t more = target - held_;
  const std::size_t taken = budget_.used_ + budget_.promised_ + budget_.held_for_others(client_, budget_.now_());
  if (taken > budget_.limit_ || budget_.limit_ - taken < more) return false;
  exact_ = std::max(exact_, n);
  budget_.take(*this, more);
  return true;
}

bool BudgetLease::hold_at_least(std::size_t bytes) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool granted = false;
  };
  auto wake = std::make_shared<Wake>();
  const Grant grant = grow_to(bytes, [wake] {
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
  if (carries_speed_) budget_.marks_.erase(client_);  // it brought a whole body
}

void BudgetLease::carry_speed() {
  std::lock_guard lock(budget_.mutex_);
  carries_speed_ = true;
  const auto it = budget_.marks_.find(client_);
  if (it == budget_.marks_.end() || budget_.now_() > it->second.at + kRememberMark) return;
  carried_rate_ = it->second.rate;
  judged_at_once_ = true;
}

void BudgetLease::abandoned() {
  std::lock_guard lock(budget_.mutex_);
  abandoned_ = true;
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
