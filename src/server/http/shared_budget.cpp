/*
 * Keeps one memory budget that many leases draw on, each under a client key. A BudgetLease
 * registers with its client in its constructor, asks for more bytes through grow_to, try_grow_to,
 * grow_past_share or charge, records arrivals in its ArrivalWindow, and gives bytes back through
 * shrink_to and its destructor. Every piece of budget state is guarded by the budget's mutex.
 * Callbacks collected under that mutex (to_end, to_resume) run through run_all only after it is
 * released. When an ask does not fit, make_room snapshots every holder and ends the ones
 * give_way::make_room picks; refused clients may keep a Place in a line whose amount stays
 * reserved against later asks.
 */
#include "server/http/shared_budget.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <vector>

namespace zantrel::web::detail {
namespace {

// Rounds n up to a multiple of step and saturates at the largest size_t instead of wrapping. With
// step 4096, n 5000 has rest 904 and becomes 8192, while 8192 stays as it is; a step of 0 or 1
// leaves n unchanged.
std::size_t round_up(std::size_t n, std::size_t step) {
  if (step <= 1) return n;
  const std::size_t rest = n % step;
  if (rest == 0) return n;
  // Comparing n against the maximum minus the addition keeps n + (step - rest) from overflowing.
  return n > std::numeric_limits<std::size_t>::max() - (step - rest) ? std::numeric_limits<std::size_t>::max()
                                                                     : n + (step - rest);
}

// Callers call this after unlocking the budget, so a callback may enter the budget again without
// deadlock. Empty functions are skipped, such as a null give_way_ or a resume_ that was never set.
void run_all(std::vector<std::function<void()>>& calls) {
  for (auto& f : calls) {
    if (f) f();
  }
}

}  // namespace

// --- ArrivalWindow

ArrivalWindow::Clock::duration ArrivalWindow::active(Clock::time_point now) const {
  // Active time is the time since start_ minus every finished pause and minus the pause still
  // open, never below zero. For example, with paused_for_ 3 s, paused_at_ 8 s and now 10 s, the
  // result is 10 - 3 - 2 = 5 s.
  Clock::duration d = now - start_ - paused_for_;
  if (paused_at_) d -= now - *paused_at_;
  return std::max(d, Clock::duration::zero());
}

void ArrivalWindow::pause(Clock::time_point now) {
  // A pause that is already open keeps its first time, so pausing twice does not shorten the time
  // counted as paused.
  if (!paused_at_) paused_at_ = now;
}

void ArrivalWindow::resume(Clock::time_point now) {
  // Resuming without a pause does nothing; otherwise the closed pause is added to paused_for_.
  if (!paused_at_) return;
  paused_for_ += now - *paused_at_;
  paused_at_.reset();
}

// Moves the ring of kSlots counters on to slot. A jump of kSlots or more means every slot has
// expired, so all are cleared. A shorter jump zeroes only the slots passed and takes them off
// sum_, which keeps sum_ equal to the sum of the slots.
void ArrivalWindow::move_to(int64_t slot) {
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
  // The slot index is active time divided by kSlot, so time spent paused (waiting for budget) does
  // not spread the arrivals out.
  advance(active(now) / kSlot);
  uint32_t& slot = slots_[static_cast<std::size_t>(slot_) % kSlots];
  // Each slot saturates at the uint32_t maximum: added is capped by the room left in the slot, and
  // sum_ gains the same amount.
  const auto added = static_cast<uint32_t>(std::min<std::size_t>(bytes, std::numeric_limits<uint32_t>::max() - slot));
  slot += added;
  sum_ += added;
}

// The window is measured on active time a, and it is advanced to a's slot first so that expired
// slots drop out of sum_.
give_way::Pace ArrivalWindow::pace_over(Clock::duration a) {
  advance(a / kSlot);
  // The window: the slots before the latest, whole, and the latest so far.
  const Clock::duration span =
      std::min<Clock::duration>(a, static_cast<int64_t>(kSlots - 1) * kSlot + (a - slot_ * kSlot));
  const double seconds = std::chrono::duration<double>(span).count();
  give_way::Pace pace;
  if (seconds < 1.0) {
    // Its first second counts whole, the part still to come at a presumed
    // speed; from half of it on, no faster than since its first slot, so
    // that what it brought at once counts for half a second only.
    pace.brought = static_cast<double>(sum_);
    // The part of the first second still ahead; for example, 0.25 s into it, to_come is 0.75.
    pace.to_come = 1.0 - seconds;
    // From half a second of slots on, a cap is set. It is the bytes outside slot 0 divided by the
    // time after the first kSlot, so a burst in the first slot stops lifting the rate.
    if (slot_ >= static_cast<int64_t>(kSlotsASecond / 2)) {
      const double since_first_slot = std::chrono::duration<double>(a - kSlot).count();
      pace.cap = static_cast<double>(sum_ - slots_[0]) / since_first_slot;
    }
    return pace;
  }
  // After it, the lower of the window's speed and its last second's, so
  // that what it brought at once counts for a second only.
  // (The last second: the whole slots of a second before the latest, and
  // the latest so far.)
  // (Walked back from the latest slot's place in the ring.)
  std::size_t last = 0;
  // Walks back kSlotsASecond+1 slots from the latest one, wrapping from index 0 to kSlots-1, to
  // sum the last second's bytes.
  std::size_t at = static_cast<std::size_t>(slot_) % kSlots;
  for (std::size_t i = 0; i <= kSlotsASecond; ++i) {
    last += slots_[at];
    at = at == 0 ? kSlots - 1 : at - 1;
  }
  // The time from the start of slot slot_-kSlotsASecond up to a. With ten slots a second, at 2.35
  // s in slot 23, it runs from 1.3 s and gives 1.05 s.
  const Clock::duration last_span = a - (slot_ - static_cast<int64_t>(kSlotsASecond)) * kSlot;
  const double last_second = static_cast<double>(last) / std::chrono::duration<double>(last_span).count();
  pace.first_second = false;
  // Taking the lower of the two rates means a burst lifts the pace only while it is both in the
  // window's average and in the last second.
  pace.after = std::min(static_cast<double>(sum_) / seconds, last_second);
  return pace;
}

// --- SharedBudget

SharedBudget::SharedBudget(std::size_t limit, std::size_t per_client, std::size_t step,
                           std::chrono::milliseconds judge_after, Now now)
    : limit_(limit),
      per_client_(std::min(per_client, limit)),
      step_(std::max<std::size_t>(step, 1)),
      judge_after_(judge_after),
      now_(now) {}

// Gives a copy of the lease's state, with its active time and pace filled in as of now.
give_way::Holder SharedBudget::view(BudgetLease& lease, Clock::time_point now) {
  give_way::Holder h;
  fill(h, lease, now);
  return h;
}

void SharedBudget::fill(give_way::Holder& h, BudgetLease& lease, Clock::time_point now) {
  // The whole state is copied first, then active and pace are overwritten. pace_over advances the
  // lease's window, which is why the lease is not const here.
  h = lease.state_;
  h.active = lease.window_.active(now);
  h.pace = lease.window_.pace_over(h.active);
}

// The table of marks is capped at kMostMarkedClients. When it is full, expired marks are forgotten
// first; if it is still full, a client already listed is updated but a new one is not recorded.
void SharedBudget::mark(const std::string& client, double rate, Clock::time_point now) {
  if (marks_.size() >= kMostMarkedClients) forget_marks(now);
  if (marks_.size() >= kMostMarkedClients && !marks_.count(client)) return;
  marks_[client] = Mark{rate, now};
}

void SharedBudget::note(const std::string& client, Clock::time_point now) {
  const auto it = marks_.find(client);
  // A rate mark that still holds is not replaced by a note, so a note never overwrites a measured
  // rate. A note is stored with kGiveWayRate and note set to true.
  if (it != marks_.end() && !it->second.note && give_way::mark_holds(it->second.at, now)) return;
  if (marks_.size() >= kMostMarkedClients) forget_marks(now);
  if (marks_.size() >= kMostMarkedClients && !marks_.count(client)) return;
  marks_[client] = Mark{kGiveWayRate, now, true};
}

void SharedBudget::forget_marks(Clock::time_point now) {
  // Drops every mark for which mark_holds is false as of now.
  std::erase_if(marks_, [&](const auto& entry) { return !give_way::mark_holds(entry.second.at, now); });
}

// These accessors each take the mutex, so they read a consistent value from any thread.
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

// Reports reserved_, the room held for the places of refused clients.
std::size_t SharedBudget::held_for_refused() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

// Runs one pass under the lock: lapsed places go, expired marks and too-soon entries are
// forgotten, awaiting leases are judged again, waiting leases are granted, and any overcharge is
// trimmed. The ending callbacks run before the resumes, both after unlocking.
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
    // Memory charged beyond the limit (charge): holders give way for it as
    // the policy picks them.
    const std::size_t over = used_ - std::min(used_, ending_);
    if (over > limit_) make_room(nullptr, 0, over - limit_, to_end);
  }
  run_all(to_end);
  run_all(to_resume);
}

void SharedBudget::lapse(Clock::time_point now) {
  // The next iterator is taken first, because drop_place erases the current one.
  for (auto it = places_.begin(); it != places_.end();) {
    const auto next = std::next(it);
    if (give_way::lapsed(view(*it), now)) drop_place(it);  // its client did not come back
    it = next;
  }
}

// Room the client must leave for others is all of reserved_, which includes its own place until
// its turn comes. Once its turn has come, only the places ahead of it count. The result is capped
// by most_held_for_refused(limit_).
std::size_t SharedBudget::held_for_others(const std::string& client, Clock::time_point now) const {
  std::size_t held = reserved_;
  const auto mine = place_of_.find(client);
  if (mine != place_of_.end()) {
    if (give_way::turn_has_come(view(*mine->second), now)) {
      // Its turn has come: the places before it still count, the rest not.
      held = 0;
      for (auto it = places_.begin(); it != mine->second; ++it) held += it->amount;
    }
  }
  return std::min(held, give_way::most_held_for_refused(limit_));
}

// Requires that the lease holds a place. It returns true when no place ahead of that one both has
// an amount left and is taken by a lease.
bool SharedBudget::clear_ahead(const BudgetLease& lease) const {
  for (auto it = places_.begin(); it != *lease.place_; ++it)
    if (it->amount > 0 && it->lease) return false;
  return true;
}

// Returns the place's amount to reserved_ and clears the taking lease's iterator before erasing
// the place, so no lease keeps a dangling iterator.
void SharedBudget::drop_place(Places::iterator it) {
  reserved_ -= it->amount;
  place_of_.erase(it->client);
  if (it->lease) it->lease->place_.reset();
  places_.erase(it);
}

void SharedBudget::leave_place(BudgetLease& lease) {
  if (lease.place_) drop_place(*lease.place_);
}

// Bounded in the same way as marks: expired entries go first, and a new client is skipped while
// the table is full.
void SharedBudget::came_too_soon(const std::string& client, Clock::time_point now) {
  if (too_soon_.size() >= kMostMarkedClients) forget_too_soon(now);
  if (too_soon_.size() >= kMostMarkedClients && !too_soon_.count(client)) return;
  too_soon_[client] = now;
}

void SharedBudget::forget_too_soon(Clock::time_point now) {
  std::erase_if(too_soon_, [&](const auto& entry) { return !give_way::kept_out(entry.second, now); });
}

// on_refusal decides from the client's place, whether another lease of the client holds it, and
// when the client last came back too soon.
void SharedBudget::refused(BudgetLease& lease, std::size_t amount, Clock::time_point now) {
  const auto soon = too_soon_.find(lease.client_);
  const auto mine = place_of_.find(lease.client_);
  std::optional<give_way::Place> own;
  if (mine != place_of_.end()) own = view(*mine->second);
  const bool taken_by_other = own && mine->second->lease && mine->second->lease != &lease;
  switch (give_way::on_refusal(own, taken_by_other,
                               soon == too_soon_.end() ? std::nullopt : std::optional(soon->second), now)) {
    case give_way::PlaceChange::none:
      return;
    case give_way::PlaceChange::again: {
      // The place is taken from whichever lease held it, refreshed and counted as refused again.
      // Its amount becomes the largest amount asked. For example, at amount 20 and an earlier ask
      // of 50, asking 60 adds 40 to reserved_ and sets the amount to 60.
      Place& p = *mine->second;
      if (p.lease) {
        p.lease = nullptr;
        lease.place_.reset();
      }
      p.at = now;
      ++p.refusals;
      p.asked = std::max(p.asked, amount);
      reserved_ += p.asked - p.amount;
      p.amount = p.asked;
      return;
    }
    case give_way::PlaceChange::new_place:
      // A new place goes at the end of the line, and its whole amount is reserved.
      places_.push_back(Place{.client = lease.client_, .asked = amount, .amount = amount, .at = now});
      place_of_[lease.client_] = std::prev(places_.end());
      reserved_ += amount;
      return;
  }
}

// Acts only for a lease without a place, whose client has one that takes() lets it take.
void SharedBudget::take_place(BudgetLease& lease, Clock::time_point now) {
  if (lease.place_) return;
  const auto mine = place_of_.find(lease.client_);
  if (mine == place_of_.end()) return;
  Place& p = *mine->second;
  // The request sent again after its Retry-After takes the place at its
  // first step.
  if (!give_way::takes(view(p), lease.window_.began(), now)) return;
  p.lease = &lease;
  lease.place_ = mine->second;
  // Held for it from now on.
  const std::size_t left =
      give_way::held_for_taker(p.asked, give_way::room_expected(lease.state_), lease.state_.held, step_);
  reserved_ = reserved_ - p.amount + left;
  p.amount = left;
  if (left == 0) drop_place(mine->second);
}

// The bytes are counted in the total, the client's sum and the lease's own. A lease with a place
// uses up its reserved amount first so that bytes are not counted twice. For example, a place
// amount of 30 and a take of 50 leave the place empty, take 30 off reserved_ and drop the place.
void SharedBudget::take(BudgetLease& lease, std::size_t n) {
  used_ += n;
  clients_[lease.client_].held += n;
  lease.state_.held += n;
  if (lease.place_) {
    Place& p = **lease.place_;
    const std::size_t used_up = std::min(p.amount, n);
    p.amount -= used_up;
    reserved_ -= used_up;
    if (p.amount == 0) leave_place(lease);
  }
}

// Each client's holders occupy holders[first, first+count), and snapshot_leases_ maps a holder's
// index back to its lease so the ends that are picked can be applied.
give_way::Found SharedBudget::make_room(BudgetLease* asker, std::size_t asking, std::size_t need,
                                        std::vector<std::function<void()>>& to_end) {
  // The time is read once, so every holder is judged as of the same instant.
  const auto now = now_();
  // The holders by client (the clients in the map's order, which decides
  // nothing: the policy breaks ties by their order), each client's in the
  // order they were counted.
  give_way::Snapshot& s = snapshot_;
  s.judge_after = judge_after_;
  s.clients.clear();
  std::size_t holders = 0;
  for (const auto& [key, c] : clients_) {
    s.clients.push_back(
        {.held = c.held, .ending = c.ending, .first = holders, .count = c.leases.size(), .order = c.order});
    holders += c.leases.size();
  }
  // (Each holder is written whole: what the vectors held before is reused.)
  s.holders.resize(holders);
  snapshot_leases_.resize(holders);
  std::optional<give_way::Asker> asking_one;
  std::size_t at = 0;
  for (auto& [key, c] : clients_) {
    for (BudgetLease* lease : c.leases) {
      // The asker is found among the holders, since every lease registers with its client in its
      // constructor.
      if (lease == asker) asking_one = give_way::Asker{.holder = at, .asking = asking};
      fill(s.holders[at], *lease, now);
      snapshot_leases_[at++] = lease;
    }
  }
  const give_way::Making making = give_way::make_room(s, asking_one, need);
  // Every lease picked is marked as ending, and its give_way callback is queued in to_end.
  for (const std::size_t i : making.ends) end(*snapshot_leases_[i], to_end, true);
  return making.found;
}

// An ending lease's held bytes are counted in ending_ as coming free. give() takes them off again
// as the bytes return, and the callback runs after unlock.
void SharedBudget::end(BudgetLease& lease, std::vector<std::function<void()>>& to_end, bool for_room) {
  lease.state_.ending = true;
  lease.state_.given_way = for_room;
  lease.state_.awaits_until.reset();
  ending_ += lease.state_.held;
  clients_[lease.client_].ending += lease.state_.held;
  leave_place(lease);
  to_end.push_back(lease.give_way_);
}

// Walks waiting_ in order. before adds up the need of every lease up to and including the current
// one, so wanted covers the current lease's own need.
void SharedBudget::serve_awaiting(Clock::time_point now, std::vector<std::function<void()>>& to_end) {
  std::size_t before = 0;  // what the waiting leases before it wait for
  for (BudgetLease* w : waiting_) {
    const std::size_t need = w->state_.want - w->state_.held;
    before += need;
    if (!w->state_.awaits_until || w->state_.ending) continue;
    // As when it asked: what must free for it, besides what is being freed.
    const std::size_t free = used_ < limit_ ? limit_ - used_ : 0;
    const std::size_t wanted = before + held_for_others(w->client_, now);
    const std::size_t coming = free + ending_;
    const give_way::Found found = wanted > coming ? make_room(w, need, wanted - coming, to_end) : give_way::Found::made;
    const give_way::Outcome outcome =
        give_way::after_awaiting(found, view(*w, now), {per_client_, step_, judge_after_}, now);
    switch (outcome.verdict) {
      case give_way::Verdict::wait:
        // The lease stays in waiting_ but is no longer judged here.
        w->state_.awaits_until.reset();
        break;
      case give_way::Verdict::await:
        break;
      // The client gets a place in the line, then the lease is ended.
      case give_way::Verdict::refuse_with_place:
        refused(*w, outcome.place, now);
        end(*w, to_end);
        break;
      case give_way::Verdict::refuse:
        end(*w, to_end);
        break;
    }
  }
}

SharedBudget::Ask SharedBudget::ask(BudgetLease& lease, std::size_t more, bool may_wait,
                                    std::vector<std::function<void()>>& to_end) {
  // An ending lease is never granted more.
  if (lease.state_.ending) return Ask::refused;
  const std::string& client = lease.client_;
  Client& c = clients_[client];
  if (give_way::past_share(more, c.held, per_client_)) return Ask::refused;
  const auto now = now_();
  // A request sent again before its Retry-After loses its client's place.
  if (const auto mine = place_of_.find(client);
      mine != place_of_.end() && give_way::back_too_soon(view(*mine->second), lease.window_.began(), now)) {
    Place& p = *mine->second;
    reserved_ -= p.amount;
    p.amount = 0;
    p.forfeited = true;
    came_too_soon(client, now);
  }
  take_place(lease, now);
  const std::size_t free = used_ < limit_ ? limit_ - used_ : 0;
  // What is ahead is the bytes promised to waiting leases plus the room held for others.
  const give_way::Admit admit = give_way::admit(
      {.free = free, .ahead = promised_ + held_for_others(client, now), .ending = ending_}, more, may_wait);
  if (admit.admission == give_way::Admission::granted) {
    take(lease, more);
    return Ask::granted;
  }
  if (admit.admission == give_way::Admission::refused) return Ask::refused;
  const give_way::Found found = admit.need > 0 ? make_room(&lease, more, admit.need, to_end) : give_way::Found::made;
  // (Where it stands in the line matters only to a lease that took its
  // place and holds part of its body, when no room was made.)
  const bool took_place = lease.place_.has_value();
  // Position in the line matters only when the lease took a place, already holds bytes, room was
  // not made, and nothing taken lies ahead.
  const bool clear = took_place && lease.state_.held > 0 && found != give_way::Found::made && clear_ahead(lease);
  const give_way::Outcome outcome =
      give_way::after_asking(found, view(lease, now), more, took_place, clear, {per_client_, step_, judge_after_}, now);
  switch (outcome.verdict) {
    case give_way::Verdict::refuse_with_place:
      refused(lease, outcome.place, now);
      return Ask::refused;
    case give_way::Verdict::refuse:
      // Its client keeps no place (one another lease of the client took
      // aside).
      if (const auto mine = place_of_.find(client);
          mine != place_of_.end() && (!mine->second->lease || mine->second->lease == &lease))
        drop_place(mine->second);
      return Ask::refused;
    case give_way::Verdict::wait:
    case give_way::Verdict::await:
      break;
  }
  // want is held plus more. Adding more to promised_ makes later asks see it, and pausing the
  // window keeps the waiting time out of the lease's speed.
  lease.state_.waiting = true;
  lease.state_.want = lease.state_.held + more;
  if (outcome.verdict == give_way::Verdict::await) {
    lease.state_.awaits_since = now;
    lease.state_.awaits_until = outcome.until;
  }
  promised_ += more;
  lease.in_waiting_ = waiting_.insert(waiting_.end(), &lease);
  lease.window_.pause(now);
  return Ask::waiting;
}

// Removes the promise, resumes the window, then takes the bytes that were waited for.
void SharedBudget::grant_waiting(BudgetLease& w, Clock::time_point now) {
  const std::size_t need = w.state_.want - w.state_.held;
  w.state_.waiting = false;
  w.state_.awaits_until.reset();
  promised_ -= need;
  w.window_.resume(now);
  take(w, need);
}

// Grants in line order. The first lease without a place that does not fit stops the walk; a lease
// with a place that does not fit is skipped.
void SharedBudget::serve_waiting(Clock::time_point now, std::vector<std::function<void()>>& to_resume) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    BudgetLease& w = **it;
    const std::size_t need = w.state_.want - w.state_.held;
    const std::size_t free = used_ < limit_ ? limit_ - used_ : 0;
    // Room held for refused clients counts for waiting leases too (the
    // room made for them counted it).
    const std::size_t reserved = held_for_others(w.client_, now);
    // Written so that no unsigned subtraction wraps when reserved exceeds free.
    if (free < reserved || free - reserved < need) {
      // One that took its place waits for room beyond that held for the
      // places before it, and the room held for it stays so against those
      // after it: the leases after it may be granted meanwhile (a client
      // before it in the line that came back since, first). Any other
      // waits for room made for it, which those after it do not take.
      if (!w.place_) return;
      ++it;
      continue;
    }
    it = waiting_.erase(it);
    grant_waiting(w, now);
    // resume_ is moved out and nulled, so each grant's callback runs once.
    to_resume.push_back(std::move(w.resume_));
    w.resume_ = nullptr;
  }
}

// Callers give at most what the lease holds. The totals are clamped, and the ending totals shrink
// only for an ending lease. Waiting leases are served even when n is 0.
void SharedBudget::give(BudgetLease& lease, std::size_t n, std::vector<std::function<void()>>& to_resume) {
  if (n > 0) {
    used_ -= std::min(used_, n);
    lease.state_.held -= n;
    auto it = clients_.find(lease.client_);
    if (it != clients_.end()) {
      it->second.held -= std::min(it->second.held, n);
      if (lease.state_.ending) {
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
  // may_give_way is true only when a callback was given.
  state_.began = window_.began();
  state_.may_give_way = static_cast<bool>(give_way_);
  std::lock_guard lock(budget_.mutex_);
  // A client's entry is made by its first lease. order numbers clients in first-seen order, which
  // the policy uses to break ties.
  const auto [it, counted] = budget_.clients_.try_emplace(client_);
  if (counted) it->second.order = ++budget_.clients_counted_;
  // in_client_ keeps the list position so the destructor can remove this lease directly.
  in_client_ = it->second.leases.insert(it->second.leases.end(), this);
}

BudgetLease::~BudgetLease() {
  std::vector<std::function<void()>> to_resume;
  {
    std::lock_guard lock(budget_.mutex_);
    // A body may mark its client as it ends: its next bodies are judged at
    // once.
    if (state_.carries_speed && !state_.finished) {
      const auto now = budget_.now_();
      const give_way::Holder h = budget_.view(*this, now);
      if (const auto mark = give_way::mark_left(h, budget_.judge_after_))
        budget_.mark(client_, *mark, now);
      else if (give_way::leaves_note(h, budget_.judge_after_))
        budget_.note(client_, now);
    }
    // A waiting lease withdraws its promise and its place in waiting_.
    if (state_.waiting) {
      budget_.promised_ -= state_.want - state_.held;
      budget_.waiting_.erase(in_waiting_);
      state_.waiting = false;
    }
    budget_.leave_place(*this);
    budget_.give(*this, state_.held, to_resume);
    auto it = budget_.clients_.find(client_);
    if (it != budget_.clients_.end()) {
      it->second.leases.erase(in_client_);
      // A client's entry is erased once it has no leases and holds nothing.
      if (it->second.leases.empty() && it->second.held == 0) budget_.clients_.erase(it);
    }
  }
  run_all(to_resume);
}

// For example, with step 4096 and n 5000 the target is 8192; a lease already holding 8192 is
// granted at once. exact_ keeps the unrounded size.
BudgetLease::Grant BudgetLease::grow_to(std::size_t n, std::function<void()> resume) {
  std::vector<std::function<void()>> to_end;
  Grant grant = Grant::granted;
  {
    std::lock_guard lock(budget_.mutex_);
    exact_ = std::max(exact_, n);
    const std::size_t target = round_up(n, budget_.step_);
    if (target <= state_.held) return Grant::granted;
    // A lease that is already waiting does not ask a second time.
    if (state_.waiting) return Grant::waiting;
    switch (budget_.ask(*this, target - state_.held, true, to_end)) {
      case SharedBudget::Ask::granted:
        grant = Grant::granted;
        break;
      case SharedBudget::Ask::waiting:
        // resume is kept only when the lease waits, and serve_waiting calls it on grant.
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

// Never waits; exact_ grows only when the bytes are held.
bool BudgetLease::try_grow_to(std::size_t n) {
  std::vector<std::function<void()>> unused;
  std::lock_guard lock(budget_.mutex_);
  const std::size_t target = round_up(n, budget_.step_);
  if (target <= state_.held) {
    exact_ = std::max(exact_, n);
    return true;
  }
  if (state_.waiting || budget_.ask(*this, target - state_.held, false, unused) != SharedBudget::Ask::granted) return false;
  exact_ = std::max(exact_, n);
  return true;
}

// Skips ask: there is no per-client share check and no make_room. It grants only if the limit,
// less used, promised and others' reserved room, covers more. With limit 100, used 60, promised 10
// and others 20, at most 10 fits.
bool BudgetLease::grow_past_share(std::size_t n) {
  std::lock_guard lock(budget_.mutex_);
  const std::size_t target = round_up(n, budget_.step_);
  if (target <= state_.held) {
    exact_ = std::max(exact_, n);
    return true;
  }
  if (state_.waiting || state_.ending) return false;
  const std::size_t more = target - state_.held;
  const std::size_t taken = budget_.used_ + budget_.promised_ + budget_.held_for_others(client_, budget_.now_());
  if (taken > budget_.limit_ || budget_.limit_ - taken < more) return false;
  exact_ = std::max(exact_, n);
  budget_.take(*this, more);
  return true;
}

// Blocks for up to kTakeMoreWait. wake is shared, so the resume callback stays valid even after
// this returns.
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
  // On time-out the wait is withdrawn. stop_waiting reports true when the grant came in meanwhile.
  return stop_waiting();
}

// Undoes the waiting bookkeeping of ask: the promise, the place in waiting_, the await deadline,
// the paused window and resume_.
bool BudgetLease::stop_waiting() {
  std::lock_guard lock(budget_.mutex_);
  if (!state_.waiting) return true;  // granted meanwhile
  budget_.promised_ -= state_.want - state_.held;
  budget_.waiting_.erase(in_waiting_);
  state_.waiting = false;
  state_.awaits_until.reset();
  window_.resume(budget_.now_());
  resume_ = nullptr;
  return false;
}

// Sets judged_at_once, so the lease is judged from its first arrival on.
void BudgetLease::judge_at_once() {
  std::lock_guard lock(budget_.mutex_);
  state_.judged_at_once = true;
}

// Takes the bytes even past the limit; serve then ends holders for whatever goes over.
void BudgetLease::charge(std::size_t n) {
  std::lock_guard lock(budget_.mutex_);
  exact_ += n;
  budget_.take(*this, n);
}

// exact_ drops to n and held drops to the rounded target. Nothing is given while waiting, because
// the waiting need is want minus held.
void BudgetLease::shrink_to(std::size_t n) {
  std::vector<std::function<void()>> to_resume;
  {
    std::lock_guard lock(budget_.mutex_);
    const std::size_t target = round_up(n, budget_.step_);
    exact_ = std::min(exact_, n);
    if (target >= state_.held || state_.waiting) return;
    budget_.give(*this, state_.held - target, to_resume);
  }
  run_all(to_resume);
}

// Arrivals feed both the rate window and the running total.
void BudgetLease::brought(std::size_t n) {
  std::lock_guard lock(budget_.mutex_);
  window_.add(budget_.now_(), n);
  state_.brought += n;
}

void BudgetLease::expect(std::size_t n) {
  std::lock_guard lock(budget_.mutex_);
  state_.expected = n;
}

void BudgetLease::expect_room(std::size_t n) {
  std::lock_guard lock(budget_.mutex_);
  state_.expected_room = n;
}

// A finished lease can no longer be made to give way. It leaves its place, and a speed-carrying
// one clears its client's mark because it brought a whole body.
void BudgetLease::finished() {
  std::lock_guard lock(budget_.mutex_);
  give_way_ = nullptr;
  state_.may_give_way = false;
  state_.parked = false;
  state_.finished = true;
  budget_.leave_place(*this);
  if (state_.carries_speed) budget_.marks_.erase(client_);  // it brought a whole body
}

// Takes over a client's mark that still holds: a note sets noted, and a rate sets mark. Either way
// the lease is judged at once.
void BudgetLease::carry_speed() {
  std::lock_guard lock(budget_.mutex_);
  state_.carries_speed = true;
  const auto it = budget_.marks_.find(client_);
  if (it == budget_.marks_.end() || !give_way::mark_holds(it->second.at, budget_.now_())) return;
  if (it->second.note)
    state_.noted = true;
  else
    state_.mark = it->second.rate;
  state_.judged_at_once = true;
}

void BudgetLease::abandoned() {
  std::lock_guard lock(budget_.mutex_);
  state_.abandoned = true;
}

// The lease is parked only when a callback is given, and parked_at records when.
void BudgetLease::park(std::function<void()> give_way) {
  std::lock_guard lock(budget_.mutex_);
  give_way_ = std::move(give_way);
  state_.may_give_way = static_cast<bool>(give_way_);
  state_.parked = state_.may_give_way;
  state_.parked_at = budget_.now_();
}

// Judged on the lease's view as of now.
bool BudgetLease::slow() {
  std::lock_guard lock(budget_.mutex_);
  return give_way::slow(budget_.view(*this, budget_.now_()));
}

bool BudgetLease::too_slow() {
  std::lock_guard lock(budget_.mutex_);
  return give_way::too_slow(budget_.view(*this, budget_.now_()));
}

std::size_t BudgetLease::held() const {
  std::lock_guard lock(budget_.mutex_);
  return state_.held;
}

// Split so that total * p cannot overflow. With total 1050 and p 30, the result is 10*30 +
// 50*30/100 = 315; a percent outside 1..100 is clamped.
std::size_t percent_of(std::size_t total, int percent) {
  const auto p = static_cast<std::size_t>(std::clamp(percent, 1, 100));
  return total / 100 * p + total % 100 * p / 100;
}

}  // namespace zantrel::web::detail
