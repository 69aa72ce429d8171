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
#include <limits>
#include <optional>
#include <vector>

#include "server/http/wire.h"

namespace zantrel::web::detail {

// How long after the wait a client refused once is asked for (its
// Retry-After, kRetryAfter of wire.h) room is held for it if it does not
// come back (longer after further refusals: give_way::patience).
inline constexpr std::chrono::seconds kRefusalHold{2};
// The longest a refused client keeps its turn in the line.
inline constexpr std::chrono::seconds kMostPatience{120};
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
// A refused client counts as waiting its Retry-After when it comes back
// this little sooner (clocks and networks are not exact).
inline constexpr std::chrono::milliseconds kRetrySlack{100};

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
// snapshot.
struct Client {
  std::size_t held = 0;
  std::size_t ending = 0;
  std::size_t first = 0;
  std::size_t count = 0;
};

// The holders of a budget as they are at one time (their speeds, ages and
// states taken then), grouped by client. Decisions name a holder by its
// place in `holders`.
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
// clients that cost the most in all, each client's costliest first.
Making make_room(const Snapshot& s, std::optional<Asker> asker, std::size_t need);

// What becomes of an asker once room was looked for.
enum class Verdict {
  wait,               // for the room (made, or held for it first in the line)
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
// client's place; `first_in_line`: no place before it holds room, looked
// at only when it took its place, holds part of its body and no room was
// made).
Outcome after_asking(Found found, const Holder& h, std::size_t more, bool took_place, bool first_in_line,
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
// How long a place refused `refusals` times keeps its turn.
Clock::duration patience(int refusals);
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
