// The shared budgets' give-way rule as tables: each row names the rule it
// shows, gives the holders as the budget sees them (what each holds, will
// hold and brought, its speed, its age, its client and marks) and the
// time, and the decision the rule makes. The floods that once broke the
// rule are rows too, each at the scale of its flood.
#include "server/http/give_way_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_map>
#include <string>
#include <vector>

using namespace zantrel::web::detail;
using namespace std::chrono_literals;
namespace gw = zantrel::web::detail::give_way;

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
constexpr std::size_t kStep = 16 * KiB;
const gw::Clock::time_point T0 = gw::Clock::time_point(1000h);

// Speeds as a holder's window gives them: judged (after its first second)
// at `rate`; in its first second, `seconds` into it, having brought
// `brought`, no faster than `cap` (what it brought after its first slot,
// from half a second on).
gw::Pace after_first_second(double rate) { return {.first_second = false, .after = rate}; }
gw::Pace in_first_second(double brought, double seconds, double cap = gw::Pace{}.cap) {
  return {.first_second = true, .brought = brought, .to_come = 1.0 - seconds, .cap = cap};
}

// A body that brought `brought` of `declared` (0: chunked) and holds that
// (in steps), `age` into its own time, at `pace`.
gw::Holder body(std::size_t declared, std::size_t brought, gw::Pace pace, gw::Clock::duration age = 5s) {
  gw::Holder h;
  h.held = (brought + kStep - 1) / kStep * kStep;
  h.expected = declared;
  h.brought = brought;
  h.pace = pace;
  h.active = age;
  h.began = T0 - age;
  h.may_give_way = true;
  h.carries_speed = true;
  return h;
}
// A body judged at `rate`.
gw::Holder judged_body(std::size_t declared, std::size_t brought, double rate) {
  return body(declared, brought, after_first_second(rate));
}
// The paced upload of the floods: a 330 KB photo at 30 KB/s, 3 s in.
gw::Holder paced_upload() { return judged_body(334793, 90000, 30000); }
// A trickle of the floods: 176 KiB of a declared 1 MiB, then 1.2 KB/s.
gw::Holder trickle() { return judged_body(MiB, 176 * KiB + 3600, 1200); }
// A body that sent `at_once` with its head `age` ago (in its first second).
gw::Holder new_body(std::size_t declared, std::size_t at_once, gw::Clock::duration age = 10ms) {
  return body(declared, at_once,
              in_first_second(static_cast<double>(at_once), std::chrono::duration<double>(age).count()), age);
}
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
std::vector<Named> many(int n, const std::string& prefix, const gw::Holder& h) {
  std::vector<Named> all;
  for (int i = 0; i < n; ++i) all.push_back({prefix + std::to_string(i), prefix + std::to_string(i), h});
  return all;
}
std::vector<Named> operator+(std::vector<Named> a, const std::vector<Named>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The snapshot of `holders`, grouped by client in the order each client
// first appears; the names of its holders in its order.
struct Built {
  gw::Snapshot snapshot;
  std::vector<std::string> names;
};
Built build(const std::vector<Named>& holders, gw::Clock::duration judge_after) {
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::vector<const Named*>> of;
  for (const Named& n : holders) {
    const auto [it, added] = index.try_emplace(n.client, of.size());
    if (added) of.emplace_back();
    of[it->second].push_back(&n);
  }
  Built b;
  b.snapshot.judge_after = judge_after;
  for (const auto& mine : of) {
    gw::Client client{.first = b.snapshot.holders.size(), .count = mine.size()};
    for (const Named* n : mine) {
      client.held += n->holder.held;
      if (n->holder.ending) client.ending += n->holder.held;
      b.snapshot.holders.push_back(n->holder);
      b.names.push_back(n->name);
    }
    b.snapshot.clients.push_back(client);
  }
  return b;
}

// Who gives way: for `asker` (a holder's name; empty: the budget itself,
// over its limit) asking `asking` more, `need` to be made.
struct RoomRow {
  const char* rule;
  std::function<std::vector<Named>()> holders;
  std::string asker;
  std::size_t asking;
  std::size_t need;
  gw::Found found;
  std::vector<std::string> ends;  // in the order they give way
  gw::Clock::duration judge_after = kJudgeAfter;
};

void check(const RoomRow& row) {
  SCOPED_TRACE(row.rule);
  const Built b = build(row.holders(), row.judge_after);
  std::optional<gw::Asker> asker;
  for (std::size_t i = 0; i < b.names.size(); ++i)
    if (b.names[i] == row.asker) asker = gw::Asker{.holder = i, .asking = row.asking};
  ASSERT_EQ(asker.has_value(), !row.asker.empty());
  const gw::Making making = gw::make_room(b.snapshot, asker, row.need);
  std::vector<std::string> ends;
  for (const std::size_t i : making.ends) ends.push_back(b.names[i]);
  EXPECT_EQ(making.found, row.found);
  EXPECT_EQ(ends, row.ends);
}

TEST(GiveWayPolicy, WhoGivesWay) {
  // Costs used below (memory, at least 192 KiB, times the seconds still
  // needed): the paced upload 335 KB x 8.2 s = 2.7 MB s; a trickle 1 MiB x
  // 720 s; a body in its first second that asks is presumed at 64 KiB/s.
  const std::vector<RoomRow> rows = {
      {"the costliest holder gives way first, and no more than the room needs",
       [] {
         return std::vector<Named>{{"trickle", "a", trickle()},
                                   {"slower", "b", judged_body(MiB, 176 * KiB, 600)},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"slower"}},
      {"holders give way, costliest first, until what they hold covers the room",
       [] {
         return std::vector<Named>{{"trickle", "a", trickle()},
                                   {"slower", "b", judged_body(MiB, 176 * KiB, 600)},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, 300 * KiB, gw::Found::made, {"slower", "trickle"}},
      {"of holders about as costly (within kSameCost), the client holding the most goes first",
       [] {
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
         return std::vector<Named>{{"large", "l", judged_body(4 * MiB + 100 * KiB, 4 * MiB, 10000)},
                                   {"small", "s", judged_body(200 * KiB, 100 * KiB, 5000)},
                                   {"asker", "a", new_body(64 * KiB, 0)}};
       },
       "asker", kStep, kStep, gw::Found::made, {"large"}},
      {"a new body (in its first second) ends no holder smaller than it will be, its client marked or not: "
       "the upload, costlier, is spared",
       [] {
         return std::vector<Named>{{"upload", "u", paced_upload()},
                                   {"larger", "n", judged_body(MiB, MiB - 4 * KiB, 2000)},
                                   {"new", "b", with(new_body(MiB, 512 * KiB), [](gw::Holder& h) {
                                      h.mark = 1e6;
                                      h.judged_at_once = true;
                                    })}};
       },
       "new", kStep, kStep, gw::Found::made, {"larger"}},
      {"a body in its first second is not ended: the asker waits for it to be judged",
       [] {
         return std::vector<Named>{{"young", "y", new_body(64 * MiB, 300 * KiB, 100ms)},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, 100 * KiB, gw::Found::later, {}},
      {"holders more than kSameCost cheaper than a body in its first second are not ended before it "
       "when it and those costlier than it can make the room",
       [] {
         return std::vector<Named>{{"young", "y", new_body(64 * MiB, 300 * KiB, 100ms)},
                                   {"trickle", "t", trickle()},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, 100 * KiB, gw::Found::later, {}},
      {"... and are when those could not make the room",
       [] {
         return std::vector<Named>{{"young", "y", new_body(64 * MiB, 300 * KiB, 100ms)}} + many(3, "t", trickle()) +
                std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, 400 * KiB, gw::Found::made, {"t0", "t1", "t2"}},
      {"a body in its first second that waits for room itself is not waited for",
       [] {
         return std::vector<Named>{
             {"young", "y", with(new_body(64 * MiB, 300 * KiB, 100ms), [](gw::Holder& h) { h.waiting = true; })},
             {"upload", "u", paced_upload()}};
       },
       "upload", kStep, 100 * KiB, gw::Found::none, {}},
      {"a body that came after the asker began to wait is not waited for",
       [] {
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
         gw::Holder head = body(0, 3000, in_first_second(3000, 0.2), 200ms);
         head.carries_speed = false;
         return std::vector<Named>{{"slow head", "s", head},
                                   {"quick head", "q", with(head, [](gw::Holder& h) { h.pace.brought = 62 * KiB; })},
                                   {"new head", "n", with(head, [](gw::Holder& h) {
                                      h.held = 0;
                                      h.active = 0s;
                                      h.pace = in_first_second(0, 0);
                                    })}};
       },
       "new head", KiB, KiB, gw::Found::made, {"slow head"}, 0s},
      {"a marked client's body is judged at once and presumed no faster than its mark (at least "
       "kLeastPresumedRate)",
       [] {
         return std::vector<Named>{{"marked", "m",
                                    with(new_body(MiB, 300, 300ms),
                                         [](gw::Holder& h) {
                                           h.mark = 10;
                                           h.judged_at_once = true;
                                         })},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"marked"}},
      {"holders that may not give way (whole, their work running), that are giving way already, or hold "
       "nothing are never picked",
       [] {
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
         const auto parked = [](std::size_t n, gw::Clock::time_point at) {
           return with(judged_body(n, n, 0), [at](gw::Holder& h) {
             h.parked = true;
             h.parked_at = at;
           });
         };
         return std::vector<Named>{{"one old", "one", parked(200 * KiB, T0 - 2s)},
                                   {"one new", "one", parked(100 * KiB, T0 - 1s)},
                                   {"two", "two", parked(150 * KiB, T0 - 1s)},
                                   {"trickle", "t", judged_body(MiB, 50 * KiB, 1200)},
                                   {"fast", "f", judged_body(0, 200 * KiB, 70 * KiB)}};
       },
       "fast", 100 * KiB, 100 * KiB, gw::Found::made, {"trickle", "one new"}},
      {"parked holders do not give way for a new body, which would only wait behind them",
       [] {
         return std::vector<Named>{
             {"parked", "p", with(judged_body(MiB, MiB, 0), [](gw::Holder& h) { h.parked = true; })},
             {"new", "n", new_body(MiB, 0)}};
       },
       "new", 100 * KiB, 100 * KiB, gw::Found::none, {}},
      {"parked holders do not give way for a slow asker",
       [] {
         return std::vector<Named>{
             {"parked", "p", with(judged_body(MiB, MiB, 0), [](gw::Holder& h) { h.parked = true; })},
             {"trickle", "t", trickle()}};
       },
       "trickle", kStep, kStep, gw::Found::none, {}},
      {"parked holders do not give way for an asker whose client has a parked holder itself",
       [] {
         return std::vector<Named>{
             {"parked", "p", with(judged_body(MiB, MiB, 0), [](gw::Holder& h) { h.parked = true; })},
             {"own parked", "f", with(judged_body(KiB, KiB, 0), [](gw::Holder& h) { h.parked = true; })},
             {"fast", "f", judged_body(0, 200 * KiB, 70 * KiB)}};
       },
       "fast", 100 * KiB, 100 * KiB, gw::Found::none, {}},
      {"memory charged over the limit: judged holders give way, costliest first, never parked ones nor "
       "those in their first second",
       [] {
         return std::vector<Named>{
             {"parked", "p", with(judged_body(MiB, MiB, 0), [](gw::Holder& h) { h.parked = true; })},
             {"young", "y", with(new_body(0, 0, 100ms), [](gw::Holder& h) { h.held = 80 * KiB; })},
             {"reader", "r", with(judged_body(0, 0, 0), [](gw::Holder& h) { h.held = 80 * KiB; })},
             {"other", "o", with(judged_body(0, 200 * KiB, 200 * KiB), [](gw::Holder& h) { h.held = 60 * KiB; })}};
       },
       "", 0, 40 * KiB, gw::Found::made, {"reader"}},
      {"... and nothing else is ended for it",
       [] {
         return std::vector<Named>{
             {"parked", "p", with(judged_body(MiB, MiB, 0), [](gw::Holder& h) { h.parked = true; })},
             {"young", "y", with(new_body(0, 0, 100ms), [](gw::Holder& h) { h.held = 80 * KiB; })}};
       },
       "", 0, 40 * KiB, gw::Found::none, {}},
  };
  for (const RoomRow& row : rows) check(row);
}

// The floods of earlier rounds, each a row at its scale: who gives way
// when the honest client on 127.0.0.1 asks for room beside it.
TEST(GiveWayPolicy, TheFloodsOfEarlierRounds) {
  const std::vector<RoomRow> rows = {
      {"trickle: 3,000 thin holders from as many addresses give way to an upload paced at 30 KB/s",
       [] {
         return many(3000, "t", trickle()) + std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"t0"}},
      {"trickle: ... and to a full-speed upload in its first second, before the paced upload",
       [] {
         return many(3000, "t", trickle()) +
                std::vector<Named>{{"paced", "p", paced_upload()}, {"full", "u", new_body(334793, 200 * KiB)}};
       },
       "full", 150 * KiB, 150 * KiB, gw::Found::made, {"t0"}},
      {"trickle opened again at once: the marked client's body, 176 KiB with its head, is judged at once "
       "and its burst counts for half a second",
       [] {
         gw::Holder again = body(MiB, 176 * KiB + 600, in_first_second(176 * KiB + 600, 0.75, 600 / 0.5), 750ms);
         again.mark = 1200;
         again.judged_at_once = true;
         return std::vector<Named>{{"again", "t", again}, {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"again"}},
      {"nearly-done: 700 bodies of 1 MiB sent but 16 KiB, then 2 KB/s, give way to the paced upload",
       [] {
         return many(700, "n", judged_body(MiB, MiB - 12 * KiB, 2000)) +
                std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"n0"}},
      {"slow-neighbour: a full-speed upload from the address a neighbour's one-byte bodies marked is judged "
       "by what it brings, and ends a trickle",
       [] {
         gw::Holder full = new_body(334793, 200 * KiB, 100ms);
         full.mark = 1.0 / 1.5;
         full.judged_at_once = true;
         return many(3000, "t", trickle()) + std::vector<Named>{{"full", "127.0.0.1", full}};
       },
       "full", 150 * KiB, 150 * KiB, gw::Found::made, {"t0"}},
      {"closed-early: the next 8 MiB body of a client whose body closed before it was judged is judged at "
       "once, and gives way",
       [] {
         gw::Holder next = new_body(8 * MiB, 4 * MiB, 200ms);
         next.mark = 4.0 * MiB / 0.8;
         next.judged_at_once = true;
         return many(64, "c", next) + std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"c0"}},
      {"closed-early: ... where an unmarked one would be waited for",
       [] {
         return many(64, "c", new_body(8 * MiB, 4 * MiB, 200ms)) + std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::later, {}},
      {"fast-holders on 16 MiB: chunked bodies of 3.5 MiB at 80 KB/s would keep their memory far longer "
       "than the paced upload, and give way",
       [] {
         return many(4, "f", judged_body(0, 3584 * KiB, 80000)) + std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"f0"}},
      {"fast-holders on 16 MiB: an upload at 100 KB/s waits for a fast holder back in its first second; the "
       "upload paced at 30 KB/s is not ended before it",
       [] {
         gw::Holder back = new_body(0, 3584 * KiB, 600ms);
         back.pace.cap = 40 * KiB / 0.35;  // what came after its burst
         return std::vector<Named>{
             {"back", "f", back}, {"paced", "p", paced_upload()}, {"quick", "u", judged_body(334793, 200000, 100000)}};
       },
       "quick", kStep, kStep, gw::Found::later, {}},
      {"padded chunks: 85.3 MiB bodies bringing 1.2 KB/s of data (their framing counts for nothing) give way",
       [] {
         return many(6, "p", judged_body(0, 87392 * KiB, 1200)) + std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"p0"}},
      {"large bursts: bodies of 100 MiB that sent 64 MiB at once, then 90 KB every 2 s (30 KB/s over the "
       "window), give way",
       [] {
         return many(8, "b", judged_body(100 * MiB, 64 * MiB + 270000, 90000.0 / 3)) +
                std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"b0"}},
      {"declared: 8,320 bodies declaring 64 KiB at 1.3 KB/s give way to the paced upload",
       [] {
         return many(8320, "d", judged_body(64 * KiB, 5200, 1300)) +
                std::vector<Named>{{"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"d0"}},
      {"declared: ... but not to a new upload larger than each of them",
       [] {
         return many(8320, "d", judged_body(64 * KiB, 5200, 1300)) +
                std::vector<Named>{{"full", "u", new_body(334793, 200 * KiB)}};
       },
       "full", 150 * KiB, 150 * KiB, gw::Found::none, {}},
      {"trickle-busy: the trickles give way before the pictures waiting for the workers",
       [] {
         return many(120, "pic", with(judged_body(210823, 210823, 0), [](gw::Holder& h) { h.parked = true; })) +
                many(100, "t", trickle()) + std::vector<Named>{{"fast", "u", judged_body(0, 300 * KiB, 100 * KiB)}};
       },
       "fast", kStep, kStep, gw::Found::made, {"t0"}},
      {"pictures: a new body ends no picture waiting for a worker (it would only wait behind it)",
       [] {
         return many(200, "pic", with(judged_body(2 * MiB, 2 * MiB, 0), [](gw::Holder& h) { h.parked = true; })) +
                std::vector<Named>{{"photo", "u", new_body(2107116, 64 * KiB)}};
       },
       "photo", kStep, kStep, gw::Found::none, {}},
      {"unread answers: an answer that asks ends one whose client does not read",
       [] {
         gw::Holder unread = body(0, 0, in_first_second(0, 0.1), 100ms);
         unread.held = MiB;
         unread.judged_at_once = true;
         unread.carries_speed = false;
         gw::Holder asking = unread;
         asking.held = 0;
         asking.active = 0s;
         asking.pace = in_first_second(0, 0);
         return many(1000, "r", unread) + std::vector<Named>{{"answer", "u", asking}};
       },
       "answer", MiB, MiB, gw::Found::made, {"r0"}},
      {"heads: 16,384 unfinished heads of 62.9 KB, the slowest closes for a new head",
       [] {
         gw::Holder head = body(0, 62900, after_first_second(2000));
         head.carries_speed = false;
         gw::Holder slowest = head;
         slowest.pace = after_first_second(500);
         gw::Holder fresh = head;
         fresh.held = 0;
         fresh.active = 0s;
         fresh.pace = in_first_second(0, 0);
         return many(16383, "h", head) + std::vector<Named>{{"slowest", "s", slowest}, {"new", "n", fresh}};
       },
       "new", KiB, KiB, gw::Found::made, {"slowest"}, 0s},
  };
  for (const RoomRow& row : rows) check(row);
}

// A client is weighed by all its holders (what they keep over the time
// its slowest still needs): many small bodies from one address give way
// before an upload costlier than each of them.
TEST(GiveWayPolicy, FairPerClientFirst) {
  // A small body of the floods: 192 KiB declared, 64 KiB of it come, then
  // 20 KB/s (6.6 s to come: 1.3 MB s); and one that looks nearly done:
  // 176 KiB come, then 1.2 KB/s (13.7 s: 2.7 MB s). The paced upload costs
  // 2.7 MB s; a client with 28 small bodies 36-75 MB s.
  const gw::Holder small = judged_body(192 * KiB, 64 * KiB, 20000);
  const gw::Holder nearly = judged_body(192 * KiB, 176 * KiB, 1200);
  const auto address = [](const std::string& name, int n, const gw::Holder& h) {
    std::vector<Named> all;
    for (int i = 0; i < n; ++i) all.push_back({name + std::to_string(i), name, h});
    return all;
  };
  const std::vector<RoomRow> rows = {
      {"an upload costlier than each small body ends one of the client that costs the most in all",
       [&] {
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
         return address("a", 27, judged_body(192 * KiB, 191 * KiB, 20000)) +
                std::vector<Named>{{"begun", "a", judged_body(192 * KiB, 16 * KiB, 20000)},
                                   {"upload", "u", paced_upload()}};
       },
       "upload", kStep, kStep, gw::Found::made, {"begun"}},
      {"a new body of a flood client ends a holder of the client that costs the most, not the uploads costing "
       "less in all, however costly each of them",
       [&] {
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
  for (const RoomRow& row : rows) check(row);
}

TEST(GiveWayPolicy, WhatAHolderCosts) {
  struct Row {
    const char* rule;
    gw::Holder holder;
    double rate;
    std::size_t asking;
    std::size_t memory;
    double seconds;
  };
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
  done.held = 0;
  EXPECT_EQ(gw::cost(done, 1000), 0);
  EXPECT_DOUBLE_EQ(gw::cost(judged_body(2 * KiB, KiB, 1024), 1024), static_cast<double>(kLeastMemory));
}

TEST(GiveWayPolicy, TheSpeedAHolderIsJudgedBy) {
  struct Row {
    const char* rule;
    gw::Pace pace;
    std::optional<double> mark;
    bool asking;
    double speed;
  };
  const gw::Pace young = in_first_second(10 * KiB, 0.25);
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
    gw::Holder h = body(MiB, 10 * KiB, r.pace, 250ms);
    h.mark = r.mark;
    EXPECT_DOUBLE_EQ(gw::speed(h, r.asking), r.speed);
  }
}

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
  const gw::Holder young = new_body(8 * MiB, 4 * MiB, 800ms);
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
              h.given_way = true;
              h.finished = true;
            }),
       true, true, false, {}},
      {"a noted client's body is judged at once, presumed as fast as an asker, and earns no place",
       with(new_body(MiB, 32 * KiB, 300ms),
            [](gw::Holder& h) {
              h.noted = true;
              h.judged_at_once = true;
            }),
       true, false, false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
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

TEST(GiveWayPolicy, WhetherAStepFits) {
  // A client at its share is refused at once: nothing is ended for it.
  struct Share {
    std::size_t more, client_held, per_client;
    bool past;
  };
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
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rule);
    const gw::Admit admit = gw::admit(r.room, r.more, r.may_wait);
    EXPECT_EQ(admit.admission, r.admission);
    EXPECT_EQ(admit.need, r.need);
  }
}

TEST(GiveWayPolicy, WhatBecomesOfTheAsker) {
  using F = gw::Found;
  using V = gw::Verdict;
  const gw::Figures figures{.per_client = 64 * MiB, .step = kStep};
  const gw::Figures long_judge{.per_client = 64 * MiB, .step = kStep, .judge_after = 5s};
  const gw::Figures small_share{.per_client = 256 * KiB, .step = kStep};
  const gw::Clock::time_point none{};
  struct Row {
    const char* rule;
    F found;
    gw::Holder asker;
    bool took_place;
    bool first_in_line;
    V verdict;
    gw::Clock::time_point until;
    std::size_t place;
    const gw::Figures& figures;
  };
  // An upload at 100 KB/s holding 96 KiB of 334,793 bytes (slower than
  // kGiveWayRate it would earn no place), asking for 32 KiB more.
  const gw::Holder upload = judged_body(334793, 90000, 100000);
  const gw::Holder head = with(upload, [](gw::Holder& h) { h.carries_speed = false; });
  const gw::Holder fresh = with(new_body(334793, 0), [](gw::Holder& h) { h.held = 0; });
  const gw::Holder chunked = judged_body(0, 192 * KiB, 100 * KiB);
  const gw::Holder marked = with(upload, [](gw::Holder& h) { h.mark = 1e6; });
  const std::size_t whole = 334793 + kStep;  // its body and the room of its last read
  const Row rows[] = {
      {"room made: it waits for it", F::made, upload, false, false, V::wait, none, 0, figures},
      {"a body waits for holders in their first second, or sooner done, kLongestAwait at most", F::later, upload, false,
       false, V::await, T0 + kLongestAwait, 0, figures},
      {"... or the budget's judge_after when that is longer", F::later, upload, false, false, V::await, T0 + 5s, 0,
       long_judge},
      {"a head or an answer does not wait for them: refused, with a place", F::later, head, false, false,
       V::refuse_with_place, none, whole, figures},
      {"a body that took its client's place, holds some of its body and is first in the line waits", F::none, upload,
       true, true, V::wait, none, 0, figures},
      {"... further back it is refused and keeps its turn", F::none, upload, true, false, V::refuse_with_place, none,
       whole, figures},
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
    const gw::Outcome o = gw::after_asking(r.found, r.asker, 2 * kStep, r.took_place, r.first_in_line, r.figures, T0);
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
  for (const Again& r : again) {
    SCOPED_TRACE(r.rule);
    const gw::Outcome o = gw::after_awaiting(r.found, r.holder, figures, r.now);
    EXPECT_EQ(o.verdict, r.verdict);
    EXPECT_EQ(o.place, r.place);
    if (r.verdict == V::await) {
      EXPECT_EQ(o.until, *awaiting.awaits_until);
    }
  }
}

TEST(GiveWayPolicy, TheLineOfRefusedClients) {
  // A place lasts as long as a client that doubles its wait after each
  // refusal takes to come back: kRetryAfter doubled once for each refusal
  // and again for the randomness of its wait, plus kRefusalHold, at most
  // kMostPatience.
  struct Patience {
    int refusals;
    gw::Clock::duration lasts;
  };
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
    EXPECT_EQ(gw::on_refusal(r.own, r.taken_by_other, r.too_soon, T0), r.change);
  }

  // Room held for a lease that takes its client's place: what it expects,
  // with the room of its last read, up to what its refused body asked for,
  // beyond what it holds; half the budget at most for all places.
  EXPECT_EQ(gw::held_for_taker(31 * KiB, 30 * KiB, 0, KiB), 31 * KiB);
  EXPECT_EQ(gw::held_for_taker(20 * KiB, 30 * KiB, 4 * KiB, KiB), 16 * KiB);
  EXPECT_EQ(gw::held_for_taker(31 * KiB, 30 * KiB, 40 * KiB, KiB), 0u);
  EXPECT_EQ(gw::most_held_for_refused(512 * MiB), 256 * MiB);
}

}  // namespace
