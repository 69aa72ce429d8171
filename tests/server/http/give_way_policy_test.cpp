// The shared budgets' give-way rule as tables: each row names the rule it
// shows, gives the holders as the budget sees them (what each holds, will
// hold and brought, its speed, its age, its client and marks) and the
// time, and the decision the rule makes. The floods that once broke the
// rule are rows too, each at the scale of its flood.
#include "server/http/give_way_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <string>
#include <vector>

using namespace zantrel::web::detail;
using namespace std::chrono_literals;
namespace gw = zantrel::web::detail::give_way;

namespace {

// Checks the give-way policy as tables of rows, each run through the gw functions it names and
// compared with the decision the row states. Small builders (body, judged_body, new_body, with)
// make gw::Holder values, and Named attaches a holder name and a client to each. build() groups
// the Named into a gw::Snapshot, and check() finds the asker by name, calls make_room and turns
// the returned holder indices back into names. The later tests take make_room's stages one at a
// time (view_asker, client_costs, who_may_give_way, whom_to_wait_for, costs_at_turn, who_goes_now,
// next_client, next_parked, pick, finding), each with hand-traced numbers.
constexpr std::size_t KiB = 1024;
// Sizes in the rows are powers of two, so a label such as 176 KiB is exact: 176 * KiB is 180224
// bytes.
constexpr std::size_t MiB = 1024 * KiB;
// The granularity body() rounds held bytes up to, and the usual amount an asker asks for in the
// rows.
constexpr std::size_t kStep = 16 * KiB;
// A fixed instant on gw::Clock, so every age, parked_at and awaits time in the rows is measured
// from one known point rather than the running clock; T0 - age gives a holder's start.
const gw::Clock::time_point T0 = gw::Clock::time_point(1000h);

// Speeds as a holder's window gives them: judged (after its first second)
// at `rate`; in its first second, `seconds` into it, having brought
// `brought`, no faster than `cap` (what it brought after its first slot,
// from half a second on).
gw::Pace after_first_second(double rate) { return {.first_second = false, .after = rate}; }
// to_come is the part of the first second still ahead: 0.25 s in leaves 0.75, which the speed rows
// multiply by the presumed rate (10 KiB + 0.75 x rate).
gw::Pace in_first_second(double brought, double seconds, double cap = gw::Pace{}.cap) {
  return {.first_second = true, .brought = brought, .to_come = 1.0 - seconds, .cap = cap};
}

// A body that brought `brought` of `declared` (0: chunked) and holds that
// (in steps), `age` into its own time, at `pace`.
gw::Holder body(std::size_t declared, std::size_t brought, gw::Pace pace, gw::Clock::duration age = 5s) {
  // Every flag is set explicitly here, so rows change only the one field they are about by passing
  // a copy through with().
  gw::Holder h;
  // Rounds `brought` up to whole steps: 90000 bytes is 5.5 steps and becomes 6 x 16 KiB = 98304; a
  // trickle's 183824 becomes 12 steps = 192 KiB; 0 stays 0.
  h.held = (brought + kStep - 1) / kStep * kStep;
  h.expected = declared;
  h.brought = brought;
  h.pace = pace;
  // active and began both come from `age`, so the holder's own time and its start agree with T0.
  h.active = age;
  h.began = T0 - age;
  // Both flags default to true: a plain body may give way and its speed counts toward marks; heads
  // and answers clear carries_speed.
  h.may_give_way = true;
  h.carries_speed = true;
  return h;
}
// A body judged at `rate`.
gw::Holder judged_body(std::size_t declared, std::size_t brought, double rate) {
  // Fixes the pace as past the first second, so only `rate` decides the speed it is judged by.
  return body(declared, brought, after_first_second(rate));
}
// The paced upload of the floods: a 330 KB photo at 30 KB/s, 3 s in.
gw::Holder paced_upload() { return judged_body(334793, 90000, 30000); }
// A trickle of the floods: 176 KiB of a declared 1 MiB, then 1.2 KB/s.
gw::Holder trickle() { return judged_body(MiB, 176 * KiB + 3600, 1200); }
// A body that sent `at_once` with its head `age` ago (in its first second).
gw::Holder new_body(std::size_t declared, std::size_t at_once, gw::Clock::duration age = 10ms) {
  // The age in seconds becomes how far into the first second it is: 10 ms gives to_come 0.99, and
  // all of at_once counts as brought in that time.
  return body(declared, at_once,
              in_first_second(static_cast<double>(at_once), std::chrono::duration<double>(age).count()), age);
}
// Takes the value by copy, changes the copy and returns it, so a base holder such as trickle() or
// a shared `t` stays as it was for the next row.
template <typename T, typename F>
T with(T value, F&& change) {
  change(value);
  return value;
}

// A holder of a row: its name and its client's.
struct Named {
  std::string name;
  std::string client;
  gw::Holder holder;
};
// Gives each of the `n` copies its own client named like the holder, so n holders make n clients;
// address() below puts them all in one.
std::vector<Named> many(int n, const std::string& prefix, const gw::Holder& h) {
  std::vector<Named> all;
  for (int i = 0; i < n; ++i) all.push_back({prefix + std::to_string(i), prefix + std::to_string(i), h});
  return all;
}
// Concatenates two row lists; `a` is taken by value, so the operands are left unchanged.
std::vector<Named> operator+(std::vector<Named> a, const std::vector<Named>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The snapshot of `holders`, grouped by client in the order each client
// first appears, and numbered in that order as the budget numbers the
// clients it counts; the names of its holders in its order.
struct Built {
  gw::Snapshot snapshot;
  std::vector<std::string> names;
};
// Holders of one client become contiguous even when the input interleaves them: a:x, b:y, c:x
// gives clients x{a, c} and y{b} and names [a, c, b].
Built build(const std::vector<Named>& holders, gw::Clock::duration judge_after) {
  // Maps a client name to its slot in `of`, which keeps clients in the order of first appearance.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::vector<const Named*>> of;
  for (const Named& n : holders) {
    // try_emplace inserts only for a client not seen yet, giving it of.size() before the slot is
    // appended on the next line, so the index and the slot agree.
    const auto [it, added] = index.try_emplace(n.client, of.size());
    if (added) of.emplace_back();
    of[it->second].push_back(&n);
  }
  Built b;
  b.snapshot.judge_after = judge_after;
  for (const auto& mine : of) {
    // first is where this client's holders start in snapshot.holders, and order numbers clients as
    // they first appear, which reverse() keeps.
    gw::Client client{.first = b.snapshot.holders.size(), .count = mine.size(), .order = b.snapshot.clients.size()};
    for (const Named* n : mine) {
      client.held += n->holder.held;
      // The bytes of holders already ending are summed apart, so a client's bytes giving way can
      // be told from what it still holds (see the row of a's ending trickle).
      if (n->holder.ending) client.ending += n->holder.held;
      b.snapshot.holders.push_back(n->holder);
      b.names.push_back(n->name);
    }
    b.snapshot.clients.push_back(client);
  }
  return b;
}

// The same snapshot with its clients in the reverse order, each client's
// holders in theirs.
Built reverse(const Built& b) {
  Built r;
  r.snapshot.judge_after = b.snapshot.judge_after;
  for (auto c = b.snapshot.clients.rbegin(); c != b.snapshot.clients.rend(); ++c) {
    gw::Client client = *c;
    client.first = r.snapshot.holders.size();
    // Copies the holders of one client in their own order, with the names kept at the same
    // indices.
    for (std::size_t i = c->first; i < c->first + c->count; ++i) {
      r.snapshot.holders.push_back(b.snapshot.holders[i]);
      r.names.push_back(b.names[i]);
    }
    r.snapshot.clients.push_back(client);
  }
  return r;
}

// Who gives way: for `asker` (a holder's name; empty: the budget itself,
// over its limit) asking `asking` more, `need` to be made.
struct RoomRow {
  const char* rule;
  // A factory rather than a list, so the large flood rows build their thousands of holders only
  // when the row is checked, and afresh for the reversed run.
  std::function<std::vector<Named>()> holders;
  std::string asker;
  std::size_t asking;
  std::size_t need;
  gw::Found found;
  std::vector<std::string> ends;  // in the order they give way
  gw::Clock::duration judge_after = kJudgeAfter;
};

// `reversed`: the snapshot's clients in the reverse order.
void check(const RoomRow& row, bool reversed = false) {
  SCOPED_TRACE(row.rule);
  // A row is built either in its own client order or reversed; because results are compared by
  // name, both runs must give the same names.
  const Built b = reversed ? reverse(build(row.holders(), row.judge_after)) : build(row.holders(), row.judge_after);
  std::optional<gw::Asker> asker;
  // Finds the asker's index in the built snapshot by name; an empty name matches nothing, since
  // every holder has a name.
  for (std::size_t i = 0; i < b.names.size(); ++i)
    if (b.names[i] == row.asker) asker = gw::Asker{.holder = i, .asking = row.asking};
  // Fails the row when a named asker is not in it or the budget row names one, so a misspelt asker
  // cannot turn into a budget request.
  ASSERT_EQ(asker.has_value(), !row.asker.empty());
  const gw::Making making = gw::make_room(b.snapshot, asker, row.need);
  std::vector<std::string> ends;
  // Maps returned indices to names, which makes the expectation independent of where build() or
  // reverse() placed each holder.
  for (const std::size_t i : making.ends) ends.push_back(b.names[i]);
  EXPECT_EQ(making.found, row.found);
  EXPECT_EQ(ends, row.ends);
}

std::vector<RoomRow> who_gives_way_rows() {
  // Costs used below (memory, at least 192 KiB, times the seconds still
  // needed): the paced upload 335 KB x 8.2 s = 2.7 MB s; a trickle 1 MiB x
  // 720 s; a body in its first second that asks is presumed at 64 KiB/s.
  const std::vector<RoomRow> rows = {
      {"the costliest holder gives way first, and no more than the room needs",
       [] {
         // slower has 868352 bytes to come at 600 B/s (1447 s) against the trickle's 864752 at
         // 1200 B/s (720 s), so it costs about twice as much, and its 176 KiB covers the one step
         // needed.
         return std::vector<Named>{{"trickle", "a", trickle()},
                                   {"slower", "b", judged_body(MiB, 176 * KiB, 600)},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"slower"}},
      {"holders give way, costliest first, until what they hold covers the room",
       [] {
         // Same holders with 300 KiB needed: slower holds exactly 11 steps (176 KiB), short of it,
         // so the trickle's 192 KiB follows, 368 KiB in all.
         return std::vector<Named>{{"trickle", "a", trickle()},
                                   {"slower", "b", judged_body(MiB, 176 * KiB, 600)},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, 300 * KiB, gw::Found::made, {"slower", "trickle"}},
      {"of holders about as costly (within kSameCost), the client holding the most goes first",
       [] {
         // costlier (789 s to come) and b's trickle (720 s) are taken by the row as within
         // kSameCost; b holds 192 + 64 = 256 KiB against a's 176, so b's trickle goes, its whole
         // body being one that may not give way.
         return std::vector<Named>{
             {"costlier", "a", judged_body(MiB, 176 * KiB, 1100)},
             {"trickle", "b", trickle()},
             {"b's whole body", "b",
              with(judged_body(64 * KiB, 64 * KiB, 0), [](gw::Holder& h) { h.may_give_way = false; })},
             {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"trickle"}},
      {"what a client's holders giving way already hold does not count as what it holds",
       [] {
         // Both trickles cost alike, but a's ending one's 192 KiB is summed as ending by build(),
         // so a counts 192 KiB held against b's 256 and b's trickle goes.
         return std::vector<Named>{
             {"a's ending", "a", with(trickle(), [](gw::Holder& h) { h.ending = true; })},
             {"a's trickle", "a", trickle()},
             {"b's trickle", "b", trickle()},
             {"b's whole body", "b",
              with(judged_body(64 * KiB, 64 * KiB, 0), [](gw::Holder& h) { h.may_give_way = false; })},
             {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"b's trickle"}},
      {"a holder costlier than the asker by no more than kSameCost is not ended, and one done later "
       "is not waited for: refused",
       [] {
         // 335 KB, 245 KB to come at 25 KB/s: 9.8 s, 3.3 MB s (1.2 x the upload's).
         return std::vector<Named>{{"peer", "p", judged_body(334793, 90000, 25000)}, {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::none, {}},
      {"holders about as costly as the asker at least that will be done sooner free the room by themselves: "
       "it waits",
       [] {
         // 1 MiB with 12 KiB to come at 4 KB/s: 3 s, 3.2 MB s.
         return std::vector<Named>{{"soon", "s", judged_body(MiB, MiB - 12 * KiB, 4000)},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::later, {}},
      {"holders that are done sooner but hold less than the room needed are not waited for",
       [] {
         // The holders of the previous row, but 2 MiB needed: soon holds 1 MiB once rounded, so
         // waiting for it cannot make the room and nothing else may go.
         return std::vector<Named>{{"soon", "s", judged_body(MiB, MiB - 12 * KiB, 4000)},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, 2 * MiB, gw::Found::none, {}},
      {"bodies that look nearly done but hold three times the upload's bytes cost more and give way",
       [] {
         // 1 MiB with 12 KiB to come at 2 KB/s: 6 s, 6.3 MB s.
         return many(3, "nearly", judged_body(MiB, MiB - 12 * KiB, 2000)) +
                std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"nearly0"}},
      {"a large slow holder goes before a smaller one that will take longer",
       [] {
         // large has 100 KiB to come at 10000 B/s (10 s) but keeps about 4.1 MiB; small needs 20 s
         // but keeps 200 KiB, so large costs about ten times more.
         return std::vector<Named>{{"large", "l", judged_body(4 * MiB + 100 * KiB, 4 * MiB, 10000)},
                                   {"small", "s", judged_body(200 * KiB, 100 * KiB, 5000)},
                                   {"asker", "a", new_body(64 * KiB, 0)}};
       },
       "asker", kStep, kStep, gw::Found::made, {"large"}},
      {"a new body (in its first second) ends no holder smaller than it will be, its client marked or not: "
       "the upload, costlier, is spared",
       [] {
         // new will hold its declared 1 MiB; the upload holds 96 KiB, less than that, so it is
         // spared, while larger, rounded up to 1 MiB, may go.
         return std::vector<Named>{{"upload", "u", paced_upload()},
                                   {"larger", "n", judged_body(MiB, MiB - 4 * KiB, 2000)},
                                   {"new", "b", with(new_body(MiB, 512 * KiB), [](gw::Holder& h) {
                                      // The mark and judged_at_once are set on the asker, showing
                                      // the rule holds whether its client is marked or not.
                                      h.mark = 1e6;
                                      h.judged_at_once = true;
                                    })}};
       },
       "new", kStep, kStep, gw::Found::made, {"larger"}},
      {"a body in its first second is not ended: the asker waits for it to be judged",
       [] {
         // young brought 300 KiB in 100 ms (held 19 steps, 304 KiB), enough for the 100 KiB needed
         // once it is judged, so the asker is told to wait.
         return std::vector<Named>{{"young", "y", new_body(64 * MiB, 300 * KiB, 100ms)},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, 100 * KiB, gw::Found::later, {}},
      {"holders more than kSameCost cheaper than a body in its first second are not ended before it "
       "when it and those costlier than it can make the room",
       [] {
         // The trickle is cheaper than young by more than kSameCost, and young's 304 KiB covers
         // the 100 KiB, so the trickle is kept and the answer is later.
         return std::vector<Named>{{"young", "y", new_body(64 * MiB, 300 * KiB, 100ms)},
                                   {"trickle", "t", trickle()},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, 100 * KiB, gw::Found::later, {}},
      {"... and are when those could not make the room",
       [] {
         // With 400 KiB needed young's 304 KiB cannot make it, so the trickles go; two hold 384
         // KiB, short by 16 KiB, hence three.
         return std::vector<Named>{{"young", "y", new_body(64 * MiB, 300 * KiB, 100ms)}} + many(3, "t", trickle()) +
                std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, 400 * KiB, gw::Found::made, {"t0", "t1", "t2"}},
      {"a body in its first second that waits for room itself is not waited for",
       [] {
         // young itself waiting for room frees nothing by waiting, and no other holder may go:
         // none.
         return std::vector<Named>{
             {"young", "y", with(new_body(64 * MiB, 300 * KiB, 100ms), [](gw::Holder& h) { h.waiting = true; })},
             {"upload", "u", paced_upload()}};
       },
       "upload", kStep, 100 * KiB, gw::Found::none, {}},
      {"a body that came after the asker began to wait is not waited for",
       [] {
         // The upload began waiting at T0 - 500 ms and young began at T0 - 100 ms, after it, so
         // young is not counted.
         return std::vector<Named>{{"young", "y", new_body(64 * MiB, 300 * KiB, 100ms)},
                                   {"upload", "u", with(paced_upload(), [](gw::Holder& h) {
                                      h.waiting = true;
                                      h.awaits_since = T0 - 500ms;
                                      h.awaits_until = T0 + 2500ms;
                                    })}};
       },
       "upload", kStep, 100 * KiB, gw::Found::none, {}},
      {"an answer is judged from its first byte (its bytes exist before its client takes any)",
       [] {
         // An answer holding 1 MiB that has moved no bytes: judged at once, it is judged by a
         // speed of nothing and is ended first.
         return std::vector<Named>{{"unread", "r",
                                    with(body(0, 0, in_first_second(0, 0.1), 100ms),
                                         [](gw::Holder& h) {
                                           h.held = MiB;
                                           h.judged_at_once = true;
                                           h.carries_speed = false;
                                         })},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"unread"}},
      {"a head is judged from its first byte (the head budget judges at once)",
       [] {
         // Heads are judged with judge_after 0s: slow head brought 3000 bytes in 0.2 s, quick head
         // 62 KiB, so slow head goes for the new head's KiB.
         gw::Holder head = body(0, 3000, in_first_second(3000, 0.2), 200ms);
         head.carries_speed = false;
         return std::vector<Named>{{"slow head", "s", head},
                                   {"quick head", "q", with(head, [](gw::Holder& h) { h.pace.brought = 62 * KiB; })},
                                   {"new head", "n", with(head, [](gw::Holder& h) {
                                      // The asking head holds nothing yet and is at the very start
                                      // of its first second.
                                      h.held = 0;
                                      h.active = 0s;
                                      h.pace = in_first_second(0, 0);
                                    })}};
       },
       "new head", KiB, KiB, gw::Found::made, {"slow head"}, 0s},
      {"a marked client's body is judged at once and presumed no faster than its mark (at least "
       "kLeastPresumedRate)",
       [] {
         // The marked body brought 300 bytes in 300 ms; its mark of 10 raised to
         // kLeastPresumedRate still leaves it costlier than the upload.
         return std::vector<Named>{{"marked", "m",
                                    with(new_body(MiB, 300, 300ms),
                                         [](gw::Holder& h) {
                                           // mark and judged_at_once together make it judged
                                           // before its first second ends.
                                           h.mark = 10;
                                           h.judged_at_once = true;
                                         })},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"marked"}},
      {"holders that may not give way (whole, their work running), that are giving way already, or hold "
       "nothing are never picked",
       [] {
         // Three copies of one trickle, each made ineligible in one way, beside an upload that
         // could otherwise end them.
         gw::Holder t = trickle();
         return std::vector<Named>{{"whole", "w", with(t, [](gw::Holder& h) { h.may_give_way = false; })},
                                   {"ending", "e", with(t, [](gw::Holder& h) { h.ending = true; })},
                                   {"empty", "z", with(t, [](gw::Holder& h) { h.held = 0; })},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::none, {}},
      {"parked holders give way after every holder that still grows could, for an asker fast for a whole "
       "window: the client holding the most parked bytes first, its newest first",
       [] {
         // A fully brought body at rate 0, marked parked from `at`; the row uses the time to tell
         // the newest.
         const auto parked = [](std::size_t n, gw::Clock::time_point at) {
           return with(judged_body(n, n, 0), [at](gw::Holder& h) {
             h.parked = true;
             h.parked_at = at;
           });
         };
         // fast asks 100 KiB: trickle holds 64 KiB (50 KiB rounded to 4 steps) and goes first;
         // then client one, 300 KiB parked against two's 150, gives its newest, one new (T0 - 1
         // s), for 164 KiB in all.
         return std::vector<Named>{{"one old", "one", parked(200 * KiB, T0 - 2s)},
                                   {"one new", "one", parked(100 * KiB, T0 - 1s)},
                                   {"two", "two", parked(150 * KiB, T0 - 1s)},
                                   {"trickle", "t", judged_body(MiB, 50 * KiB, 1200)},
                                   {"fast", "f", judged_body(0, 200 * KiB, 70 * KiB)}};
       },
       "fast", 100 * KiB, 100 * KiB, gw::Found::made, {"trickle", "one new"}},
      {"parked holders do not give way for a new body, which would only wait behind them",
       [] {
         // The new asker is in its first second, so parked holders are not candidates for it.
         return std::vector<Named>{
             {"parked", "p", with(judged_body(MiB, MiB, 0), [](gw::Holder& h) { h.parked = true; })},
             {"new", "n", new_body(MiB, 0)}};
       },
       "new", 100 * KiB, 100 * KiB, gw::Found::none, {}},
      {"parked holders do not give way for a slow asker",
       [] {
         // The trickle asker is judged slower than kGiveWayRate, so parked holders stay.
         return std::vector<Named>{
             {"parked", "p", with(judged_body(MiB, MiB, 0), [](gw::Holder& h) { h.parked = true; })},
             {"trickle", "t", trickle()}};
       },
       "trickle", kStep, kStep, gw::Found::none, {}},
      {"parked holders do not give way for an asker whose client has a parked holder itself",
       [] {
         // The asker's client holds a parked body of its own, which stops parked holders of any
         // client from going for it.
         return std::vector<Named>{
             {"parked", "p", with(judged_body(MiB, MiB, 0), [](gw::Holder& h) { h.parked = true; })},
             {"own parked", "f", with(judged_body(KiB, KiB, 0), [](gw::Holder& h) { h.parked = true; })},
             {"fast", "f", judged_body(0, 200 * KiB, 70 * KiB)}};
       },
       "fast", 100 * KiB, 100 * KiB, gw::Found::none, {}},
      {"memory charged over the limit: judged holders give way, costliest first, never parked ones nor "
       "those in their first second",
       [] {
         // No asker: parked and young are passed over, reader (rate 0, so no end in sight) is
         // costliest and its 80 KiB covers 40 KiB; other, at 200 KiB/s, is spared.
         return std::vector<Named>{
             {"parked", "p", with(judged_body(MiB, MiB, 0), [](gw::Holder& h) { h.parked = true; })},
             {"young", "y", with(new_body(0, 0, 100ms), [](gw::Holder& h) { h.held = 80 * KiB; })},
             {"reader", "r", with(judged_body(0, 0, 0), [](gw::Holder& h) { h.held = 80 * KiB; })},
             {"other", "o", with(judged_body(0, 200 * KiB, 200 * KiB), [](gw::Holder& h) { h.held = 60 * KiB; })}};
       },
       "", 0, 40 * KiB, gw::Found::made, {"reader"}},
      {"... and nothing else is ended for it",
       [] {
         // With only a parked holder and one in its first second nothing may go, and the budget
         // waits for nobody: none.
         return std::vector<Named>{
             {"parked", "p", with(judged_body(MiB, MiB, 0), [](gw::Holder& h) { h.parked = true; })},
             {"young", "y", with(new_body(0, 0, 100ms), [](gw::Holder& h) { h.held = 80 * KiB; })}};
       },
       "", 0, 40 * KiB, gw::Found::none, {}},
  };
  // Built as a local then returned, so every call makes a fresh set of rows.
  return rows;
}

// The floods of earlier rounds, each a row at its scale: who gives way
// when the honest client on 127.0.0.1 asks for room beside it.
std::vector<RoomRow> flood_rows() {
  // Every row here has one asker beside many alike holders; when they tie, the one the budget
  // numbered first (index 0) is expected.
  const std::vector<RoomRow> rows = {
      {"trickle: 3,000 thin holders from as many addresses give way to an upload paced at 30 KB/s",
       [] {
         // 3000 one-holder clients: all cost alike and hold alike, so t0, counted first, goes.
         return many(3000, "t", trickle()) + std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"t0"}},
      {"trickle: ... and to a full-speed upload in its first second, before the paced upload",
       [] {
         // full, in its first second, asks 150 KiB; one trickle's 192 KiB covers it, and the paced
         // upload is left.
         return many(3000, "t", trickle()) +
                std::vector<Named>{{"paced", "p", paced_upload()}, {"full", "u", new_body(334793, 200 * KiB)}};
       },
       "full", 150 * KiB, 150 * KiB, gw::Found::made, {"t0"}},
      {"trickle opened again at once: the marked client's body, 176 KiB with its head, is judged at once "
       "and its burst counts for half a second",
       [] {
         // 750 ms into its first second with its 600 bytes after the first slot giving a cap of
         // 600 / 0.5 = 1200 B/s, the speed its mark also gives.
         gw::Holder again = body(MiB, 176 * KiB + 600, in_first_second(176 * KiB + 600, 0.75, 600 / 0.5), 750ms);
         again.mark = 1200;
         again.judged_at_once = true;
         return std::vector<Named>{{"again", "t", again}, {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"again"}},
      {"nearly-done: 700 bodies of 1 MiB sent but 16 KiB, then 2 KB/s, give way to the paced upload",
       [] {
         // 700 one-holder clients each with 12 KiB to come at 2000 B/s, each holding 1 MiB.
         return many(700, "n", judged_body(MiB, MiB - 12 * KiB, 2000)) +
                std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"n0"}},
      {"slow-neighbour: a full-speed upload from the address a neighbour's one-byte bodies marked is judged "
       "by what it brings, and ends a trickle",
       [] {
         // The asker's mark is 1 / 1.5 byte a second, the neighbour's, but it brought 200 KiB in
         // 100 ms and the row expects it judged by that.
         gw::Holder full = new_body(334793, 200 * KiB, 100ms);
         full.mark = 1.0 / 1.5;
         full.judged_at_once = true;
         return many(3000, "t", trickle()) + std::vector<Named>{{"full", "127.0.0.1", full}};
       },
       "full", 150 * KiB, 150 * KiB, gw::Found::made, {"t0"}},
      {"closed-early: the next 8 MiB body of a client whose body closed before it was judged is judged at "
       "once, and gives way",
       [] {
         // The mark is what a body that brought 4 MiB over 0.8 s leaves (see mark_left below), set
         // on each of 64 bodies.
         gw::Holder next = new_body(8 * MiB, 4 * MiB, 200ms);
         next.mark = 4.0 * MiB / 0.8;
         next.judged_at_once = true;
         return many(64, "c", next) + std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"c0"}},
      {"closed-early: ... where an unmarked one would be waited for",
       [] {
         // Without a mark the 64 bodies stay in their first second and may not be ended, so the
         // upload waits.
         return many(64, "c", new_body(8 * MiB, 4 * MiB, 200ms)) + std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::later, {}},
      {"fast-holders on 16 MiB: chunked bodies of 3.5 MiB at 80 KB/s would keep their memory far longer "
       "than the paced upload, and give way",
       [] {
         // Chunked, so each has its whole 3.5 MiB still to bring: 3670016 / 80000 = 46 s holding
         // 3.5 MiB.
         return many(4, "f", judged_body(0, 3584 * KiB, 80000)) + std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"f0"}},
      {"fast-holders on 16 MiB: an upload at 100 KB/s waits for a fast holder back in its first second; the "
       "upload paced at 30 KB/s is not ended before it",
       [] {
         // back is 600 ms into its first second; its cap is about 117 KB/s, what it brought after
         // its burst.
         gw::Holder back = new_body(0, 3584 * KiB, 600ms);
         back.pace.cap = 40 * KiB / 0.35;  // what came after its burst
         return std::vector<Named>{
             {"back", "f", back}, {"paced", "p", paced_upload()}, {"quick", "u", judged_body(334793, 200000, 100000)}};
       },
       "quick", kStep, kStep, gw::Found::later, {}},
      {"padded chunks: 85.3 MiB bodies bringing 1.2 KB/s of data (their framing counts for nothing) give way",
       [] {
         // Chunked bodies of 87392 KiB, 85.3 MiB, all still to bring at 1200 B/s.
         return many(6, "p", judged_body(0, 87392 * KiB, 1200)) + std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"p0"}},
      {"large bursts: bodies of 100 MiB that sent 64 MiB at once, then 90 KB every 2 s (30 KB/s over the "
       "window), give way",
       [] {
         // About 36 MiB still to come at 30000 B/s, some 1250 s, holding 64 MiB each.
         return many(8, "b", judged_body(100 * MiB, 64 * MiB + 270000, 90000.0 / 3)) +
                std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"b0"}},
      {"declared: 8,320 bodies declaring 64 KiB at 1.3 KB/s give way to the paced upload",
       [] {
         // 8320 one-holder clients each holding one step (5200 bytes rounded) of a 64 KiB declared
         // body at 1300 B/s.
         return many(8320, "d", judged_body(64 * KiB, 5200, 1300)) +
                std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"d0"}},
      {"declared: ... but not to a new upload larger than each of them",
       [] {
         // The new upload will hold 334793 bytes, more than the 16 KiB each holds, so none of them
         // may go for it.
         return many(8320, "d", judged_body(64 * KiB, 5200, 1300)) +
                std::vector<Named>{{"full", "u", new_body(334793, 200 * KiB)}};
       },
       "full", 150 * KiB, 150 * KiB, gw::Found::none, {}},
      {"trickle-busy: the trickles give way before the pictures waiting for the workers",
       [] {
         // The parked pictures are not candidates while a growing trickle still outcosts the fast
         // asker, so t0 goes first.
         return many(120, "pic", with(judged_body(210823, 210823, 0), [](gw::Holder& h) { h.parked = true; })) +
                many(100, "t", trickle()) + std::vector<Named>{{"fast", "u", judged_body(0, 300 * KiB, 100 * KiB)}};
       },
       "fast", kStep, kStep, gw::Found::made, {"t0"}},
      {"pictures: a new body ends no picture waiting for a worker (it would only wait behind it)",
       [] {
         // The photo asker is in its first second, so the parked pictures are not candidates:
         // none.
         return many(200, "pic", with(judged_body(2 * MiB, 2 * MiB, 0), [](gw::Holder& h) { h.parked = true; })) +
                std::vector<Named>{{"photo", "u", new_body(2107116, 64 * KiB)}};
       },
       "photo", kStep, kStep, gw::Found::none, {}},
      {"unread answers: an answer that asks ends one whose client does not read",
       [] {
         // Each unread answer holds 1 MiB having moved nothing; the asking answer is a copy
         // emptied and set at the start of its first second.
         gw::Holder unread = body(0, 0, in_first_second(0, 0.1), 100ms);
         unread.held = MiB;
         unread.judged_at_once = true;
         unread.carries_speed = false;
         gw::Holder asking = unread;
         asking.held = 0;
         asking.active = 0s;
         asking.pace = in_first_second(0, 0);
         // r0 holds exactly the MiB asked, so one answer is enough.
         return many(1000, "r", unread) + std::vector<Named>{{"answer", "u", asking}};
       },
       "answer", MiB, MiB, gw::Found::made, {"r0"}},
      {"heads: 16,384 unfinished heads of 62.9 KB, the slowest closes for a new head",
       [] {
         // 62900 bytes is held as 4 steps (64 KiB); at 2000 B/s each head is alike, and slowest,
         // at 500 B/s, is the one to close.
         gw::Holder head = body(0, 62900, after_first_second(2000));
         head.carries_speed = false;
         gw::Holder slowest = head;
         slowest.pace = after_first_second(500);
         gw::Holder fresh = head;
         fresh.held = 0;
         fresh.active = 0s;
         fresh.pace = in_first_second(0, 0);
         // 16383 heads plus slowest and the asking new head; judge_after 0s is passed in the row.
         return many(16383, "h", head) + std::vector<Named>{{"slowest", "s", slowest}, {"new", "n", fresh}};
       },
       "new", KiB, KiB, gw::Found::made, {"slowest"}, 0s},
  };
  return rows;
}

// A small body of the floods: 192 KiB declared, 64 KiB of it come, then
// 20 KB/s (6.6 s to come: 1.3 MB s); and one that looks nearly done:
// 176 KiB come, then 1.2 KB/s (13.7 s: 2.7 MB s). The paced upload costs
// 2.7 MB s; a client with 28 small bodies 36-75 MB s.
const gw::Holder small = judged_body(192 * KiB, 64 * KiB, 20000);
// nearly holds exactly 11 steps (176 KiB), 16 KiB short of its 192 KiB, to come at 1200 B/s; small
// holds 64 KiB with 128 KiB to come.
const gw::Holder nearly = judged_body(192 * KiB, 176 * KiB, 1200);
// `n` holders `h` of one client, `name`.
std::vector<Named> address(const std::string& name, int n, const gw::Holder& h) {
  std::vector<Named> all;
  for (int i = 0; i < n; ++i) all.push_back({name + std::to_string(i), name, h});
  return all;
}

// A client is weighed by all its holders (what they keep over the time
// its slowest still needs): many small bodies from one address give way
// before an upload costlier than each of them.
std::vector<RoomRow> fair_per_client_rows() {
  // These rows capture the holders by reference only to reach small and nearly, which are
  // namespace-level values.
  const std::vector<RoomRow> rows = {
      {"an upload costlier than each small body ends one of the client that costs the most in all",
       [&] {
         // Client a has 28 small bodies against b's 27, so a costs more in all and its first
         // holder, a0, goes.
         return address("a", 28, small) + address("b", 27, small) +
                std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"a0"}},
      {"... and than each body that looks nearly done",
       [&] { return address("a", 28, nearly) + std::vector<Named>{{"upload", "u", paced_upload()}}; },
       "upload", kStep, kStep, gw::Found::made, {"a0"}},
      {"a client's bodies that would each be done soon cost all they keep over the time its slowest needs: "
       "its costliest goes",
       [&] {
         // begun has 176 KiB to come at 20000 B/s, the slowest of client a, so a is weighed over
         // its time and begun is a's costliest candidate.
         return address("a", 27, judged_body(192 * KiB, 191 * KiB, 20000)) +
                std::vector<Named>{{"begun", "a", judged_body(192 * KiB, 16 * KiB, 20000)},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"begun"}},
      {"a new body of a flood client ends a holder of the client that costs the most, not the uploads costing "
       "less in all, however costly each of them",
       [&] {
         // The asker is of client a, whose holders may not go for it, so b's 28 nearly-done
         // bodies, costlier in all than the upload or slower, give b0.
         return address("a", 27, nearly) + address("b", 28, nearly) +
                std::vector<Named>{{"upload", "u", paced_upload()},
                                   {"slower", "s", judged_body(334793, 90000, 5000)},
                                   {"new", "a", new_body(192 * KiB, 176 * KiB)}};
       },
       "new", kStep, kStep, gw::Found::made, {"b0"}},
      {"a client's holders never give way for its own new body",
       [&] { return address("a", 3, small) + std::vector<Named>{{"new", "a", new_body(192 * KiB, 16 * KiB)}}; },
       "new", kStep, kStep, gw::Found::none, {}},
      {"bodies in their first second are waited for as their clients will cost: an upload costing less waits, "
       "and a client as costly gives way, however cheap each of its judged bodies",
       [&] {
         // soon_done has 512 bytes to come; young, 0.7 s in with a 8000 B/s cap, counts by what
         // its client will cost once judged.
         const gw::Holder soon_done = judged_body(192 * KiB, 192 * KiB - 512, 1200);
         const gw::Holder young = body(192 * KiB, 176 * KiB, in_first_second(176 * KiB, 0.7, 8000), 700ms);
         return address("a", 10, soon_done) + address("a", 18, young) + address("b", 10, soon_done) +
                address("b", 18, young) +
                std::vector<Named>{{"upload", "u", judged_body(334793, 295500, 30000)},
                                   {"new", "a", new_body(192 * KiB, 188 * KiB)}};
       },
       "new", kStep, 64 * KiB, gw::Found::made, {"b0"}},
      {"a body of an upload's own client in its first second, that will cost more than it, keeps "
       "it from going before the costlier clients it waits for",
       [&] {
         // neighbour shares the upload's client and has brought 1 byte in 500 ms with a zero cap;
         // quick needs 32 KiB and t0 goes.
         return std::vector<Named>{{"upload", "local", judged_body(334793, 280000, 30000)},
                                   {"neighbour", "local", body(MiB, 1, in_first_second(1, 0.5, 0), 500ms)}} +
                many(3, "t", trickle()) + std::vector<Named>{{"quick", "q", new_body(334793, 300000, 300ms)}};
       },
       "quick", kStep, 32 * KiB, gw::Found::made, {"t0"}},
      {"clients give way in turn, the costliest in all (its holders picked so far gone) first; of clients about "
       "as costly, the one holding the most",
       [&] {
         // x: 3 trickles (3 T); y: 2 slower ones (2.8 T).
         return address("x", 3, trickle()) + address("y", 2, judged_body(MiB, 176 * KiB + 3600, 857)) +
                std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, 3 * 192 * KiB, gw::Found::made, {"x0", "y0", "x1"}},
  };
  // Built as a local then returned, fresh for each test that uses them.
  return rows;
}

// Each row is checked with its clients in the order its list gives them.
TEST(GiveWayPolicy, WhoGivesWay) {
  for (const RoomRow& row : who_gives_way_rows()) check(row);
}

// The large flood rows build thousands of holders each, in the given order.
TEST(GiveWayPolicy, TheFloodsOfEarlierRounds) {
  for (const RoomRow& row : flood_rows()) check(row);
}

// The rows where a client is weighed by all its holders together.
TEST(GiveWayPolicy, FairPerClientFirst) {
  for (const RoomRow& row : fair_per_client_rows()) check(row);
}

// Ties are broken by the stated rule, never by where a client stands in
// the snapshot (the budget's map of clients has no order of its own):
// every row of the tables above, its clients in the reverse order (each
// keeping the order the budget counted it in), decides the same.
TEST(GiveWayPolicy, TheSnapshotsOrderDecidesNothing) {
  // Every table is rebuilt and run with reversed = true.
  for (const auto& rows : {who_gives_way_rows(), flood_rows(), fair_per_client_rows()})
    for (const RoomRow& row : rows) check(row, true);
}

// For one holder at a given rate and ask: the memory it keeps, the seconds it still needs, and
// their product, with memory raised to kLeastMemory.
TEST(GiveWayPolicy, WhatAHolderCosts) {
  struct Row {
    const char* rule;
    gw::Holder holder;
    double rate;
    std::size_t asking;
    std::size_t memory;
    double seconds;
  };
  // The paced upload keeps its declared 334793 bytes over (334793 - 90000) / 30000 = 8.16 s; the
  // second keeps 96 + 16 = 112 KiB, over its declared 100, for 4 KiB / 10000 = 0.41 s.
  const Row rows[] = {
      {"memory: its declared length when that is more than it holds; time: what is left of it", paced_upload(), 30000,
       0, 334793, (334793.0 - 90000) / 30000},
      {"memory: what it holds with what it asks for, when that is more", judged_body(100 * KiB, 96 * KiB, 10000), 10000,
       16 * KiB, 112 * KiB, 4.0 * KiB / 10000},
      {"unknown length: it still has to bring what it holds", judged_body(0, 3584 * KiB, 80000), 80000, 0, 3584 * KiB,
       3584.0 * KiB / 80000},
      {"what it waits to hold counts", with(judged_body(0, 32 * KiB, 1000), [](gw::Holder& h) { h.want = 64 * KiB; }),
       1000, 0, 64 * KiB, 64.0 * KiB / 1000},
      {"no speed: it never ends", judged_body(MiB, KiB, 0), 0, 0, MiB, std::numeric_limits<double>::infinity()},
  };
  // The cost is checked against memory x seconds from the row itself, so every row tests all three
  // functions together.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    EXPECT_EQ(gw::memory(r.holder, r.asking), r.memory);
    EXPECT_DOUBLE_EQ(gw::time_left(r.holder, r.rate, r.asking), r.seconds);
    EXPECT_DOUBLE_EQ(gw::cost(r.holder, r.rate, r.asking),
                     static_cast<double>(std::max(r.memory, kLeastMemory)) * r.seconds);
  }
  // A holder with nothing left to bring costs nothing; a small one costs
  // at least as if it kept kLeastMemory.
  gw::Holder done = judged_body(64 * KiB, 64 * KiB, 1000);
  // Nothing held means nothing to keep, so the cost is 0 whatever is left to bring.
  done.held = 0;
  EXPECT_EQ(gw::cost(done, 1000), 0);
  // Declared 2 KiB with 1 KiB brought at 1024 B/s leaves 1 s; its 16 KiB held is below
  // kLeastMemory, so the cost is kLeastMemory x 1.
  EXPECT_DOUBLE_EQ(gw::cost(judged_body(2 * KiB, KiB, 1024), 1024), static_cast<double>(kLeastMemory));
}

// The speed a holder is judged by from its pace, its client's mark, and whether it is the asker.
TEST(GiveWayPolicy, TheSpeedAHolderIsJudgedBy) {
  struct Row {
    const char* rule;
    gw::Pace pace;
    std::optional<double> mark;
    bool asking;
    double speed;
  };
  // 10 KiB brought 0.25 s into the first second, so 0.75 s is still to come in each row using it.
  const gw::Pace young = in_first_second(10 * KiB, 0.25);
  // Each expected speed is what was brought plus 0.75 x a presumed rate: none, kGiveWayRate for an
  // asker, or the mark held between kLeastPresumedRate and kGiveWayRate.
  const Row rows[] = {
      {"in its first second, what it brought counts over the whole second", young, {}, false, 10 * KiB},
      {"an asker is presumed to bring kGiveWayRate over the rest of its first second",
       young,
       {},
       true,
       10 * KiB + 0.75 * kGiveWayRate},
      {"a marked client's body is presumed at its mark, asking or not", young, 5000, false, 10 * KiB + 0.75 * 5000},
      {"... no slower than kLeastPresumedRate", young, 10, true, 10 * KiB + 0.75 * kLeastPresumedRate},
      {"... no faster than kGiveWayRate", young, 1e7, false, 10 * KiB + 0.75 * kGiveWayRate},
      {"from half its first second on, a burst with its head counts for half a second only",
       in_first_second(176 * KiB + 600, 0.75, 1200),
       {},
       true,
       1200},
      {"after its first second, its window alone", after_first_second(1200), 1e7, true, 1200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    // The same 1 MiB body at 250 ms for every row; only pace and mark change.
    gw::Holder h = body(MiB, 10 * KiB, r.pace, 250ms);
    h.mark = r.mark;
    EXPECT_DOUBLE_EQ(gw::speed(h, r.asking), r.speed);
  }
}

// For one holder, whether it is judged, whether it is slow, whether it earns a place, and what
// mark or note it leaves on ending.
TEST(GiveWayPolicy, JudgedSlowAndMarks) {
  struct Row {
    const char* rule;
    gw::Holder holder;
    bool judged;
    bool slow;
    bool earns_place;
    std::optional<double> mark;  // the mark it leaves as it ends
    bool note = false;           // or the note
  };
  // 4 MiB brought in 800 ms, not yet judged: 4 MiB / 0.8 s is the mark an abandoned copy leaves.
  const gw::Holder young = new_body(8 * MiB, 4 * MiB, 800ms);
  // Rows set abandoned, finished, carries_speed, given_way or noted on a copy; each shows one case
  // where a mark or a note is or is not left.
  const Row rows[] = {
      {"a body in its first second is not judged yet, and ended by the server then it marks nobody",
       young,
       false,
       false,
       true,
       {}},
      {"... and closed by its own client then, it marks its client at what it brought over the time it lived",
       with(young, [](gw::Holder& h) { h.abandoned = true; }), false, false, true, 4.0 * MiB / 0.8},
      {"judged after its first second: fast, closed by its client, it marks nobody",
       with(judged_body(8 * MiB, 4 * MiB, 2 * MiB), [](gw::Holder& h) { h.abandoned = true; }),
       true,
       false,
       true,
       {}},
      {"slower than kGiveWayRate once judged: slow, no place, and ending unfinished it marks its client at its speed",
       trickle(), true, true, false, 1200},
      {"a whole body marks nobody", with(trickle(), [](gw::Holder& h) { h.finished = true; }), true, true, false, {}},
      {"a head or an answer marks nobody",
       with(trickle(), [](gw::Holder& h) { h.carries_speed = false; }),
       true,
       true,
       false,
       {}},
      {"a marked client's body is judged at once and earns no place, fast or not",
       with(young,
            [](gw::Holder& h) {
              // A mark with judged_at_once makes it judged at once; the row expects no place even
              // at this speed.
              h.mark = 1e6;
              h.judged_at_once = true;
            }),
       true,
       false,
       false,
       {}},
      {"a body ended for room, slower than kGiveWayRate, marks nobody slow: it leaves a note",
       with(trickle(), [](gw::Holder& h) { h.given_way = true; }), true, true, false, {}, true},
      {"... unless it was too slow to go on anyway (below kLeastPresumedRate)",
       with(judged_body(MiB, 176 * KiB, 500), [](gw::Holder& h) { h.given_way = true; }), true, true, false, 500},
      {"... and a whole one leaves neither",
       with(trickle(),
            [](gw::Holder& h) {
              // Given way and whole: finished stops both the mark and the note.
              h.given_way = true;
              h.finished = true;
            }),
       true, true, false, {}},
      {"a noted client's body is judged at once, presumed as fast as an asker, and earns no place",
       with(new_body(MiB, 32 * KiB, 300ms),
            [](gw::Holder& h) {
              // noted with judged_at_once: the note alone, without a mark, makes it judged at once
              // and stops it earning a place.
              h.noted = true;
              h.judged_at_once = true;
            }),
       true, false, false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    // judged and the two leave functions take kJudgeAfter; the rest read only the holder.
    EXPECT_EQ(gw::judged(r.holder, kJudgeAfter), r.judged);
    EXPECT_EQ(gw::slow(r.holder), r.slow);
    EXPECT_EQ(gw::earns_place(r.holder), r.earns_place);
    EXPECT_EQ(gw::mark_left(r.holder, kJudgeAfter), r.mark);
    EXPECT_EQ(gw::leaves_note(r.holder, kJudgeAfter), r.note);
  }
  // A mark holds kRememberMark.
  EXPECT_TRUE(gw::mark_holds(T0, T0 + kRememberMark));
  EXPECT_FALSE(gw::mark_holds(T0, T0 + kRememberMark + 1ms));
}

// past_share and admit: whether a step for one client is refused at once, granted, needs room
// made, or is refused.
TEST(GiveWayPolicy, WhetherAStepFits) {
  // A client at its share is refused at once: nothing is ended for it.
  struct Share {
    std::size_t more, client_held, per_client;
    bool past;
  };
  // 16 + 48 = 64 stays within 64; 16 + 49 = 65 is past; 65 alone is past even with nothing held.
  for (const Share& s : {Share{16, 48, 64, false}, Share{16, 49, 64, true}, Share{65, 0, 64, true}})
    EXPECT_EQ(gw::past_share(s.more, s.client_held, s.per_client), s.past) << s.more << " " << s.client_held;

  struct Row {
    const char* rule;
    gw::Room room;
    std::size_t more;
    bool may_wait;
    gw::Admission admission;
    std::size_t need;
  };
  // Free room less what others come first for: 100 - 50 = 50 grants 50; 100 - 60 = 40 leaves 10,
  // which ending covers (need 0) or covers 5 of (need 5).
  const Row rows[] = {
      {"room free beyond what others come first for: granted",
       {.free = 100, .ahead = 50},
       50,
       true,
       gw::Admission::granted,
       0},
      {"room owed to waiting leases and places ahead is not free: room is made for the rest",
       {.free = 100, .ahead = 60, .ending = 10},
       50,
       true,
       gw::Admission::make_room,
       0},
      {"what holders giving way free counts",
       {.free = 100, .ahead = 60, .ending = 5},
       50,
       true,
       gw::Admission::make_room,
       5},
      {"a full budget", {.free = 0, .ahead = 0}, 16, true, gw::Admission::make_room, 16},
      {"a step that may not wait is refused", {.free = 0, .ahead = 0}, 16, false, gw::Admission::refused, 0},
  };
  // need is checked in every row: 0 when granted or refused, the missing bytes when room must be
  // made.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    const gw::Admit admit = gw::admit(r.room, r.more, r.may_wait);
    EXPECT_EQ(admit.admission, r.admission);
    EXPECT_EQ(admit.need, r.need);
  }
}

// after_asking and after_awaiting: what a holder told made, later or none is to do, and the place
// and time it gets.
TEST(GiveWayPolicy, WhatBecomesOfTheAsker) {
  using F = gw::Found;
  using V = gw::Verdict;
  // The three Figures differ only in per-client share and judge_after, which decide place caps and
  // the longest wait.
  const gw::Figures figures{.per_client = 64 * MiB, .step = kStep};
  const gw::Figures long_judge{.per_client = 64 * MiB, .step = kStep, .judge_after = 5s};
  const gw::Figures small_share{.per_client = 256 * KiB, .step = kStep};
  const gw::Clock::time_point none{};
  struct Row {
    const char* rule;
    F found;
    gw::Holder asker;
    bool took_place;
    bool clear_ahead;
    V verdict;
    gw::Clock::time_point until;
    std::size_t place;
    const gw::Figures& figures;
  };
  // An upload at 100 KB/s holding 96 KiB of 334,793 bytes (slower than
  // kGiveWayRate it would earn no place), asking for 32 KiB more.
  const gw::Holder upload = judged_body(334793, 90000, 100000);
  const gw::Holder head = with(upload, [](gw::Holder& h) { h.carries_speed = false; });
  // Not yet holding anything, so it holds none of its body when it takes a place.
  const gw::Holder fresh = with(new_body(334793, 0), [](gw::Holder& h) { h.held = 0; });
  const gw::Holder chunked = judged_body(0, 192 * KiB, 100 * KiB);
  const gw::Holder marked = with(upload, [](gw::Holder& h) { h.mark = 1e6; });
  // The place a refused body with a declared length is given: 334793 + 16 KiB; a chunked one gets
  // what it holds plus what it asks (192 KiB + 32 KiB), and small_share caps it at 256 KiB.
  const std::size_t whole = 334793 + kStep;  // its body and the room of its last read
  const Row rows[] = {
      {"room made: it waits for it", F::made, upload, false, false, V::wait, none, 0, figures},
      {"a body waits for holders in their first second, or sooner done, kLongestAwait at most", F::later, upload, false,
       false, V::await, T0 + kLongestAwait, 0, figures},
      {"... or the budget's judge_after when that is longer", F::later, upload, false, false, V::await, T0 + 5s, 0,
       long_judge},
      {"a head or an answer does not wait for them: refused, with a place", F::later, head, false, false,
       V::refuse_with_place, none, whole, figures},
      {"a body that took its client's place, holds some of its body and no body before it in the line is being read "
       "(first, or behind places held for clients not back yet) waits",
       F::none, upload, true, true, V::wait, none, 0, figures},
      {"... behind a body being read it is refused and keeps its turn", F::none, upload, true, false,
       V::refuse_with_place, none, whole, figures},
      {"... at its first step too", F::none, fresh, true, true, V::refuse_with_place, none, whole, figures},
      {"refused: a place for its whole body and the room of its last read", F::none, chunked, false, false,
       V::refuse_with_place, none, 192 * KiB + 2 * kStep, figures},
      {"... at most its client's share", F::none, upload, false, false, V::refuse_with_place, none, 256 * KiB,
       small_share},
      {"refused for its slowness: no place", F::none, trickle(), false, false, V::refuse, none, 0, figures},
      {"a marked client's body: no place", F::none, marked, false, false, V::refuse, none, 0, figures},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    // Every row asks 2 x kStep more at T0; the verdict, until and place are then compared.
    const gw::Outcome o = gw::after_asking(r.found, r.asker, 2 * kStep, r.took_place, r.clear_ahead, r.figures, T0);
    EXPECT_EQ(o.verdict, r.verdict);
    EXPECT_EQ(o.until, r.until);
    EXPECT_EQ(o.place, r.place);
  }

  // A body that awaits holders, looked at again.
  gw::Holder awaiting = upload;
  awaiting.want = 112 * KiB;
  awaiting.awaits_since = T0 - 1s;
  awaiting.awaits_until = T0 + 2s;
  struct Again {
    const char* rule;
    F found;
    gw::Clock::time_point now;
    gw::Holder holder;
    V verdict;
    std::size_t place;
  };
  // Chunked, so its place is what it waited to hold, 112 KiB, not a declared length.
  const gw::Holder awaiting_chunked = with(awaiting, [](gw::Holder& h) { h.expected = 0; });
  const gw::Holder awaiting_slow = with(awaiting, [](gw::Holder& h) { h.pace = after_first_second(1200); });
  const Again again[] = {
      {"room made: it waits for it as any waiting lease", F::made, T0, awaiting, V::wait, 0},
      {"still to be judged, within its wait: it awaits on", F::later, T0 + 1s, awaiting, V::await, 0},
      {"its wait over: refused, with a place", F::later, T0 + 2s, awaiting, V::refuse_with_place, whole},
      {"nothing to wait for any more: refused", F::none, T0, awaiting, V::refuse_with_place, whole},
      {"a chunked body is held what it waited to hold", F::none, T0, awaiting_chunked, V::refuse_with_place, 112 * KiB},
      {"slow once judged: refused with no place", F::none, T0, awaiting_slow, V::refuse, 0},
  };
  // `now` changes per row: at T0 + 2 s its wait is over and it is refused with a place.
  for (const Again& r : again) {
    SCOPED_TRACE(r.rule);
    const gw::Outcome o = gw::after_awaiting(r.found, r.holder, figures, r.now);
    EXPECT_EQ(o.verdict, r.verdict);
    EXPECT_EQ(o.place, r.place);
    // until is compared only for an await verdict, where it must be the holder's own awaits_until,
    // T0 + 2 s.
    if (r.verdict == V::await) {
      EXPECT_EQ(o.until, *awaiting.awaits_until);
    }
  }
}

// How long a refused client's place lasts, when it is lost or taken, and what a new refusal does
// to it.
TEST(GiveWayPolicy, TheLineOfRefusedClients) {
  // A place lasts as long as a client that doubles its wait after each
  // refusal takes to come back: kRetryAfter doubled once for each refusal
  // and again for the randomness of its wait, plus kRefusalHold, at most
  // kMostPatience.
  struct Patience {
    int refusals;
    gw::Clock::duration lasts;
  };
  // From 1 to 6 refusals the place lasts 4, 6, 10, 18, 34 and 66 s, each increase twice the one
  // before; from 7 on it is kMostPatience.
  for (const Patience& p : {Patience{1, 4s}, Patience{2, 6s}, Patience{3, 10s}, Patience{4, 18s}, Patience{5, 34s},
                            Patience{6, 66s}, Patience{7, kMostPatience}, Patience{50, kMostPatience}})
    EXPECT_EQ(gw::patience(p.refusals), p.lasts) << p.refusals;

  struct Row {
    const char* rule;
    gw::Place place;
    gw::Clock::time_point began;  // of the lease that asks
    gw::Clock::time_point now;
    bool lapsed, too_soon, takes, turn;
  };
  // One refusal at T0; thrice has three, so its place lasts 10 s.
  const gw::Place refused{.at = T0};
  const gw::Place thrice{.at = T0, .refusals = 3};
  const Row rows[] = {
      {"back before its Retry-After: the place is lost", refused, T0 + 50ms, T0 + 50ms, false, true, false, false},
      {"back at its Retry-After (within kRetrySlack): it takes the place", refused, T0 + 950ms, T0 + 950ms, false,
       false, true, true},
      {"a lease older than the refusal is other work of the client's: it neither loses nor takes the place", refused,
       T0 - 1s, T0 + 50ms, false, false, false, false},
      {"... nor after the Retry-After", refused, T0 - 1s, T0 + 2s, false, false, false, true},
      {"a place lost for coming back too soon is not taken", with(refused, [](gw::Place& p) { p.forfeited = true; }),
       T0 + 2s, T0 + 2s, false, false, false, false},
      {"not back within its patience: it lapses", refused, T0, T0 + 4001ms, true, false, true, true},
      {"doubling client: refused thrice, back after its third wait (4 s, drawn up to twice as long)", thrice,
       T0 + 7900ms, T0 + 7900ms, false, false, true, true},
      {"... and its place lasts until it could be back no later", thrice, T0, T0 + 10001ms, true, false, true, true},
      {"a place taken lasts while its lease lasts, and is taken by no other",
       with(refused, [](gw::Place& p) { p.taken = true; }), T0 + 2s, T0 + 200s, false, false, false, true},
  };
  // Each row checks all four answers for one place, lease start and time.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    EXPECT_EQ(gw::lapsed(r.place, r.now), r.lapsed);
    EXPECT_EQ(gw::back_too_soon(r.place, r.began, r.now), r.too_soon);
    EXPECT_EQ(gw::takes(r.place, r.began, r.now), r.takes);
    EXPECT_EQ(gw::turn_has_come(r.place, r.now), r.turn);
  }

  // A refusal: a place at the end of the line, or the one it has kept
  // with its turn; none for a client back too soon within
  // kNoPlaceAfterTooSoon (reaskers: asking every 50 ms keeps no room), nor
  // in place of one another lease of the client took.
  struct Refusal {
    const char* rule;
    std::optional<gw::Place> own;
    bool taken_by_other;
    std::optional<gw::Clock::time_point> too_soon;
    gw::PlaceChange change;
  };
  // A place kept keeps its turn (again); forfeited, or taken by another lease of the client, it is
  // not given again.
  const Refusal refusals[] = {
      {"a first refusal: a place", {}, false, {}, gw::PlaceChange::new_place},
      {"refused again: it keeps its turn", refused, false, {}, gw::PlaceChange::again},
      {"back too soon a minute ago: no place", {}, false, T0 - kNoPlaceAfterTooSoon, gw::PlaceChange::none},
      {"back too soon over a minute ago: a place",
       {},
       false,
       T0 - kNoPlaceAfterTooSoon - 1ms,
       gw::PlaceChange::new_place},
      {"a place lost for coming back too soon is not given again until it lapses",
       with(refused, [](gw::Place& p) { p.forfeited = true; }),
       false,
       {},
       gw::PlaceChange::none},
      {"a place another lease of the client took stays with it",
       with(refused, [](gw::Place& p) { p.taken = true; }),
       true,
       {},
       gw::PlaceChange::none},
      {"the lease that took it refused again: it keeps its turn",
       with(refused, [](gw::Place& p) { p.taken = true; }),
       false,
       {},
       gw::PlaceChange::again},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.rule);
    // The client's own place, whether another lease took it, and when it was last back too soon,
    // all at T0.
    EXPECT_EQ(gw::on_refusal(r.own, r.taken_by_other, r.too_soon, T0), r.change);
  }

  // Room held for a lease that takes its client's place: what it expects,
  // with the room of its last read, up to what its refused body asked for,
  // beyond what it holds; half the budget at most for all places.
  EXPECT_EQ(gw::held_for_taker(31 * KiB, 30 * KiB, 0, KiB), 31 * KiB);
  EXPECT_EQ(gw::held_for_taker(20 * KiB, 30 * KiB, 4 * KiB, KiB), 16 * KiB);
  EXPECT_EQ(gw::held_for_taker(31 * KiB, 30 * KiB, 40 * KiB, KiB), 0u);
  // Half of a 512 MiB budget: 256 MiB at most for all places.
  EXPECT_EQ(gw::most_held_for_refused(512 * MiB), 256 * MiB);
}

// --- make_room's stages, each on its own: the rule of each as a table of
// its own (the tables above are the whole policy's).

// The place of the holder named `name` in `b`.
std::size_t holder_named(const Built& b, const std::string& name) {
  for (std::size_t i = 0; i < b.names.size(); ++i)
    if (b.names[i] == name) return i;
  ADD_FAILURE() << "no holder " << name;
  return 0;
}
// The holder named `name` asking for `asking` more (none for "").
std::optional<gw::Asker> asker_named(const Built& b, const std::string& name, std::size_t asking) {
  if (name.empty()) return std::nullopt;
  return gw::Asker{.holder = holder_named(b, name), .asking = asking};
}
// A holder belongs to the client whose [first, first + count) range contains it, ranges build()
// makes contiguous.
std::size_t client_of(const gw::Snapshot& s, std::size_t holder) {
  for (std::size_t c = 0; c < s.clients.size(); ++c)
    if (holder >= s.clients[c].first && holder < s.clients[c].first + s.clients[c].count) return c;
  ADD_FAILURE() << "holder " << holder << " of no client";
  return 0;
}
// Candidates are compared by name so rows stay readable and independent of layout.
std::vector<std::string> names_of(const Built& b, const std::vector<gw::Candidate>& candidates) {
  std::vector<std::string> names;
  for (const gw::Candidate& c : candidates) names.push_back(b.names[c.holder]);
  return names;
}
// Parked a second before T0 by default, so rows that want one parked earlier or later pass their
// own time.
gw::Holder parked_body(std::size_t held, gw::Clock::time_point at = T0 - 1s) {
  return with(judged_body(held, held, 0), [at](gw::Holder& h) {
    h.parked = true;
    h.parked_at = at;
  });
}

// view_asker: which client the asker is, whether parked holders may go for it, the least it will
// hold in its first second, and since when it awaits.
TEST(GiveWayStages, TheAskerAsItIsWeighed) {
  const gw::Holder fast = judged_body(0, 200 * KiB, 70 * KiB);
  // Parked but holding nothing, to show that only a parked body holding room stops parked holders
  // going.
  const gw::Holder parked_nothing = with(parked_body(KiB), [](gw::Holder& h) { h.held = 0; });
  struct Row {
    const char* rule;
    std::vector<Named> holders;
    std::string asker;
    std::size_t asking;
    bool parked_may_go;
    std::optional<std::size_t> smallest;
    bool awaits = false;
  };
  const Row rows[] = {
      {"none: the budget itself, over its limit, for which no parked holder gives way",
       {{"parked", "p", parked_body(MiB)}, {"fast", "f", fast}}, "", 0, false, {}},
      {"fast for a whole window, its client holding no parked body: parked holders may give way",
       {{"parked", "p", parked_body(MiB)}, {"fast", "f", fast}}, "fast", kStep, true, {}},
      {"... not when a parked body of its client holds room",
       {{"own", "f", parked_body(KiB)}, {"fast", "f", fast}}, "fast", kStep, false, {}},
      {"... a parked body of its client holding nothing aside",
       {{"own", "f", parked_nothing}, {"fast", "f", fast}}, "fast", kStep, true, {}},
      {"not fast for a whole window yet", {{"fast", "f", with(fast, [](gw::Holder& h) { h.active = 2s; })}}, "fast",
       kStep, false, {}},
      {"slower than kGiveWayRate", {{"upload", "u", paced_upload()}}, "upload", kStep, false, {}},
      {"in its first second: it will hold its declared length", {{"new", "n", new_body(MiB, 64 * KiB)}}, "new", kStep,
       false, MiB},
      {"... or what it holds with what it asks for, when that is more", {{"new", "n", new_body(0, 64 * KiB)}}, "new",
       100 * KiB, false, 164 * KiB},
      {"awaiting holders: since when",
       {{"upload", "u", with(paced_upload(), [](gw::Holder& h) {
           h.awaits_since = T0 - 500ms;
           h.awaits_until = T0 + 2500ms;
         })}},
       "upload", kStep, false, {}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    const Built b = build(r.holders, kJudgeAfter);
    // The same asker_named lookup as make_room's rows, so an empty name gives a view with no
    // holder.
    const gw::AskerView a = gw::view_asker(b.snapshot, asker_named(b, r.asker, r.asking));
    ASSERT_EQ(a.holder.has_value(), !r.asker.empty());
    if (a.holder) {
      EXPECT_EQ(b.names[*a.holder], r.asker);
      EXPECT_EQ(a.client, client_of(b.snapshot, *a.holder));
      EXPECT_EQ(a.asking, r.asking);
    } else {
      // With no asker the view has no client and weighs nothing.
      EXPECT_FALSE(a.client);
      EXPECT_EQ(a.cost, 0);
    }
    EXPECT_EQ(a.parked_may_go, r.parked_may_go);
    EXPECT_EQ(a.smallest, r.smallest);
    EXPECT_EQ(a.waits_since.has_value(), r.awaits);
    if (r.awaits) {
      EXPECT_EQ(a.waits_since, T0 - 500ms);
    }
  }
}

// client_costs for one client "c" beside the paced upload as asker: its judged cost, its cost in
// all, and its memory.
TEST(GiveWayStages, WhatEachClientCosts) {
  // Bodies judged at 8 KiB/s: 512 KiB of 1 MiB to come (64 s), 128 of
  // 256 KiB (16 s), 8 KiB of 1 MiB (1 s), 32 of 64 KiB (4 s); one half
  // through its first second that brought 64 KiB of 1 MiB, capped at
  // 1 KB/s: presumed at 64 KiB + 0.5 x 64 KiB a second uncapped, 10 s.
  constexpr double kRate = 8 * KiB;
  constexpr double M = MiB;
  const gw::Holder slow_long = judged_body(MiB, 512 * KiB, kRate);
  const gw::Holder shorter = judged_body(256 * KiB, 128 * KiB, kRate);
  const gw::Holder soon = judged_body(MiB, MiB - 8 * KiB, kRate);
  const gw::Holder small_one = judged_body(64 * KiB, 32 * KiB, kRate);
  // Half a second in with 64 KiB brought and a 1000 B/s cap; the row expects its client's in_all
  // at 10 s x 1 MiB, counted uncapped.
  const gw::Holder young = body(MiB, 64 * KiB, in_first_second(64 * KiB, 0.5, 1000), 500ms);
  const double least = static_cast<double>(kLeastMemory);
  struct Row {
    const char* rule;
    std::vector<Named> holders;  // of client "c"
    double judged;
    double in_all;
    std::size_t memory;
  };
  // slow_long alone: 1 MiB over 64 s; with shorter, 1.25 MiB over the longer 64 s; two soon bodies
  // 2 MiB over 3 s though each needs 1.
  const Row rows[] = {
      {"one judged holder: what it keeps over the seconds it still needs", {{"a", "c", slow_long}}, M * 64, M * 64, MiB},
      {"several: all they keep over the time the one that needs the longest still needs",
       {{"a", "c", slow_long}, {"b", "c", shorter}}, 1.25 * M * 64, 1.25 * M * 64, MiB + 256 * KiB},
      {"several that would each be done soon keep all their memory a window at least",
       {{"a", "c", soon}, {"b", "c", soon}}, 2 * M * 3, 2 * M * 3, 2 * MiB},
      {"... one alone only as long as it needs", {{"a", "c", soon}}, M * 1, M * 1, MiB},
      {"a holder keeps kLeastMemory at least", {{"a", "c", small_one}}, least * 4, least * 4, 64 * KiB},
      {"a holder in its first second counts in all only, at kGiveWayRate over the rest of it, what it brought not "
       "capped",
       {{"y", "c", young}}, 0, M * 10, MiB},
      {"... beside a judged one, which alone counts for what may give way now",
       {{"a", "c", slow_long}, {"y", "c", young}}, M * 64, 2 * M * 64, 2 * MiB},
      {"holders whole, parked, giving way, with no way to end or holding nothing count for nothing",
       {{"whole", "c", with(slow_long, [](gw::Holder& h) { h.finished = true; })},
        {"parked", "c", parked_body(MiB)},
        {"ending", "c", with(slow_long, [](gw::Holder& h) { h.ending = true; })},
        {"no way", "c", with(slow_long, [](gw::Holder& h) { h.may_give_way = false; })},
        {"empty", "c", with(slow_long, [](gw::Holder& h) { h.held = 0; })}},
       0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    // Client "c" is built first and so is clients[0]; the upload's client is clients[1].
    const Built b = build(r.holders + std::vector<Named>{{"upload", "u", paced_upload()}}, kJudgeAfter);
    const gw::AskerView a = gw::view_asker(b.snapshot, asker_named(b, "upload", kStep));
    const gw::ClientCosts k = gw::client_costs(b.snapshot, a);
    EXPECT_DOUBLE_EQ(k.judged[0], r.judged);
    EXPECT_DOUBLE_EQ(k.in_all[0], r.in_all);
    EXPECT_EQ(k.memory[0], r.memory);
    // The asker counts for nothing in its own client's cost.
    EXPECT_EQ(k.judged[1], 0);
    EXPECT_EQ(k.memory[1], 0u);
  }

  // The asker's side: an upload of its own of 1 MiB, 512 KiB to come at
  // 8 KiB/s (64 s), beside holders of its client and of others.
  struct Side {
    const char* rule;
    std::vector<Named> holders;
    std::string asker;
    double side;
  };
  // The asker's side: its own cost, plus each other holder of its client up to the asker's cost;
  // the larger one (2 MiB to come, 256 s) counts as M x 64 only.
  const Side sides[] = {
      {"alone: what it costs with what it asks for", {{"upload", "u", slow_long}}, "upload", M * 64},
      {"with each other holder of its client counted at most at what it costs",
       {{"upload", "u", slow_long}, {"small", "u", small_one}, {"larger", "u", judged_body(4 * MiB, 2 * MiB, kRate)}},
       "upload", M * 64 + least * 4 + M * 64},
      {"... holders of other clients weigh nothing on its side",
       {{"upload", "u", slow_long}, {"other", "o", judged_body(4 * MiB, 2 * MiB, kRate)}}, "upload", M * 64},
      {"the budget itself weighs nothing", {{"upload", "u", slow_long}}, "", 0},
  };
  for (const Side& r : sides) {
    SCOPED_TRACE(r.rule);
    const Built b = build(r.holders, kJudgeAfter);
    const gw::AskerView a = gw::view_asker(b.snapshot, asker_named(b, r.asker, kStep));
    // asker_side is checked alone and as client_costs reports it, so the two must agree.
    EXPECT_DOUBLE_EQ(gw::asker_side(b.snapshot, a), r.side);
    EXPECT_DOUBLE_EQ(gw::client_costs(b.snapshot, a).asker_side, r.side);
  }
}

// who_may_give_way: the growing and parked candidates for an asker, in snapshot order.
TEST(GiveWayStages, WhoMayGiveWay) {
  const gw::Holder fast = judged_body(0, 200 * KiB, 70 * KiB);
  const std::vector<Named> upload = {{"upload", "u", paced_upload()}};
  struct Row {
    const char* rule;
    std::vector<Named> holders;
    std::string asker;
    std::size_t asking;
    std::vector<std::string> growing;
    std::vector<std::string> parked;
  };
  const Row rows[] = {
      {"judged holders of clients that cost more than the asker's side (by more than kSameCost), in the "
       "snapshot's order",
       std::vector<Named>{{"trickle", "t", trickle()}, {"slower", "s", judged_body(MiB, 176 * KiB, 600)}} + upload,
       "upload", kStep, {"trickle", "slower"}, {}},
      {"not of a client within kSameCost of it", std::vector<Named>{{"peer", "p", judged_body(334793, 90000, 25000)}} + upload,
       "upload", kStep, {}, {}},
      {"not of the asker's own client, however costly", std::vector<Named>{{"trickle", "u", trickle()}} + upload,
       "upload", kStep, {}, {}},
      {"not in their first second yet",
       std::vector<Named>{{"young", "y", new_body(64 * MiB, 300 * KiB, 100ms)}} + upload, "upload", kStep, {}, {}},
      {"not giving way already, with no way to end, or holding nothing",
       std::vector<Named>{{"ending", "e", with(trickle(), [](gw::Holder& h) { h.ending = true; })},
                          {"no way", "w", with(trickle(), [](gw::Holder& h) { h.may_give_way = false; })},
                          {"empty", "z", with(trickle(), [](gw::Holder& h) { h.held = 0; })}} +
           upload,
       "upload", kStep, {}, {}},
      {"for an asker in its first second, not of a client holding less than it will",
       std::vector<Named>{{"larger", "n", judged_body(MiB, MiB - 4 * KiB, 2000)}, {"new", "b", new_body(MiB, 512 * KiB)}} +
           upload,
       "new", kStep, {"larger"}, {}},
      {"parked holders of any client, for an asker fast for a whole window",
       {{"parked", "p", parked_body(MiB)}, {"trickle", "t", trickle()}, {"fast", "f", fast}}, "fast", 100 * KiB,
       {"trickle"}, {"parked"}},
      {"... none for a slower one", std::vector<Named>{{"parked", "p", parked_body(MiB)}, {"trickle", "t", trickle()}} + upload,
       "upload", kStep, {"trickle"}, {}},
      {"for the budget itself: every judged holder that costs anything, no parked one",
       {{"parked", "p", parked_body(MiB)},
        {"young", "y", new_body(64 * MiB, 300 * KiB, 100ms)},
        {"trickle", "t", trickle()}},
       "", 0, {"trickle"}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    const Built b = build(r.holders, kJudgeAfter);
    const gw::AskerView a = gw::view_asker(b.snapshot, asker_named(b, r.asker, r.asking));
    // client_costs is computed on the same view, as make_room's stages chain.
    const gw::Candidates c = gw::who_may_give_way(b.snapshot, a, gw::client_costs(b.snapshot, a));
    EXPECT_EQ(names_of(b, c.growing), r.growing);
    EXPECT_EQ(names_of(b, c.parked), r.parked);
  }
}

// whom_to_wait_for: the bytes held by bodies in their first second and by holders done sooner that
// the asker would wait for.
TEST(GiveWayStages, WhomToWaitFor) {
  const gw::Holder young = new_body(64 * MiB, 300 * KiB, 100ms);
  // 12 KiB to come at 4000 B/s is 3 s holding 1 MiB, against the upload's 8.2 s and 2.7 MB s.
  const gw::Holder soon = judged_body(MiB, MiB - 12 * KiB, 4000);  // 3 s, 3.2 MB s
  const std::vector<Named> upload = {{"upload", "u", paced_upload()}};  // 8.2 s, 2.7 MB s
  struct Row {
    const char* rule;
    std::vector<Named> holders;
    std::string asker;
    std::size_t first_second_held;
    std::size_t sooner_held;
  };
  // Each row expects either young's held, soon's held, or 0 in each sum.
  const Row rows[] = {
      {"a body in its first second of a client that would cost more than the asker's side once judged",
       std::vector<Named>{{"young", "y", young}} + upload, "upload", young.held, 0},
      {"... not while it waits for room itself",
       std::vector<Named>{{"young", "y", with(young, [](gw::Holder& h) { h.waiting = true; })}} + upload, "upload", 0,
       0},
      {"... not when it came after the asker began to wait",
       {{"young", "y", young},
        {"upload", "u", with(paced_upload(), [](gw::Holder& h) {
           h.awaits_since = T0 - 500ms;
           h.awaits_until = T0 + 2500ms;
         })}},
       "upload", 0, 0},
      {"... not of a client that would cost about as much at most",
       std::vector<Named>{{"young", "y", new_body(64 * KiB, 16 * KiB, 100ms)}} + upload, "upload", 0, 0},
      {"... not of a client holding less than an asker in its first second will",
       {{"young", "y", new_body(2 * MiB, 300 * KiB, 100ms)}, {"new", "n", new_body(4 * MiB, 4 * MiB - 64 * KiB)}}, "new",
       0, 0},
      {"... as it is of one holding as much",
       {{"young", "y", new_body(2 * MiB, 300 * KiB, 100ms)}, {"new", "n", new_body(MiB, MiB - 64 * KiB)}}, "new",
       young.held, 0},
      {"judged holders about as costly as the asker at least that will be done sooner: they free the room",
       std::vector<Named>{{"soon", "s", soon}} + upload, "upload", 0, soon.held},
      {"... not those more than kSameCost cheaper than it",
       std::vector<Named>{{"cheap", "s", judged_body(64 * KiB, 60 * KiB, 4000)}} + upload, "upload", 0, 0},
      {"... nor those done later", std::vector<Named>{{"peer", "p", judged_body(334793, 90000, 25000)}} + upload,
       "upload", 0, 0},
      {"... nor those waiting for room themselves",
       std::vector<Named>{{"soon", "s", with(soon, [](gw::Holder& h) { h.waiting = true; })}} + upload, "upload", 0, 0},
      {"the budget itself waits for nobody", {{"young", "y", young}, {"soon", "s", soon}}, "", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    const Built b = build(r.holders, kJudgeAfter);
    const gw::AskerView a = gw::view_asker(b.snapshot, asker_named(b, r.asker, kStep));
    // Compared as byte sums, so which holder counted is seen only through its held.
    const gw::Awaited w = gw::whom_to_wait_for(b.snapshot, a, gw::client_costs(b.snapshot, a));
    EXPECT_EQ(w.first_second_held, r.first_second_held);
    EXPECT_EQ(w.sooner_held, r.sooner_held);
  }
}

// costs_at_turn and who_goes_now: what each candidate's client costs when it is that candidate's
// turn, and which candidates go now.
TEST(GiveWayStages, HoldersThatWouldGoAfterBodiesInTheirFirstSecondWaitWithTheAsker) {
  // What a candidate's client costs at its turn: client x of a body of
  // 1 MiB with 512 KiB to come at 8 KiB/s (64 s, 67 MB s) and one of
  // 256 KiB with 128 KiB to come (16 s, 4.2 MB s), beside the paced
  // upload (2.7 MB s).
  constexpr double kRate = 8 * KiB;
  constexpr double M = MiB;
  const gw::Holder slow_long = judged_body(MiB, 512 * KiB, kRate);
  const gw::Holder shorter = judged_body(256 * KiB, 128 * KiB, kRate);
  // 10 s holding 1 MiB, 10.5 MB s once judged, counted in client x's cost in all.
  const gw::Holder young = body(MiB, 64 * KiB, in_first_second(64 * KiB, 0.5, 1000), 500ms);  // 10 s, 10.5 MB s
  struct AtTurn {
    const char* rule;
    std::vector<Named> holders;  // of client x
    std::vector<double> at_turn;  // of its candidates in their order
  };
  // long is x's costliest, so at its turn x costs 1.25 M x 64; short at its turn counts only
  // itself, 256 KiB x 16 s.
  const AtTurn turns[] = {
      {"its costliest holder: its client with all its holders; a cheaper one: with its holders costing no more "
       "than it",
       {{"long", "x", slow_long}, {"short", "x", shorter}}, {1.25 * M * 64, 256 * KiB * 16.0}},
      {"holders in their first second count as the client's cost counts them",
       {{"long", "x", slow_long}, {"short", "x", shorter}, {"young", "x", young}}, {2.25 * M * 64, 256 * KiB * 16.0}},
      {"holders as costly count together, over a window at least",
       {{"short", "x", shorter}, {"again", "x", shorter}}, {512 * KiB * 16.0, 512 * KiB * 16.0}},
  };
  for (const AtTurn& r : turns) {
    SCOPED_TRACE(r.rule);
    // x's holders come first, so its candidates are listed before the upload's client.
    const Built b = build(r.holders + std::vector<Named>{{"upload", "u", paced_upload()}}, kJudgeAfter);
    const gw::AskerView a = gw::view_asker(b.snapshot, asker_named(b, "upload", kStep));
    const gw::Candidates c = gw::who_may_give_way(b.snapshot, a, gw::client_costs(b.snapshot, a));
    const std::vector<double> at_turn = gw::costs_at_turn(b.snapshot, a, c.growing);
    ASSERT_EQ(at_turn.size(), r.at_turn.size());
    for (std::size_t g = 0; g < at_turn.size(); ++g) EXPECT_DOUBLE_EQ(at_turn[g], r.at_turn[g]) << g;
  }

  // Who goes now: candidates a0 and b0 of clients a and b and a body y0 in
  // its first second of client y, each holding 64 KiB.
  gw::Snapshot s;
  for (std::size_t c = 0; c < 3; ++c) {
    s.clients.push_back({.held = 64 * KiB, .first = c, .count = 1, .order = c});
    s.holders.push_back(with(gw::Holder{}, [](gw::Holder& h) { h.held = 64 * KiB; }));
  }
  // a0 and b0 are the growing candidates; y's holder 2 is only counted as a body in its first
  // second, through Awaited.
  const std::vector<gw::Candidate> growing = {{.holder = 0, .client = 0}, {.holder = 1, .client = 1}};
  struct Now {
    const char* rule;
    std::vector<double> at_turn;          // of a0, b0
    std::vector<double> once_judged;      // of a, b, y
    std::vector<double> costliest_young;  // of a, b, y
    std::size_t need;
    std::vector<std::size_t> go;
  };
  // First row: a0 at 10 is far cheaper than y's 100, and y's 64 KiB with b0's 64 KiB makes 128
  // KiB, so only b0 goes; one byte more and a0 goes too.
  const Now rows[] = {
      {"a candidate whose client at its turn costs more than kSameCost less than another client would once "
       "judged waits, when the bodies in their first second and those that go could make the room",
       {10, 100}, {0, 0, 100}, {0, 0, 100}, 128 * KiB, {1}},
      {"... all go when they could not", {10, 100}, {0, 0, 100}, {0, 0, 100}, 128 * KiB + 1, {0, 1}},
      {"one within kSameCost of it goes", {90, 100}, {0, 0, 100}, {0, 0, 100}, 64 * KiB, {0, 1}},
      {"its own client's cost once judged does not hold it back", {10, 100}, {100, 0, 0}, {0, 0, 0}, 64 * KiB, {0, 1}},
      {"... its own client's body in its first second alone does", {10, 100}, {100, 0, 0}, {100, 0, 0}, 128 * KiB, {1}},
  };
  for (const Now& r : rows) {
    SCOPED_TRACE(r.rule);
    // Each row supplies y's first-second cost and 64 KiB held directly rather than from
    // whom_to_wait_for.
    gw::Awaited w{.costliest_young = r.costliest_young, .once_judged = r.once_judged, .first_second_held = 64 * KiB};
    std::vector<std::size_t> go;
    for (const gw::Candidate& c : gw::who_goes_now(s, growing, r.at_turn, w, r.need)) go.push_back(c.holder);
    EXPECT_EQ(go, r.go);
  }
}

// next_client picks which client's candidate goes next from per-client figures, given the asker's
// side of 1.
TEST(GiveWayStages, WhichClientGivesWayNext) {
  using T = gw::InTurn;
  struct Row {
    const char* rule;
    std::vector<gw::InTurn> clients;
    std::optional<std::size_t> next;  // its place
  };
  // The asker's side weighs 1: clients costing more than 1.25 may go.
  const Row rows[] = {
      {"the costliest",
       {T{.client = 0, .order = 1, .cost = 10, .holds = MiB, .next = 5},
        T{.client = 1, .order = 2, .cost = 20, .holds = MiB, .next = 5}},
       1},
      {"of clients within kSameCost of the costliest, the one holding the most",
       {T{.client = 0, .order = 1, .cost = 17, .holds = 2 * MiB, .next = 5},
        T{.client = 1, .order = 2, .cost = 20, .holds = MiB, .next = 5}},
       0},
      {"... not one more than kSameCost cheaper",
       {T{.client = 0, .order = 1, .cost = 15, .holds = 2 * MiB, .next = 5},
        T{.client = 1, .order = 2, .cost = 20, .holds = MiB, .next = 5}},
       1},
      {"... holding as much: the one whose costliest candidate left costs the most",
       {T{.client = 0, .order = 1, .cost = 20, .holds = MiB, .next = 5},
        T{.client = 1, .order = 2, .cost = 18, .holds = MiB, .next = 6}},
       1},
      {"... that too: the one the budget counted first, wherever it stands",
       {T{.client = 0, .order = 7, .cost = 20, .holds = MiB, .next = 5},
        T{.client = 1, .order = 3, .cost = 20, .holds = MiB, .next = 5}},
       1},
      {"... counted alike (a snapshot made by hand): the one earlier in the snapshot",
       {T{.client = 5, .order = 3, .cost = 20, .holds = MiB, .next = 5},
        T{.client = 2, .order = 3, .cost = 20, .holds = MiB, .next = 5}},
       1},
      {"a client with no candidates left is passed over",
       {T{.client = 0, .order = 1, .cost = 30, .holds = MiB, .next = 5, .left = false},
        T{.client = 1, .order = 2, .cost = 20, .holds = MiB, .next = 5}},
       1},
      {"none costlier than the asker's side by more than kSameCost: none",
       {T{.client = 0, .order = 1, .cost = 1.2, .holds = MiB, .next = 1},
        T{.client = 1, .order = 2, .cost = 1.25, .holds = MiB, .next = 1}},
       {}},
  };
  // Every row passes the asker's side as 1, so only clients costing more than kSameCost times that
  // may go.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    EXPECT_EQ(gw::next_client(r.clients, 1), r.next);
  }
}

// next_parked: which parked holder goes next, given which are already picked and how much each
// client still holds parked.
TEST(GiveWayStages, WhichParkedHolderGivesWayNext) {
  struct Row {
    const char* rule;
    std::vector<Named> holders;
    std::vector<std::string> picked;
    bool counted_in_reverse;  // the clients numbered against their order in the snapshot
    std::string next;         // "": none
  };
  const Row rows[] = {
      {"of the client holding the most parked bytes, the one parked last",
       {{"one old", "one", parked_body(200 * KiB, T0 - 2s)},
        {"one new", "one", parked_body(100 * KiB, T0 - 1s)},
        {"two", "two", parked_body(150 * KiB, T0 - 1s)}},
       {}, false, "one new"},
      {"picked ones are gone, their bytes with them",
       {{"one old", "one", parked_body(200 * KiB, T0 - 2s)},
        {"one new", "one", parked_body(150 * KiB, T0 - 1s)},
        {"two", "two", parked_body(300 * KiB, T0 - 1s)}},
       {"two"}, false, "one new"},
      {"clients holding as much: the one parked last of them",
       {{"a", "a", parked_body(100 * KiB, T0 - 2s)}, {"b", "b", parked_body(100 * KiB, T0 - 1s)}}, {}, false, "b"},
      {"parked at the same time too: the client the budget counted first, wherever it stands",
       {{"a", "a", parked_body(100 * KiB)}, {"b", "b", parked_body(100 * KiB)}}, {}, true, "b"},
      {"... of one client, the holder counted first",
       {{"a0", "a", parked_body(50 * KiB)}, {"a1", "a", parked_body(50 * KiB)}}, {}, false, "a0"},
      {"all picked: none", {{"a", "a", parked_body(100 * KiB)}}, {"a"}, false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    Built b = build(r.holders, kJudgeAfter);
    // Reverses the count order, so the client later in the snapshot is counted first.
    if (r.counted_in_reverse)
      for (std::size_t c = 0; c < b.snapshot.clients.size(); ++c) b.snapshot.clients[c].order = b.snapshot.clients.size() - c;
    std::vector<gw::Candidate> parked;
    // A vector of char marks picked holders, one per holder in snapshot order.
    std::vector<char> picked;
    std::vector<std::size_t> holds(b.snapshot.clients.size(), 0);
    for (std::size_t i = 0; i < b.names.size(); ++i) {
      const std::size_t c = client_of(b.snapshot, i);
      parked.push_back({.holder = i, .client = c});
      const bool gone = std::find(r.picked.begin(), r.picked.end(), b.names[i]) != r.picked.end();
      picked.push_back(gone);
      // Picked holders' bytes are left out of their client's holds, so the expectation sees them
      // gone.
      if (!gone) holds[c] += b.snapshot.holders[i].held;
    }
    const auto next = gw::next_parked(b.snapshot, parked, picked, holds);
    // An empty optional is shown as "", the rows' way of saying none.
    EXPECT_EQ(next ? b.names[parked[*next].holder] : "", r.next);
  }
}

// pick: the holders ended in order and the bytes they free, on candidates from who_may_give_way.
TEST(GiveWayStages, TheOrderHoldersGiveWayIn) {
  const std::vector<Named> upload = {{"upload", "u", paced_upload()}};
  struct Row {
    const char* rule;
    std::vector<Named> holders;
    std::string asker;
    std::size_t asking;
    std::size_t need;
    std::vector<std::string> ends;
    std::size_t got;
  };
  // Last row: two trickles free 384 KiB, short of the MiB needed, so both are ended and got
  // reports 384 KiB.
  const Row rows[] = {
      {"clients in turn, the costliest first, each weighed again without its holders picked",
       address("x", 3, trickle()) + address("y", 2, judged_body(MiB, 176 * KiB + 3600, 857)) + upload, "upload",
       kStep, 3 * 192 * KiB, {"x0", "y0", "x1"}, 3 * 192 * KiB},
      {"a client's costliest candidate first",
       std::vector<Named>{{"trickle", "x", trickle()}, {"slower", "x", judged_body(MiB, 176 * KiB + 3600, 600)}} + upload,
       "upload", kStep, kStep, {"slower"}, 192 * KiB},
      {"... of its candidates as costly, the one counted first", address("x", 3, trickle()) + upload, "upload", kStep,
       2 * 192 * KiB, {"x0", "x1"}, 2 * 192 * KiB},
      {"parked holders only once no client that still grows is costlier than the asker's side",
       {{"parked", "p", parked_body(MiB)}, {"trickle", "t", trickle()}, {"fast", "f", judged_body(0, 200 * KiB, 70 * KiB)}},
       "fast", 100 * KiB, 300 * KiB, {"trickle", "parked"}, 192 * KiB + MiB},
      {"none left before the room is made: all of them, and what they hold", address("x", 2, trickle()) + upload,
       "upload", kStep, MiB, {"x0", "x1"}, 2 * 192 * KiB},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    const Built b = build(r.holders, kJudgeAfter);
    const gw::AskerView a = gw::view_asker(b.snapshot, asker_named(b, r.asker, r.asking));
    const gw::ClientCosts k = gw::client_costs(b.snapshot, a);
    // The stages are chained as make_room chains them: view, costs, candidates, then pick.
    const gw::Picks picks = gw::pick(b.snapshot, a, k, gw::who_may_give_way(b.snapshot, a, k), r.need);
    std::vector<std::string> ends;
    for (const std::size_t i : picks.ends) ends.push_back(b.names[i]);
    EXPECT_EQ(ends, r.ends);
    EXPECT_EQ(picks.got, r.got);
  }
}

// finding decides Found from need, bytes picked, and the bytes of holders waited for.
TEST(GiveWayStages, WhatIsFound) {
  using F = gw::Found;
  struct Row {
    const char* rule;
    std::size_t need, got, first_second_held, sooner_held;
    F found;
  };
  // Made when got reaches need; later when got plus first-second bytes does, or sooner_held alone
  // does; otherwise none.
  const Row rows[] = {
      {"the picks cover the room: made", 64 * KiB, 64 * KiB, 0, 0, F::made},
      {"nothing needed: made", 0, 0, 0, 0, F::made},
      {"bodies in their first second would make it once judged, with what was picked: later", 64 * KiB, 32 * KiB,
       32 * KiB, 0, F::later},
      {"... not with less", 64 * KiB, 16 * KiB, 32 * KiB, 0, F::none},
      {"holders done sooner hold it: later", 64 * KiB, 0, 0, 64 * KiB, F::later},
      {"... what was picked does not count with them", 64 * KiB, 32 * KiB, 0, 48 * KiB, F::none},
      {"nothing: none", 64 * KiB, 0, 0, 0, F::none},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    gw::Awaited w;
    w.first_second_held = r.first_second_held;
    w.sooner_held = r.sooner_held;
    // Only first_second_held and sooner_held of Awaited are set; the other fields keep their
    // defaults.
    EXPECT_EQ(gw::finding(r.need, r.got, w), r.found);
  }
}

}  // namespace
