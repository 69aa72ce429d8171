#include "server/http/give_way_policy.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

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

std::size_t room_expected(const Holder& h) { return std::max(h.expected, h.expected_room); }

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
  const AskerView a = view_asker(s, asker);
  const ClientCosts k = client_costs(s, a);
  Candidates c = who_may_give_way(s, a, k);
  const Awaited w = whom_to_wait_for(s, a, k);
  if (w.first_second_held > 0) c.growing = who_goes_now(s, c.growing, costs_at_turn(s, a, c.growing), w, need);
  Picks picks = pick(s, a, k, std::move(c), need);
  Making making;
  making.found = finding(need, picks.got, w);
  if (making.found == Found::made) making.ends = std::move(picks.ends);
  return making;
}

// --- make_room, stage by stage

AskerView view_asker(const Snapshot& s, std::optional<Asker> asker) {
  AskerView v;
  if (!asker) return v;
  const Holder& h = s.holders[asker->holder];
  v.holder = asker->holder;
  v.asking = asker->asking;
  v.cost = cost(h, speed(h, true), v.asking);
  v.seconds = time_left(h, speed(h, true), v.asking);
  if (h.awaits_until) v.waits_since = h.awaits_since;
  for (std::size_t c = 0; c < s.clients.size(); ++c)
    if (asker->holder >= s.clients[c].first && asker->holder < s.clients[c].first + s.clients[c].count) v.client = c;
  bool waits_itself = false;
  if (v.client) {
    const Client& c = s.clients[*v.client];
    for (std::size_t i = c.first; i < c.first + c.count; ++i)
      if (s.holders[i].parked && s.holders[i].held > 0) waits_itself = true;
  }
  const bool fast = !h.parked && h.active >= kSpeedWindow && h.pace.at(0) >= kGiveWayRate;
  v.parked_may_go = fast && !waits_itself;
  if (h.active < s.judge_after) v.smallest = memory(h, v.asking);
  return v;
}

bool weighed(const Holder& h) { return !h.ending && !h.parked && !h.finished && h.may_give_way && h.held > 0; }

double seconds_weighed(const Holder& h, Clock::duration judge_after) {
  if (judged(h, judge_after)) return time_left(h, speed(h, false));
  Pace presumed = h.pace;
  presumed.cap = std::numeric_limits<double>::infinity();
  return time_left(h, presumed.at(kGiveWayRate));
}

double client_cost(const Snapshot& s, std::size_t c, std::optional<std::size_t> asker, bool judged_only,
                   std::span<const char> gone) {
  double kept = 0, longest = 0;
  int many = 0;
  const Client& client = s.clients[c];
  for (std::size_t i = client.first; i < client.first + client.count; ++i) {
    const Holder& h = s.holders[i];
    if (i == asker || (i < gone.size() && gone[i]) || !weighed(h)) continue;
    if (judged_only && !judged(h, s.judge_after)) continue;
    const double t = seconds_weighed(h, s.judge_after);
    if (t == 0) continue;
    kept += static_cast<double>(std::max(memory(h), kLeastMemory));
    longest = std::max(longest, t);
    ++many;
  }
  if (many > 1) longest = std::max(longest, std::chrono::duration<double>(kSpeedWindow).count());
  return kept * longest;
}

double asker_side(const Snapshot& s, const AskerView& a) {
  double side = a.cost;
  if (!a.client) return side;
  const Client& client = s.clients[*a.client];
  for (std::size_t i = client.first; i < client.first + client.count; ++i) {
    const Holder& h = s.holders[i];
    if (i != a.holder && weighed(h)) side += std::min(cost_over(h, seconds_weighed(h, s.judge_after), 0), a.cost);
  }
  return side;
}

ClientCosts client_costs(const Snapshot& s, const AskerView& a) {
  ClientCosts k;
  k.judged.resize(s.clients.size());
  k.in_all.resize(s.clients.size());
  k.memory.assign(s.clients.size(), 0);
  for (std::size_t c = 0; c < s.clients.size(); ++c) {
    k.judged[c] = client_cost(s, c, a.holder, true);
    k.in_all[c] = client_cost(s, c, a.holder, false);
    const Client& client = s.clients[c];
    for (std::size_t i = client.first; i < client.first + client.count; ++i)
      if (i != a.holder && weighed(s.holders[i])) k.memory[c] += memory(s.holders[i]);
  }
  k.asker_side = asker_side(s, a);
  return k;
}

bool costlier_than_asker(const AskerView& a, double asker_side, std::size_t c, double cost) {
  return c != a.client && cost > asker_side * kSameCost;
}

namespace {

// A holder the asker could end or wait for: not itself, not giving way,
// holding something, with a way to end.
bool may_be_ended(const Holder& h, std::size_t i, const AskerView& a) {
  return i != a.holder && !h.ending && h.may_give_way && h.held > 0;
}

// A client holding less than an asker in its first second will.
bool smaller_than_asker(const AskerView& a, const ClientCosts& k, std::size_t c) {
  return a.smallest && k.memory[c] < *a.smallest;
}

}  // namespace

Candidates who_may_give_way(const Snapshot& s, const AskerView& a, const ClientCosts& k) {
  Candidates out;
  for (std::size_t c = 0; c < s.clients.size(); ++c) {
    const bool costlier = costlier_than_asker(a, k.asker_side, c, k.judged[c]) && !smaller_than_asker(a, k, c);
    const Client& client = s.clients[c];
    for (std::size_t i = client.first; i < client.first + client.count; ++i) {
      const Holder& h = s.holders[i];
      if (!may_be_ended(h, i, a)) continue;
      if (h.parked) {
        if (a.parked_may_go) out.parked.push_back({i, c, 0});
        continue;
      }
      if (costlier && judged(h, s.judge_after))
        out.growing.push_back({i, c, cost_over(h, time_left(h, speed(h, false)), 0)});
    }
  }
  return out;
}

Awaited whom_to_wait_for(const Snapshot& s, const AskerView& a, const ClientCosts& k) {
  Awaited w;
  w.costliest_young.assign(s.clients.size(), 0);
  w.once_judged.assign(s.clients.size(), 0);
  if (!a.holder) return w;
  for (std::size_t c = 0; c < s.clients.size(); ++c) {
    const bool waited_for = costlier_than_asker(a, k.asker_side, c, k.in_all[c]) && !smaller_than_asker(a, k, c);
    const Client& client = s.clients[c];
    for (std::size_t i = client.first; i < client.first + client.count; ++i) {
      const Holder& h = s.holders[i];
      if (!may_be_ended(h, i, a) || h.parked) continue;
      if (!judged(h, s.judge_after)) {
        const bool newer = a.waits_since && h.began > *a.waits_since;
        if (waited_for && !h.waiting && !newer) {
          w.costliest_young[c] = std::max(w.costliest_young[c], cost(h, speed(h, true)));
          w.once_judged[c] = std::max(k.in_all[c], w.costliest_young[c]);
          w.first_second_held += h.held;
        }
        continue;
      }
      const double its_time = time_left(h, speed(h, false));
      const double its_cost = cost_over(h, its_time, 0);
      if (!h.waiting && !(its_cost * kSameCost < a.cost) && its_time < a.seconds) w.sooner_held += h.held;
    }
  }
  return w;
}

namespace {

// One weighed holder of a candidate's client: what it costs alone, and
// (once in order) what the client's holders up to it keep and the seconds
// they need.
struct Its {
  double cost;
  double kept;
  double seconds;
};
bool cheaper_first(const Its& x, const Its& y) { return x.cost < y.cost; }
bool costs_less_than(double v, const Its& j) { return v < j.cost; }

}  // namespace

std::vector<double> costs_at_turn(const Snapshot& s, const AskerView& a, std::span<const Candidate> growing) {
  std::vector<double> at_turn(growing.size(), 0);
  std::vector<Its> its_holders;
  for (std::size_t first = 0, end = 0; first < growing.size(); first = end) {
    const std::size_t c = growing[first].client;
    for (end = first; end < growing.size() && growing[end].client == c;) ++end;
    const Client& client = s.clients[c];
    its_holders.clear();
    for (std::size_t i = client.first; i < client.first + client.count; ++i) {
      const Holder& h = s.holders[i];
      if (i == a.holder || !weighed(h)) continue;
      const double t = seconds_weighed(h, s.judge_after);
      if (t == 0) continue;
      its_holders.push_back({cost_over(h, t, 0), static_cast<double>(std::max(memory(h), kLeastMemory)), t});
    }
    std::sort(its_holders.begin(), its_holders.end(), cheaper_first);
    double kept = 0, longest = 0;
    for (std::size_t j = 0; j < its_holders.size(); ++j) {
      kept += its_holders[j].kept;
      longest = std::max(longest, its_holders[j].seconds);
      its_holders[j].kept = kept;
      its_holders[j].seconds = j > 0 ? std::max(longest, std::chrono::duration<double>(kSpeedWindow).count()) : longest;
    }
    for (std::size_t g = first; g < end; ++g) {
      const double own = growing[g].cost;
      const auto last = std::upper_bound(its_holders.begin(), its_holders.end(), own, costs_less_than);
      at_turn[g] = last == its_holders.begin() ? own : std::max(own, std::prev(last)->kept * std::prev(last)->seconds);
    }
  }
  return at_turn;
}

std::vector<Candidate> who_goes_now(const Snapshot& s, std::span<const Candidate> growing,
                                    std::span<const double> at_turn, const Awaited& w, std::size_t need) {
  // The two clients that would cost the most once judged: for each
  // candidate, the costliest other than its own.
  const std::size_t none = s.clients.size();
  std::size_t top[2] = {none, none};
  for (std::size_t c = 0; c < s.clients.size(); ++c) {
    if (w.once_judged[c] == 0) continue;
    if (top[0] == none || w.once_judged[c] > w.once_judged[top[0]]) {
      top[1] = top[0];
      top[0] = c;
    } else if (top[1] == none || w.once_judged[c] > w.once_judged[top[1]]) {
      top[1] = c;
    }
  }
  std::vector<char> waits(growing.size(), 0);
  std::size_t longer_held = 0;
  for (std::size_t g = 0; g < growing.size(); ++g) {
    const std::size_t c = growing[g].client;
    const std::size_t other = top[0] == c ? top[1] : top[0];
    waits[g] = at_turn[g] * kSameCost < std::max(other != none ? w.once_judged[other] : 0, w.costliest_young[c]);
    if (!waits[g]) longer_held += s.holders[growing[g].holder].held;
  }
  if (longer_held + w.first_second_held < need) return {growing.begin(), growing.end()};
  std::vector<Candidate> now;
  for (std::size_t g = 0; g < growing.size(); ++g)
    if (!waits[g]) now.push_back(growing[g]);
  return now;
}

namespace {

// Of two clients tied in all a rule weighs, whether `x` goes first.
bool counted_first(std::uint64_t x_order, std::size_t x, std::uint64_t y_order, std::size_t y) {
  return x_order != y_order ? x_order < y_order : x < y;
}

bool goes_before(const InTurn& x, const InTurn& y) {
  if (x.holds != y.holds) return x.holds > y.holds;
  if (x.next != y.next) return x.next > y.next;
  return counted_first(x.order, x.client, y.order, y.client);
}

bool costlier_first(const Candidate& x, const Candidate& y) { return x.cost > y.cost; }

}  // namespace

std::optional<std::size_t> next_client(std::span<const InTurn> clients, double asker_side) {
  const double least = asker_side * kSameCost;
  double costliest = -1;
  for (const InTurn& c : clients)
    if (c.left && c.cost > least) costliest = std::max(costliest, c.cost);
  if (costliest < 0) return std::nullopt;
  std::optional<std::size_t> chosen;
  for (std::size_t t = 0; t < clients.size(); ++t) {
    const InTurn& c = clients[t];
    if (!c.left || !(c.cost > least) || c.cost * kSameCost < costliest) continue;
    if (!chosen || goes_before(c, clients[*chosen])) chosen = t;
  }
  return chosen;
}

std::optional<std::size_t> next_parked(const Snapshot& s, std::span<const Candidate> parked,
                                       std::span<const char> picked, std::span<const std::size_t> parked_holds) {
  std::optional<std::size_t> chosen;
  for (std::size_t p = 0; p < parked.size(); ++p) {
    if (picked[p]) continue;
    if (!chosen) {
      chosen = p;
      continue;
    }
    const Candidate& x = parked[p];
    const Candidate& y = parked[*chosen];
    const std::size_t x_holds = parked_holds[x.client], y_holds = parked_holds[y.client];
    const Clock::time_point x_at = s.holders[x.holder].parked_at, y_at = s.holders[y.holder].parked_at;
    bool before;
    if (x_holds != y_holds)
      before = x_holds > y_holds;
    else if (x_at != y_at)
      before = x_at > y_at;
    else if (x.client != y.client)
      before = counted_first(s.clients[x.client].order, x.client, s.clients[y.client].order, y.client);
    else
      before = x.holder < y.holder;
    if (before) chosen = p;
  }
  return chosen;
}

Picks pick(const Snapshot& s, const AskerView& a, const ClientCosts& k, Candidates c, std::size_t need) {
  Picks picks;
  // Each client's candidates together (as who_may_give_way gives them),
  // costliest first; a client in turn for each.
  std::vector<Candidate>& growing = c.growing;
  std::vector<InTurn> turns;
  std::vector<std::size_t> next;  // of each turn, its next candidate in `growing`
  std::vector<std::size_t> end;   // and the end of its candidates
  for (std::size_t first = 0, last = 0; first < growing.size(); first = last) {
    const std::size_t client = growing[first].client;
    for (last = first; last < growing.size() && growing[last].client == client;) ++last;
    std::stable_sort(growing.begin() + static_cast<std::ptrdiff_t>(first),
                     growing.begin() + static_cast<std::ptrdiff_t>(last), costlier_first);
    const Client& of = s.clients[client];
    turns.push_back({.client = client,
                     .order = of.order,
                     .cost = k.judged[client],
                     .holds = of.held - std::min(of.held, of.ending),
                     .next = growing[first].cost});
    next.push_back(first);
    end.push_back(last);
  }
  std::vector<char> gone(s.holders.size(), 0);
  std::vector<char> picked(c.parked.size(), 0);
  std::vector<std::size_t> parked_holds(c.parked.empty() ? 0 : s.clients.size(), 0);
  for (const Candidate& p : c.parked) parked_holds[p.client] += s.holders[p.holder].held;
  while (picks.got < need) {
    std::size_t holder;
    if (const auto t = next_client(turns, k.asker_side)) {
      InTurn& turn = turns[*t];
      holder = growing[next[*t]++].holder;
      gone[holder] = 1;
      turn.cost = client_cost(s, turn.client, a.holder, true, gone);
      turn.holds -= std::min(turn.holds, s.holders[holder].held);
      turn.left = next[*t] < end[*t];
      if (turn.left) turn.next = growing[next[*t]].cost;
    } else if (const auto p = next_parked(s, c.parked, picked, parked_holds)) {
      picked[*p] = 1;
      holder = c.parked[*p].holder;
      parked_holds[c.parked[*p].client] -= s.holders[holder].held;
    } else {
      break;
    }
    picks.ends.push_back(holder);
    picks.got += s.holders[holder].held;
  }
  return picks;
}

Found finding(std::size_t need, std::size_t got, const Awaited& w) {
  if (got >= need) return Found::made;
  // Holders in their first second would make the room once judged, or
  // holders that will be done sooner than the asker free it: the asker
  // waits for them.
  if (w.first_second_held > 0 && got + w.first_second_held >= need) return Found::later;
  return w.sooner_held >= need ? Found::later : Found::none;
}

Outcome after_asking(Found found, const Holder& h, std::size_t more, bool took_place, bool clear_ahead,
                     const Figures& f, Clock::time_point now) {
  if (found == Found::made) return {Verdict::wait};
  // A body for which holders in their first second would make room once
  // judged, or holders that will be done sooner free it, waits for them.
  if (found == Found::later && h.carries_speed)
    return {Verdict::await, now + std::max<Clock::duration>(f.judge_after, kLongestAwait)};
  // A body that took its client's place and has begun to arrive waits for
  // the room held for it rather than being refused part-way when no body
  // before it in the line is being read: first in the line, the next room
  // that frees is its; behind places held for clients not back yet, the
  // room after theirs (a client that doubles its wait is not sent away for
  // another doubled wait because those before it were away when it came).
  // Room is granted in the line's order (a body further back gets only
  // what is free beyond the room held before it), so what frees is not
  // shared out. (Behind a body being read, or at its first step, it is
  // refused and keeps its turn: bodies that each hold a part and wait for
  // more behind one another would hold the budget between them.)
  if (took_place && h.held > 0 && clear_ahead) return {Verdict::wait};
  // Room for its whole body when it comes back, with its last read's, at
  // most its client's share.
  if (earns_place(h))
    return {Verdict::refuse_with_place, {}, std::min(std::max(room_expected(h) + f.step, h.held + more), f.per_client)};
  return {Verdict::refuse};
}

Outcome after_awaiting(Found found, const Holder& h, const Figures& f, Clock::time_point now) {
  if (found == Found::made) return {Verdict::wait};
  if (found == Found::later && h.awaits_until && now < *h.awaits_until) return {Verdict::await, *h.awaits_until};
  // Nothing to wait for any more: refused, as an asker that finds no room
  // is.
  if (earns_place(h))
    return {Verdict::refuse_with_place, {}, std::min(std::max(room_expected(h) + f.step, h.want), f.per_client)};
  return {Verdict::refuse};
}

// --- The line of refused clients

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
