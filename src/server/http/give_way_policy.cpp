#include "server/http/give_way_policy.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace zantrel::web::detail::give_way {
namespace {

// Room that frees is held for refused clients up to this part of the
// budget, so the rest stays free for anyone.
constexpr std::size_t kMostHeldForRefusedDivisor = 2;

// What it holds, with `asking` more, or what it waits to hold.
std::size_t holds(const Holder& h, std::size_t asking) {
  return std::max(std::max(h.held, h.want), h.held + asking);
}

// What keeping it costs when it still needs `seconds`.
double cost_over(const Holder& h, double seconds, std::size_t asking) {
  return seconds == 0 ? 0 : static_cast<double>(std::max(memory(h, asking), kLeastMemory)) * seconds;
}

}  // namespace

// --- What a holder is

double speed(const Holder& h, bool asking) {
  // A body of a marked client, judged at once, is presumed as fast as the
  // mark (no faster than an asker is, no slower than a body may be) over
  // the part of its first second still to come, whether it asks or not:
  // what it brings counts too, so one arriving at full speed is judged by
  // that, whoever marked its address; after its first second it is judged
  // by its own window alone.
  // A noted client's body (its latest gave way for room) is presumed as
  // fast as an asker.
  double presumed = asking || h.noted ? kGiveWayRate : 0;
  if (h.mark) presumed = std::clamp(*h.mark, kLeastPresumedRate, kGiveWayRate);
  return h.pace.at(presumed);
}

bool judged(const Holder& h, Clock::duration judge_after) { return h.judged_at_once || h.active >= judge_after; }

bool slow(const Holder& h) { return judged(h, kJudgeAfter) && speed(h, false) < kGiveWayRate; }

bool too_slow(const Holder& h) { return judged(h, kJudgeAfter) && speed(h, false) < kLeastPresumedRate; }

// A marked or noted client's body gets none: a client whose bodies were
// ended (for being slow, or for room) does not hold room aside for its
// next ones ahead of clients that have not been.
bool earns_place(const Holder& h) { return !h.mark && !h.noted && !slow(h); }

std::size_t memory(const Holder& h, std::size_t asking) {
  return std::max(holds(h, asking), h.expected > h.brought ? h.expected : std::size_t{0});
}

double time_left(const Holder& h, double rate, std::size_t asking) {
  // What it still has to bring: the rest of its declared length, or, of
  // unknown length, as much as it holds (with what it asks for).
  const std::size_t left = h.expected > h.brought ? h.expected - h.brought : holds(h, asking);
  if (left == 0) return 0;
  if (rate <= 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(left) / rate;
}

double cost(const Holder& h, double rate, std::size_t asking) { return cost_over(h, time_left(h, rate, asking), asking); }

std::optional<double> mark_left(const Holder& h, Clock::duration judge_after) {
  if (!h.carries_speed || h.finished) return std::nullopt;
  // Ended for room, it says nothing of its client unless it was too slow
  // to go on anyway.
  if (h.given_way) return too_slow(h) ? std::optional(speed(h, false)) : std::nullopt;
  if (slow(h)) return speed(h, false);
  // Closed by its own client before it could be judged: as if it had
  // been, at what it brought over the time it lived.
  if (h.abandoned && !judged(h, judge_after)) {
    const double lived = std::chrono::duration<double>(h.active).count();
    return lived > 0 ? static_cast<double>(h.brought) / lived : 0;
  }
  return std::nullopt;
}

bool leaves_note(const Holder& h, Clock::duration judge_after) {
  return h.carries_speed && !h.finished && h.given_way && !mark_left(h, judge_after);
}

bool mark_holds(Clock::time_point at, Clock::time_point now) { return now <= at + kRememberMark; }

// --- Asking for room

Making make_room(const Snapshot& s, std::optional<Asker> asker, std::size_t need) {
  const Holder* a = asker ? &s.holders[asker->holder] : nullptr;
  const std::size_t asking = asker ? asker->asking : 0;
  // The asker ends only holders of clients that cost more in all than it
  // would (by more than kSameCost), the client that costs the most first:
  // a client is weighed by all its holders (below), so one spread over
  // many cheap holders gives way before a client with one upload costlier
  // than each of them, and its own holders are never ended for it. Parked holders only when the asker has been fast
  // for a whole window (a new body would only park behind them: ending
  // their finished work for it wastes that work and frees no worker), and
  // only when its client has no whole body waiting itself (its bodies
  // would only take the places of another client's waiting ones).
  const double asker_cost = a ? cost(*a, speed(*a, true), asking) : 0;
  const double asker_time = a ? time_left(*a, speed(*a, true), asking) : 0;
  // When the asker waits for holders in their first second: since when.
  std::optional<Clock::time_point> waited_since;
  if (a && a->awaits_until) waited_since = a->awaits_since;
  std::optional<std::size_t> asker_client;
  if (a)
    for (std::size_t c = 0; c < s.clients.size(); ++c)
      if (asker->holder >= s.clients[c].first && asker->holder < s.clients[c].first + s.clients[c].count)
        asker_client = c;
  const bool asker_fast = a && !a->parked && a->active >= kSpeedWindow && a->pace.at(0) >= kGiveWayRate;
  const auto waits_itself = [&] {
    if (!asker_client) return false;
    const Client& c = s.clients[*asker_client];
    for (std::size_t i = c.first; i < c.first + c.count; ++i)
      if (s.holders[i].parked && s.holders[i].held > 0) return true;
    return false;
  };
  const bool parked_may_go = asker_fast && !waits_itself();
  // An asker in its first second (what it claims is not shown yet, even
  // when its client's mark has it judged at once) ends only holders of
  // clients holding at least as much as it will (what each holder holds,
  // or its declared length): a new body does not push out a smaller
  // client's.
  std::optional<std::size_t> smallest;
  if (a && a->active < s.judge_after) smallest = memory(*a, asking);

  // What each client costs in all: what its holders keep (each at least
  // kLeastMemory; what it holds or its declared length), over the time the
  // one that needs the longest still needs (holders holding nothing yet,
  // whole or that could not give way count for nothing): a client whose
  // many small bodies would each be done soon holds all their memory as
  // long, as each is opened again. `picked_from`: of its judged holders
  // only, at their speed, those picked so far gone (what may give way);
  // else with those in their first second too, at the speed presumed for
  // an asker over the rest of it, what they brought not capped (one that
  // brought nothing since its head is not judged yet, and is not its
  // client's whole cost).
  std::vector<char> gone(s.holders.size(), 0);
  std::vector<std::size_t> memories(s.clients.size(), 0);
  const auto counts = [&](std::size_t i) {
    const Holder& h = s.holders[i];
    return !(asker && i == asker->holder) && !gone[i] && !h.ending && !h.parked && !h.finished && h.may_give_way &&
           h.held > 0;
  };
  const auto seconds = [&](const Holder& h) {
    if (judged(h, s.judge_after)) return time_left(h, speed(h, false));
    Pace presumed = h.pace;
    presumed.cap = std::numeric_limits<double>::infinity();
    return time_left(h, presumed.at(kGiveWayRate));
  };
  const auto client_cost = [&](std::size_t c, bool picked_from) {
    double kept = 0, longest = 0;
    int many = 0;
    const Client& client = s.clients[c];
    for (std::size_t i = client.first; i < client.first + client.count; ++i) {
      if (!counts(i)) continue;
      const Holder& h = s.holders[i];
      if (picked_from && !judged(h, s.judge_after)) continue;
      const double t = seconds(h);
      if (t == 0) continue;
      kept += static_cast<double>(std::max(memory(h), kLeastMemory));
      longest = std::max(longest, t);
      ++many;
    }
    // Bodies that would each be done soon are opened again as soon: a
    // client holding several keeps their memory a window at least.
    if (many > 1) longest = std::max(longest, std::chrono::duration<double>(kSpeedWindow).count());
    return kept * longest;
  };
  std::vector<double> costs(s.clients.size()), full(s.clients.size());
  for (std::size_t c = 0; c < s.clients.size(); ++c) {
    costs[c] = client_cost(c, true);
    full[c] = client_cost(c, false);
    const Client& client = s.clients[c];
    for (std::size_t i = client.first; i < client.first + client.count; ++i)
      if (counts(i)) memories[c] += memory(s.holders[i]);
  }
  // The asker is weighed with its client's other holders, each counted at
  // most at what the asker costs: a new body of a client spread over many
  // small ones weighs all of them, an upload beside a neighbour's far
  // costlier bodies on its address no more than a few of its own.
  double asker_side = asker_cost;
  if (asker_client) {
    const Client& client = s.clients[*asker_client];
    for (std::size_t i = client.first; i < client.first + client.count; ++i)
      if (counts(i)) asker_side += std::min(cost_over(s.holders[i], seconds(s.holders[i]), 0), asker_cost);
  }
  // A client other than the asker's gives way only when it costs more in
  // all than that; the costliest first, so that a cheap client goes only
  // once every costlier one costs less than it.
  const auto costlier_client = [&](std::size_t c) {
    return (!asker_client || c != *asker_client) && costs[c] > asker_side * kSameCost;
  };
  // One with holders in their first second would once they are judged.
  const auto costlier_in_all = [&](std::size_t c) {
    return (!asker_client || c != *asker_client) && full[c] > asker_side * kSameCost;
  };

  struct Candidate {
    std::size_t holder;
    std::size_t client;
    double cost;
    bool picked = false;
    double at_turn = 0;  // what its client costs when its turn comes
  };
  std::vector<Candidate> growing, parked;
  // What each client would still hold with the holders picked so far gone
  // (written for each client as its holders are looked at).
  const std::unique_ptr<std::size_t[]> holds(new std::size_t[s.clients.size()]);
  // Holders in their first second of clients that would give way once
  // they are judged: what they hold, what the costliest of them alone
  // would cost and what its client would cost then (at least as much); and
  // what the judged holders hold that cost about as much as the asker at
  // least and will be done sooner than it.
  std::vector<double> costliest_young(s.clients.size(), 0), once_judged(s.clients.size(), 0);
  std::size_t first_second_held = 0;
  std::size_t sooner_held = 0;
  for (std::size_t c = 0; c < s.clients.size(); ++c) {
    const Client& client = s.clients[c];
    holds[c] = client.held - std::min(client.held, client.ending);
    const bool costlier = costlier_client(c);
    for (std::size_t i = client.first; i < client.first + client.count; ++i) {
      const Holder& h = s.holders[i];
      if ((asker && i == asker->holder) || h.ending || !h.may_give_way || h.held == 0) continue;
      if (h.parked) {
        if (parked_may_go) parked.push_back({i, c, 0});
        continue;
      }
      const bool smaller = smallest && memories[c] < *smallest;
      // Too new to have shown its speed: it is not ended yet, but may be
      // waited for, and counts in the order by the speed presumed for it,
      // as an asker's (memory charged over the limit is given back by those
      // judged); not while it waits for room itself,
      // which keeps it from being judged for as long, nor when it came
      // after the asker began to wait (those it waits for are judged by
      // the end of its wait; newer ones would keep it waiting on).
      if (!judged(h, s.judge_after)) {
        const bool newer = waited_since && h.began > *waited_since;
        if (a && costlier_in_all(c) && !h.waiting && !newer && !smaller) {
          costliest_young[c] = std::max(costliest_young[c], cost(h, speed(h, true)));
          once_judged[c] = std::max(full[c], costliest_young[c]);
          first_second_held += h.held;
        }
        continue;
      }
      const double its_time = time_left(h, speed(h, false));
      const double its_cost = cost_over(h, its_time, 0);
      if (a && !h.waiting && !(its_cost * kSameCost < asker_cost) && its_time < asker_time)
        sooner_held += h.held;
      if (!costlier || smaller) continue;
      growing.push_back({i, c, its_cost});
    }
  }
  // A holder whose client, by the time the holder's turn comes (its
  // client's costlier holders gone), costs more than kSameCost less than
  // another client with holders in their first second would once they are
  // judged, or than one of its own client's, gives way after them (they
  // would go first), so it waits with the asker, when the
  // holders in their first second and those costlier than they could make
  // the room (else waiting for them would not help, and it gives way).
  if (first_second_held > 0) {
    // The two clients that would cost the most once judged.
    std::size_t top[2] = {s.clients.size(), s.clients.size()};
    for (std::size_t c = 0; c < s.clients.size(); ++c) {
      if (once_judged[c] == 0) continue;
      if (top[0] == s.clients.size() || once_judged[c] > once_judged[top[0]]) {
        top[1] = top[0];
        top[0] = c;
      } else if (top[1] == s.clients.size() || once_judged[c] > once_judged[top[1]]) {
        top[1] = c;
      }
    }
    // What each candidate's client costs at its turn: its holders costing
    // no more than it (the costlier ones gone first; those in their first
    // second as the client's cost counts them), over the longest time any
    // of them needs.
    struct Its {
      double cost;
      double kept;
      double seconds;
    };
    std::vector<Its> its_holders;
    // (The candidates are in their clients' order, each client's together.)
    for (std::size_t first = 0, end = 0; first < growing.size(); first = end) {
      const std::size_t c = growing[first].client;
      for (end = first; end < growing.size() && growing[end].client == c;) ++end;
      const Client& client = s.clients[c];
      its_holders.clear();
      for (std::size_t i = client.first; i < client.first + client.count; ++i) {
        const Holder& h = s.holders[i];
        if (!counts(i)) continue;
        const double t = seconds(h);
        if (t == 0) continue;
        its_holders.push_back({cost_over(h, t, 0), static_cast<double>(std::max(memory(h), kLeastMemory)), t});
      }
      std::sort(its_holders.begin(), its_holders.end(), [](const Its& x, const Its& y) { return x.cost < y.cost; });
      double kept = 0, longest = 0;
      for (std::size_t k = 0; k < its_holders.size(); ++k) {
        kept += its_holders[k].kept;
        longest = std::max(longest, its_holders[k].seconds);
        its_holders[k].kept = kept;
        its_holders[k].seconds =
            k > 0 ? std::max(longest, std::chrono::duration<double>(kSpeedWindow).count()) : longest;
      }
      for (std::size_t k = first; k < end; ++k) {
        Candidate& g = growing[k];
        const auto last = std::upper_bound(its_holders.begin(), its_holders.end(), g.cost,
                                           [](double v, const Its& j) { return v < j.cost; });
        g.at_turn = last == its_holders.begin() ? g.cost
                                                : std::max(g.cost, std::prev(last)->kept * std::prev(last)->seconds);
      }
    }
    const auto waits = [&](const Candidate& g) {
      const std::size_t other = top[0] == g.client ? top[1] : top[0];
      return g.at_turn * kSameCost <
             std::max(other != s.clients.size() ? once_judged[other] : 0, costliest_young[g.client]);
    };
    std::size_t longer_held = 0;
    for (const Candidate& g : growing)
      if (!waits(g)) longer_held += s.holders[g.holder].held;
    if (longer_held + first_second_held >= need) std::erase_if(growing, waits);
  }
  // Each client's candidates, costliest first.
  std::vector<std::vector<std::size_t>> of_client(s.clients.size());
  std::stable_sort(growing.begin(), growing.end(), [](const Candidate& x, const Candidate& y) { return x.cost > y.cost; });
  for (std::size_t g = 0; g < growing.size(); ++g) of_client[growing[g].client].push_back(g);
  std::vector<std::size_t> next_of(s.clients.size(), 0);
  std::vector<std::size_t> with_candidates;
  for (std::size_t c = 0; c < s.clients.size(); ++c)
    if (!of_client[c].empty()) with_candidates.push_back(c);
  // What each client would still hold parked with the holders picked so
  // far gone.
  std::vector<std::size_t> parked_holds(parked.empty() ? 0 : s.clients.size());
  for (const Candidate& p : parked) parked_holds[p.client] += s.holders[p.holder].held;
  Making making;
  std::size_t got = 0;
  while (got < need) {
    Candidate* pick = nullptr;
    // The client that costs the most in all (its holders picked so far
    // gone) while it still costs more than the asker's; of clients about as
    // costly (within kSameCost), the one holding the most; its costliest
    // holder.
    double longest = -1;
    for (const std::size_t c : with_candidates)
      if (next_of[c] < of_client[c].size() && costlier_client(c)) longest = std::max(longest, costs[c]);
    if (longest >= 0) {
      std::optional<std::size_t> chosen;
      for (const std::size_t c : with_candidates) {
        if (next_of[c] >= of_client[c].size() || !costlier_client(c) || costs[c] * kSameCost < longest)
          continue;
        const Candidate& its = growing[of_client[c][next_of[c]]];
        if (!chosen || holds[c] > holds[*chosen] ||
            (holds[c] == holds[*chosen] && its.cost > growing[of_client[*chosen][next_of[*chosen]]].cost))
          chosen = c;
      }
      pick = &growing[of_client[*chosen][next_of[*chosen]++]];
      gone[pick->holder] = 1;
      costs[pick->client] = client_cost(pick->client, true);
    } else {
      // Only parked holders left: the client holding the most parked bytes
      // gives way, its newest first.
      for (Candidate& p : parked) {
        if (p.picked) continue;
        if (!pick || parked_holds[p.client] > parked_holds[pick->client] ||
            (parked_holds[p.client] == parked_holds[pick->client] &&
             s.holders[p.holder].parked_at > s.holders[pick->holder].parked_at))
          pick = &p;
      }
      if (pick) parked_holds[pick->client] -= s.holders[pick->holder].held;
    }
    if (!pick) {
      // Holders in their first second would make the room once judged,
      // or holders that will be done sooner than the asker free it: the
      // asker waits for them.
      making.ends.clear();
      if (got + first_second_held >= need && first_second_held > 0)
        making.found = Found::later;
      else
        making.found = sooner_held >= need ? Found::later : Found::none;
      return making;
    }
    pick->picked = true;
    making.ends.push_back(pick->holder);
    const std::size_t held = s.holders[pick->holder].held;
    holds[pick->client] -= std::min(holds[pick->client], held);
    got += held;
  }
  making.found = Found::made;
  return making;
}

Outcome after_asking(Found found, const Holder& h, std::size_t more, bool took_place, bool first_in_line,
                     const Figures& f, Clock::time_point now) {
  if (found == Found::made) return {Verdict::wait};
  // A body for which holders in their first second would make room once
  // judged, or holders that will be done sooner free it, waits for them.
  if (found == Found::later && h.carries_speed)
    return {Verdict::await, now + std::max<Clock::duration>(f.judge_after, kLongestAwait)};
  // A body that took its client's place, has begun to arrive and is first
  // in the line waits for the room held for it rather than being refused
  // part-way: the next room that frees is its. (One further back, or at
  // its first step, is refused and keeps its turn: bodies that each hold a
  // part and wait for more would share what frees among them and none
  // would be whole.)
  if (took_place && h.held > 0 && first_in_line) return {Verdict::wait};
  // Room for its whole body when it comes back, with its last read's, at
  // most its client's share.
  if (earns_place(h))
    return {Verdict::refuse_with_place, {}, std::min(std::max(h.expected + f.step, h.held + more), f.per_client)};
  return {Verdict::refuse};
}

Outcome after_awaiting(Found found, const Holder& h, const Figures& f, Clock::time_point now) {
  if (found == Found::made) return {Verdict::wait};
  if (found == Found::later && h.awaits_until && now < *h.awaits_until) return {Verdict::await, *h.awaits_until};
  // Nothing to wait for any more: refused, as an asker that finds no room
  // is.
  if (earns_place(h))
    return {Verdict::refuse_with_place, {}, std::min(std::max(h.expected + f.step, h.want), f.per_client)};
  return {Verdict::refuse};
}

// --- The line of refused clients

Clock::duration patience(int refusals) {
  // A client that doubles its wait after each refusal, with randomness of
  // up to as much again: kRetryAfter x 2^refusals, and the hold after it.
  const int doublings = std::clamp(refusals, 0, 7);
  return std::min<Clock::duration>(kRetryAfter * (int64_t{1} << doublings) + kRefusalHold, kMostPatience);
}

bool lapsed(const Place& p, Clock::time_point now) { return !p.taken && now > p.at + patience(p.refusals); }

bool back_too_soon(const Place& p, Clock::time_point began, Clock::time_point now) {
  // A lease older than the refusal is other work of the client's.
  return !p.taken && !p.forfeited && now + kRetrySlack < p.at + kRetryAfter && began > p.at;
}

bool takes(const Place& p, Clock::time_point began, Clock::time_point now) {
  return !p.taken && !p.forfeited && !(now + kRetrySlack < p.at + kRetryAfter) && !(began < p.at);
}

bool turn_has_come(const Place& p, Clock::time_point now) {
  return p.taken || (!p.forfeited && now + kRetrySlack >= p.at + kRetryAfter);
}

std::size_t held_for_taker(std::size_t asked, std::size_t expected, std::size_t held, std::size_t step) {
  // What it expects (with the room of its last read) beyond what it holds.
  const std::size_t target = std::min(asked, std::max(expected + step, held));
  return target > held ? target - held : 0;
}

std::size_t most_held_for_refused(std::size_t limit) { return limit / kMostHeldForRefusedDivisor; }

bool kept_out(Clock::time_point since, Clock::time_point now) { return now <= since + kNoPlaceAfterTooSoon; }

PlaceChange on_refusal(const std::optional<Place>& own, bool taken_by_other,
                       std::optional<Clock::time_point> too_soon_since, Clock::time_point now) {
  // One that came back before its Retry-After not long ago gets none.
  if (too_soon_since && kept_out(*too_soon_since, now)) return PlaceChange::none;
  if (!own) return PlaceChange::new_place;
  // One that came back too soon gets none until it would have lapsed; a
  // place another lease of the client took stays with that lease.
  if (own->forfeited || taken_by_other) return PlaceChange::none;
  // Refused again: it keeps its turn in the line, its Retry-After from
  // now, and may take longer to come back.
  return PlaceChange::again;
}

}  // namespace zantrel::web::detail::give_way
