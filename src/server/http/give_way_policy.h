#pragma once
// Who gives way in a shared budget (shared_budget.h), when, and at what
// cost: pure functions of a snapshot of the holders and the time, with no
// state, locks, callbacks or clock of their own. The budget keeps the
// state, takes the snapshot under its lock when room must be made, and
// carries out what these return. docs/server.md states the rule for users;
// tests/server/http/give_way_policy_test.cpp shows each part of it as a
// row of a table (rule, snapshot, decision). Internal to the engine.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <optional>
#include <vector>

#include "common/retry_timing.h"
#include "server/http/wire.h"

namespace zantrel::web::detail {

// The times of the line of refused clients, those of every busy refusal
// (common/retry_timing.h): how long after the wait a client refused once is
// asked for (its Retry-After, kRetryAfter of wire.h) room is held for it if
// it does not come back (longer after further refusals:
// give_way::patience); the longest a refused client keeps its turn in the
// line; and how much sooner than its Retry-After a client may come back
// and count as waiting it (clocks and networks are not exact).
using retry_timing::kRefusalHold;
using retry_timing::kMostPatience;
using retry_timing::kRetrySlack;
// A holder's speed is measured over this much of its own time.
inline constexpr std::chrono::seconds kSpeedWindow{3};
// A body is ended for room only once it has had this much of its own time
// (the budget's judge_after; a head is judged at once).
inline constexpr std::chrono::seconds kJudgeAfter{1};
// What a holder is presumed to bring a second in its first second; slower
// than this once judged, a holder refused for room gets no place; and only
// an asker this fast for a whole window ends whole bodies waiting for a
// worker.
inline constexpr double kGiveWayRate = 64 * 1024;
// The least a marked client's body is presumed to bring a second over the
// rest of its first second, however slow the mark: the speed below which
// a body is ended anyway (the default of server.body_min_rate).
inline constexpr double kLeastPresumedRate = 1024;
// The longest a body waits for room that holders in their first second
// would make once judged, or that holders to be done sooner would free.
inline constexpr std::chrono::seconds kLongestAwait{3};
// Costs within this factor of each other count as about the same.
inline constexpr double kSameCost = 1.25;
// A holder costs at least as if it kept this much memory, what one arriving
// at kGiveWayRate brings over a window: among holders smaller than that,
// how long each would keep its memory decides.
inline constexpr std::size_t kLeastMemory = static_cast<std::size_t>(kGiveWayRate) * kSpeedWindow.count();
// How long a client is marked by a body of its that ended unfinished and
// slow, or that its client ended before it could be judged, and how many
// such clients are kept.
inline constexpr std::chrono::seconds kRememberMark{60};
inline constexpr std::size_t kMostMarkedClients = 65536;
// How long a client that came back before its Retry-After is given no
// place in the line (as many such clients are kept as marked ones).
inline constexpr std::chrono::seconds kNoPlaceAfterTooSoon{60};

namespace give_way {

using Clock = std::chrono::steady_clock;

// A holder's speed so far, as its window (ArrivalWindow) gives it: in its
// first second what it brought, with the rest of that second to come at
// a presumed speed, no faster than `cap`; after it, `after`.
struct Pace {
  bool first_second = true;
  double brought = 0;  // in its first second
  double to_come = 1;  // the part of its first second still to come
  double cap = std::numeric_limits<double>::infinity();
  double after = 0;  // after its first second

  // Bytes a second, with `presumed` for the part of the first second to come.
  double at(double presumed) const {
    if (!first_second) return after;
    const double first = brought + presumed * to_come;
    return std::min(first, cap);
  }
};

// One holder (a body, a head, an answer waiting for its reader, a whole
// body waiting for a worker) as it is at the snapshot's time.
struct Holder {
  std::size_t held = 0;      // what it holds, in the budget's steps
  std::size_t want = 0;      // what it waits to hold (as of its latest wait)
  std::size_t expected = 0;  // its declared length (0: unknown)
  // What it will take in memory once whole, where that is more than its
  // length (a form, whose parts take records and the allocator's size
  // classes; 0: its length): the room held for its client when refused.
  std::size_t expected_room = 0;
  std::size_t brought = 0;   // what it brought in all
  Pace pace;
  Clock::duration active{};  // its own time so far, time kept waiting for room left out
  Clock::time_point began{};
  Clock::time_point parked_at{};
  // Waiting for holders' first second or for holders to be done: until
  // when (and since when).
  std::optional<Clock::time_point> awaits_until;
  Clock::time_point awaits_since{};
  // Its client's mark when it began (the speed a body of the client
  // showed as it ended unfinished and slow, or closed before judged).
  std::optional<double> mark;
  // Its client's latest body gave way for room when it began (a note, not
  // a mark): judged at once, presumed to bring kGiveWayRate.
  bool noted = false;
  bool judged_at_once = false;  // an answer, a marked or noted client's body
  bool may_give_way = false;    // it has a way to end (else never chosen)
  bool ending = false;          // giving way already
  bool parked = false;          // whole, its request waiting for a worker
  bool waiting = false;         // waiting for room itself
  bool carries_speed = false;   // a body whose end may mark its client
  bool finished = false;        // it has all it grows to
  bool abandoned = false;       // its own client ended it
  bool given_way = false;       // ended to make room for others
};

// One client: what all its holders hold (and of that what those giving
// way hold), and its holders, holders[first, first + count) of the
// snapshot, in the order the budget counted them (the order they began).
// `order`: the budget numbers its clients as it first counts them (the
// lower, the longer it has held room without a break), which breaks ties
// between clients (see "Ties" below).
struct Client {
  std::size_t held = 0;
  std::size_t ending = 0;
  std::size_t first = 0;
  std::size_t count = 0;
  std::uint64_t order = 0;
};

// The holders of a budget as they are at one time (their speeds, ages and
// states taken then), grouped by client, the clients in any order.
// Decisions name a holder by its place in `holders`.
struct Snapshot {
  Clock::duration judge_after = kJudgeAfter;  // the budget's
  std::vector<Client> clients;
  std::vector<Holder> holders;
};

// --- What a holder is

// The speed it is judged by: what it brought, presumed to bring
// kGiveWayRate over the rest of its first second when `asking`; a marked
// client's body its mark (held within kLeastPresumedRate..kGiveWayRate),
// asking or not.
double speed(const Holder& h, bool asking);
// Whether it may be ended for room yet.
bool judged(const Holder& h, Clock::duration judge_after);
// Slower than kGiveWayRate once judged (after its first second, or at
// once).
bool slow(const Holder& h);
// Slower than kLeastPresumedRate once judged: ended for room, it was too
// slow to go on anyway.
bool too_slow(const Holder& h);
// Whether its client is given a place when it is refused.
bool earns_place(const Holder& h);
// What it is expected to take once whole: its declared length, or more
// (expected_room).
std::size_t room_expected(const Holder& h);
// What it holds (with `asking` more), or its declared length when that is
// more.
std::size_t memory(const Holder& h, std::size_t asking = 0);
// The seconds it still needs at `rate` (with `asking` more).
double time_left(const Holder& h, double rate, std::size_t asking = 0);
// What keeping it costs: its memory (at least kLeastMemory) times the
// seconds it still needs.
double cost(const Holder& h, double rate, std::size_t asking = 0);
// The mark it leaves its client as it ends, if any: the speed of a body
// that ends unfinished and slow, or that its client closed before it could
// be judged; of one that gave way for room only when it was too slow.
std::optional<double> mark_left(const Holder& h, Clock::duration judge_after);
// Whether it leaves its client a note as it ends: a body that gave way for
// room and leaves no mark (the client's next bodies are judged at once, as
// fast as an asker is presumed to be, and get no place when refused).
bool leaves_note(const Holder& h, Clock::duration judge_after);
// Whether a mark made at `at` still holds.
bool mark_holds(Clock::time_point at, Clock::time_point now);

// --- Asking for room

// Whether `more` would pass the share of a client holding `client_held`:
// refused at once, nobody giving way for it.
inline bool past_share(std::size_t more, std::size_t client_held, std::size_t per_client) {
  return more > per_client || client_held > per_client - more;
}
// The budget's room as an asker sees it: what is free, what others come
// first for (waiting leases, room held for refused clients), and what
// holders giving way are freeing.
struct Room {
  std::size_t free = 0;
  std::size_t ahead = 0;
  std::size_t ending = 0;
};
enum class Admission { granted, refused, make_room };
struct Admit {
  Admission admission = Admission::refused;
  std::size_t need = 0;  // for make_room: what must free besides what is freeing (0: nothing)
};
// (Inline: every step of every holder asks.)
inline Admit admit(const Room& room, std::size_t more, bool may_wait) {
  if (room.free >= room.ahead && room.free - room.ahead >= more) return {Admission::granted, 0};
  if (!may_wait) return {Admission::refused, 0};
  // What must free besides what is being freed already, for the leases
  // waiting before it (and places) and for this one.
  const std::size_t wanted = room.ahead + more;
  const std::size_t coming = room.free + room.ending;
  return {Admission::make_room, wanted > coming ? wanted - coming : 0};
}

// What make_room found: holders that give way (`ends`, in their order);
// holders in their first second that would once judged, or judged ones
// that will be done sooner and free the room by themselves (the asker
// waits for them); or neither.
enum class Found { made, later, none };
struct Making {
  Found found = Found::none;
  std::vector<std::size_t> ends;
};
// The holder at `asker` of `s` asking for `asking` more.
struct Asker {
  std::size_t holder = 0;
  std::size_t asking = 0;
};
// Who gives way for `need` bytes for `asker` (none: the budget itself,
// over its limit, for which no parked holder gives way): holders of the
// clients that cost the most in all, each client's costliest first. The
// stages below, in their order.
Making make_room(const Snapshot& s, std::optional<Asker> asker, std::size_t need);

// --- make_room, stage by stage
//
// Each stage is a function of the snapshot and of what the stages before
// it found, with rows of its own in the table test:
//   view_asker          the asker as it is weighed
//   client_costs        what each client costs in all, and the asker's side
//   who_may_give_way    the holders that may be ended for the asker now
//   whom_to_wait_for    holders in their first second that would be once
//                       judged, and holders that will be done sooner
//   costs_at_turn,      holders that would give way after those in their
//   who_goes_now        first second wait with the asker instead
//   pick                the order holders give way in (next_client,
//                       next_parked), until the room is made
//   finding             made, later or none
//
// Ties. No decision depends on the order of the snapshot's clients (the
// budget keeps its clients in a hash map). Where clients are equal in all
// that a rule weighs, the one with the lower Client::order (the one the
// budget counted first) goes first, and the one earlier in the snapshot
// only where their orders are equal too (never in the budget's
// snapshots, whose orders differ). A client's holders equal in all that a
// rule weighs go in the snapshot's order, the order the budget counted
// them (the order they began).

// The asker as make_room weighs it; all empty (nothing costs less than
// anyone) for the budget itself.
struct AskerView {
  std::optional<std::size_t> holder;  // its place in the snapshot
  std::optional<std::size_t> client;  // its client's
  std::size_t asking = 0;
  double cost = 0;     // at the speed presumed for an asker (speed(h, true)), with `asking`
  double seconds = 0;  // the time it still needs at that speed
  // It awaits holders' first second or holders to be done, since then.
  std::optional<Clock::time_point> waits_since;
  // In its first second (what it claims is not shown yet, even when its
  // client's mark has it judged at once): what it will hold (its memory).
  // It ends no holder of a client holding less (a new body does not push
  // out a smaller client's).
  std::optional<std::size_t> smallest;
  // Parked holders may give way for it: it is not parked, has been fast
  // (kGiveWayRate) for a whole window (a new body would only park behind
  // them: ending their finished work for it wastes that work and frees no
  // worker), and its client has no parked holder holding room itself (its
  // bodies would only take the places of another client's waiting ones).
  bool parked_may_go = false;
};
AskerView view_asker(const Snapshot& s, std::optional<Asker> asker);

// Whether a holder is weighed in its client's cost: it still grows (not
// giving way, parked or whole), may give way and holds something. (The
// asker and holders picked so far are left out by those who ask.)
bool weighed(const Holder& h);
// The seconds a weighed holder still needs: once judged, at its speed; in
// its first second, at kGiveWayRate over the rest of it, what it brought
// not capped (one that brought nothing since its head is not judged yet,
// and is not its client's whole cost).
double seconds_weighed(const Holder& h, Clock::duration judge_after);
// What client `c` costs in all: what its weighed holders keep (each at
// least kLeastMemory; what it holds or its declared length) over the time
// the one that needs the longest still needs, at least kSpeedWindow when
// there are several (a client whose many small bodies would each be done
// soon holds all their memory as long, as each is opened again); holders
// that need no time count for nothing. `judged_only`: of its judged
// holders only (what may give way now). The asker and the holders marked
// in `gone` are left out.
double client_cost(const Snapshot& s, std::size_t c, std::optional<std::size_t> asker, bool judged_only,
                   std::span<const char> gone = {});
// What the asker's side weighs: the asker's cost with each other weighed
// holder of its client counted at most at that (a new body of a client
// spread over many small ones weighs all of them, an upload beside a
// neighbour's far costlier bodies on its address no more than a few of
// its own).
double asker_side(const Snapshot& s, const AskerView& a);
struct ClientCosts {
  std::vector<double> judged;       // client_cost of its judged holders
  std::vector<double> in_all;       // client_cost with those in their first second
  std::vector<std::size_t> memory;  // what its weighed holders keep (each its memory)
  double asker_side = 0;
};
ClientCosts client_costs(const Snapshot& s, const AskerView& a);
// Whether client `c`, costing `cost`, costs more than the asker's side
// (by more than kSameCost): only such a client gives way, and never the
// asker's own.
bool costlier_than_asker(const AskerView& a, double asker_side, std::size_t c, double cost);

// A holder that may give way, its client, and what it costs (judged, at
// its speed; 0 for a parked one).
struct Candidate {
  std::size_t holder = 0;
  std::size_t client = 0;
  double cost = 0;
};
struct Candidates {
  std::vector<Candidate> growing;  // in the snapshot's order
  std::vector<Candidate> parked;   // in the snapshot's order
};
// Who may give way for the asker now: holders it may end (not the asker,
// not giving way, holding something, with a way to end) that are judged,
// of clients costlier than the asker's side (judged holders only) and,
// for an asker in its first second, holding at least as much as it will;
// and parked holders of any client when parked_may_go.
Candidates who_may_give_way(const Snapshot& s, const AskerView& a, const ClientCosts& k);

// What the asker may wait for instead: holders in their first second that
// would give way once judged, and holders that will free the room sooner.
struct Awaited {
  std::vector<double> costliest_young;  // of each client, its costliest holder waited for alone
  std::vector<double> once_judged;      // what each client would cost once they are judged (0: none)
  std::size_t first_second_held = 0;    // what they hold
  std::size_t sooner_held = 0;          // what the holders done sooner hold
};
// Of an asker (none for the budget itself): holders in their first second
// (not the asker, not parked, not giving way, holding something, with a
// way to end) of clients costlier than its side in all, as the client's
// cost counts them and at the speed presumed for an asker; not while they
// wait for room themselves, which keeps them from being judged for as
// long, nor when they came after the asker began to wait (those it waits
// for are judged by the end of its wait; newer ones would keep it waiting
// on), nor of clients holding less than an asker in its first second.
// And judged holders, of any client, that cost about as much as it at
// least (not kSameCost less) and will be done sooner than it, not waiting
// themselves: they free the room by themselves.
Awaited whom_to_wait_for(const Snapshot& s, const AskerView& a, const ClientCosts& k);

// What each candidate's client costs when the candidate's turn comes (its
// client's costlier holders gone): its weighed holders costing no more
// than it (those in their first second as the client's cost counts them),
// over the longest time any of them needs (at least kSpeedWindow for
// several), and at least the candidate's own cost. `growing`: as
// who_may_give_way gives them, each client's together.
std::vector<double> costs_at_turn(const Snapshot& s, const AskerView& a, std::span<const Candidate> growing);
// The candidates that give way now. One whose client at its turn costs
// more than kSameCost less than another client with holders in their first
// second would once judged, or than one of its own client's in its first
// second alone, would give way after them: it waits with the asker, when
// the holders in their first second and the candidates that do not wait
// could make the room (else waiting would not help, and all go).
std::vector<Candidate> who_goes_now(const Snapshot& s, std::span<const Candidate> growing,
                                    std::span<const double> at_turn, const Awaited& w, std::size_t need);

// A client with candidates left, as the picks weigh it at a turn.
struct InTurn {
  std::size_t client = 0;
  std::uint64_t order = 0;  // its Client::order
  double cost = 0;          // what it costs now, its holders picked so far gone
  std::size_t holds = 0;    // what it holds, its holders giving way or picked aside
  double next = 0;          // what its costliest candidate left costs
  bool left = true;         // it has candidates left
};
// Which of `clients` gives way next (its place in `clients`): of those
// costlier than the asker's side, the one that costs the most, or of those
// within kSameCost of it the one holding the most; then the one whose
// costliest candidate left costs the most; then the one counted first
// (order, then client). None when no client is costlier than the asker's
// side.
std::optional<std::size_t> next_client(std::span<const InTurn> clients, double asker_side);
// Which parked candidate not picked yet gives way next (its place in
// `parked`): of the client holding the most parked bytes (`parked_holds`,
// by client, those picked gone), the one parked last; then the client
// counted first, then its holder counted first.
std::optional<std::size_t> next_parked(const Snapshot& s, std::span<const Candidate> parked,
                                       std::span<const char> picked, std::span<const std::size_t> parked_holds);
// The order holders give way in: clients in turn (next_client), each
// client's costliest candidate first (of candidates as costly, the one
// counted first), its cost weighed again without the holders picked; then,
// only when no client that still grows is costlier than the asker's side,
// parked holders (next_parked). Until what they hold covers `need` or none
// is left.
struct Picks {
  std::vector<std::size_t> ends;
  std::size_t got = 0;  // what they hold
};
Picks pick(const Snapshot& s, const AskerView& a, const ClientCosts& k, Candidates c, std::size_t need);

// What make_room found: made when the picks cover `need`; else later when
// holders in their first second would make the room once judged with what
// was picked, or when holders done sooner hold it; else none.
Found finding(std::size_t need, std::size_t got, const Awaited& w);

// What becomes of an asker once room was looked for.
enum class Verdict {
  wait,               // for the room (made, or held for it in the line)
  await,              // for holders' first second or holders to be done, until `until`
  refuse_with_place,  // its client keeps or is given a place for `place` bytes
  refuse,             // its client keeps no place (another lease's taken one aside)
};
struct Outcome {
  Verdict verdict = Verdict::refuse;
  Clock::time_point until{};
  std::size_t place = 0;
};
// The budget's settings an asker is weighed by.
struct Figures {
  std::size_t per_client = 0;  // the most one client may hold
  std::size_t step = 1;        // leases are charged in multiples of it
  Clock::duration judge_after = kJudgeAfter;
};
// `h` asked for `more` and room was looked for (`took_place`: it holds its
// client's place; `clear_ahead`: no body before it in the line is being
// read into room held for it (the places before it that hold room, if
// any, are held for clients not back yet), looked at only when it took its
// place, holds part of its body and no room was made).
Outcome after_asking(Found found, const Holder& h, std::size_t more, bool took_place, bool clear_ahead,
                     const Figures& f, Clock::time_point now);
// `h` awaits (Verdict::await) and room was looked for again.
Outcome after_awaiting(Found found, const Holder& h, const Figures& f, Clock::time_point now);

// --- The line of refused clients

// A refused client's place.
struct Place {
  Clock::time_point at{};  // its latest refusal
  int refusals = 1;
  bool taken = false;      // by a lease of its client
  bool forfeited = false;  // it came back too soon
};
// How long a place refused `refusals` times keeps its turn: the shared
// rule (retry_timing::patience), with nothing allowed besides.
inline Clock::duration patience(int refusals) { return retry_timing::patience(refusals); }
// An untaken place whose client did not come back in time.
bool lapsed(const Place& p, Clock::time_point now);
// A lease begun at `began` asks before the place's Retry-After: the place
// is lost.
bool back_too_soon(const Place& p, Clock::time_point began, Clock::time_point now);
// A lease begun at `began` takes the place.
bool takes(const Place& p, Clock::time_point began, Clock::time_point now);
// Whether room held for places behind it is no longer ahead of its client.
bool turn_has_come(const Place& p, Clock::time_point now);
// Room held for a place just taken by a lease holding `held` that expects
// `expected`, its refused body having asked for `asked`.
std::size_t held_for_taker(std::size_t asked, std::size_t expected, std::size_t held, std::size_t step);
// The most held for refused clients in all.
std::size_t most_held_for_refused(std::size_t limit);
// A client that came back too soon at `since` gets no place.
bool kept_out(Clock::time_point since, Clock::time_point now);
// What a refusal does to its client's place (`own`: the one it has, taken
// by the refused lease or by another of the client's).
enum class PlaceChange { none, again, new_place };
PlaceChange on_refusal(const std::optional<Place>& own, bool taken_by_other,
                       std::optional<Clock::time_point> too_soon_since, Clock::time_point now);

}  // namespace give_way
}  // namespace zantrel::web::detail
