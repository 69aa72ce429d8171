#pragma once
// The server-wide budgets of memory that clients make the server hold:
// request bodies in flight with the answers that wait for a slow reader
// (ServerOptions::body_budget_bytes), and unfinished request heads
// (ServerOptions::head_budget_bytes). Each is counted per client (the key
// of client_identity.h). Internal to the engine.
//
// A holder (one body, one head, one answer waiting for its reader) holds a
// lease, and the lease is charged, in steps, before the memory is taken: a
// connection takes room for its next read before it reads. So what the
// leases hold never passes the budget, except by `charge`, for memory that
// exists already: the body bytes that came with their head, an answer
// computed for a client that does not read it. (`serve` ends holders,
// by the rule below, while that leaves the budget over its limit.)
//
// Each holder's speed is what it brought (`brought`: a body's data bytes as
// they arrive, never its chunk framing; a head's bytes; the bytes of an
// answer its client took), time the server kept it waiting for room left
// out: in its first second of its own time, what it brought so far counted
// over that whole second, and from half of it on no more than it brought
// a second since its first slot; after it, the lower of its speed over the
// last kSpeedWindow and over its last second. So what it brought at once
// (a body sent with its head, a burst) counts for half a second in its
// first second and for a second after it. A holder is judged from its
// first byte: a body is not ended in its first second (`judge_after`,
// kJudgeAfter: it could not show its speed yet; a head, sent at once, and
// an answer, whose bytes exist before its client takes any
// (judge_at_once), are judged at once), and when it asks for room a holder
// is presumed to bring kGiveWayRate for the part of its first second still
// to come.
//
// A body whose lease carries its speed (carry_speed) marks its client when
// it ends unfinished and slow, or when its own client ends it before it
// could be judged (abandoned; it counts as if judged, at what it brought
// over the time it lived, so closing early gives no fresh first second):
// for kRememberMark, or until a body of the client is whole, the client's
// next bodies are judged at once, are presumed as fast as the mark (no
// faster than kGiveWayRate, no slower than kLeastPresumedRate) for the
// part of their first second still to come, and get no place when refused. What a body brings counts all the
// same: one arriving at full speed is judged by that, whoever else shares
// its client's address.
//
// What a holder costs is the memory it keeps over the time it still needs:
// what it holds, or its declared length when that is more (at least
// kLeastMemory), times what it still has to bring (its declared length
// less what it brought, or what it holds when its length is unknown: a
// chunked body, a head, an answer) over its speed. So a body that looks
// nearly done but holds much can cost more than a smaller one that will
// take longer, and a large slow holder costs more than a small one.
//
// When the budget has no room for a step:
//  - a client at its share (per_client) is refused at once; its own
//    holders do not give way for it (a body that alone would pass the
//    share is refused for good by the connection, most_for_one);
//  - otherwise holders give way, through their `give_way` (a reading body
//    answers 408 when it is slow, else 503 with Retry-After; a body waiting
//    for room 503 with Retry-After; a head or an answer closes its
//    connection), until what they hold covers the step, in this order:
//      1. holders that still grow and cost more than the asker (by more
//         than kSameCost), the costliest first: of those within kSameCost
//         of the costliest, the one whose client holds the most goes
//         first. So many thin holders, however many addresses they come
//         from, give way to an upload that costs less. An asker in its
//         first second (what it claims not shown yet, though its client's
//         mark has it judged at once) ends only holders at least as large as it will be (what it holds or
//         its declared length): a new body does not push out a smaller
//         one. A body in its first second is not ended, but counts in
//         that order by its presumed speed (as an asker's): holders more
//         than kSameCost cheaper than it are not ended before it when it
//         and the holders costlier than it could make the room, and the
//         asker waits for it to be judged (holders that wait for room
//         themselves, or came after the asker began to wait, are not
//         waited for);
//      2. then parked holders (whole bodies whose requests wait for a
//         worker), only for an asker that has been arriving at
//         kGiveWayRate or faster for a whole window (a new body would
//         only park behind them; ending their finished work for it wastes
//         that work and frees no worker) whose client has no parked
//         holder itself (its bodies would only take the places of
//         another's waiting ones): the client holding the most parked
//         bytes gives way first, its newest first;
//    and the asking lease waits, with its time not counted, for that
//    room, which is granted to the waiting leases in their order (their
//    `resume` runs);
//  - otherwise a body for which holders in their first second would make
//    the room once judged, or judged holders that cost about as much as it
//    at least (within kSameCost) and will be done sooner than it hold the
//    room (they free it by themselves), waits for them (serve looks again;
//    at most kLongestAwait), then is refused if nothing would;
//  - otherwise a lease that took its client's place (below), holds some of
//    its body and is first in the line waits for the room held for it
//    rather than being refused part-way (further back it is refused and
//    keeps its turn: bodies that each held a part and waited for more
//    would share what frees and none would be whole);
//  - otherwise (nothing may be ended) the asking lease is refused, and its
//    client, unless it was refused for its slowness (slower than
//    kGiveWayRate once judged) or is marked, is given a place in a line:
//    from its Retry-After on (kRetryAfter), room that frees is held for
//    the clients refused before, in the order they were refused, up to
//    what each refused body was to take (its declared length and the room
//    of its last read, at most its share; half the budget in all), for as
//    long as the place lasts. A client refused for its slowness, or
//    marked, keeps no place it had. A client refused again keeps its turn in the line, and
//    may take longer to come back each time: its place lasts as long as a
//    client that doubles its wait after each refusal, as docs/server.md
//    advises, takes to come back (kRetryAfter doubled once for each
//    refusal and again for the randomness of the wait, plus kRefusalHold,
//    at most kMostPatience). A client that comes back sooner than its
//    Retry-After loses its place, and is given none for
//    kNoPlaceAfterTooSoon. The first lease of the client that asks for
//    room after its Retry-After takes the place with it: room stays held
//    for it until it has what was held (`finished`, when its body is
//    whole) or gives way or is refused (refused again, it keeps its turn).
//
// Thread-safe. `give_way` and `resume` run on whichever thread changed the
// budget, never under its lock; they must not block.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/http/request.h"
#include "server/http/wire.h"

namespace zantrel::web::detail {

// How long after the wait a client refused once is asked for (its
// Retry-After, kRetryAfter of wire.h) room is held for it if it does not
// come back (longer after further refusals: SharedBudget::patience).
inline constexpr std::chrono::seconds kRefusalHold{2};
// The longest a refused client keeps its turn in the line.
inline constexpr std::chrono::seconds kMostPatience{120};
// A holder's speed is measured over this much of its own time.
inline constexpr std::chrono::seconds kSpeedWindow{3};
// A body is ended for room only once it has had this much of its own time
// (SharedBudget's judge_after; a head is judged at once).
inline constexpr std::chrono::seconds kJudgeAfter{1};
// What a holder is presumed to bring a second in its first second; slower
// than this once judged, a holder refused for room gets no place; and only
// an asker this fast for a whole window ends whole bodies waiting for a
// worker.
inline constexpr double kGiveWayRate = 64 * 1024;
// The least a marked client's body is presumed to bring a second over the
// rest of its first second, however slow the mark: the speed below which
// a body is ended anyway (the default of server.body_min_rate). So a body
// that shares its address with one that brought nothing can still make
// room for itself from holders far slower than that.
inline constexpr double kLeastPresumedRate = 1024;
// The longest a body waits for room that holders in their first second
// would make once judged, or that holders to be done sooner would free
// (SharedBudget's Room::later).
inline constexpr std::chrono::seconds kLongestAwait{3};
// Costs within this factor of each other count as about the same.
inline constexpr double kSameCost = 1.25;
// A holder costs at least as if it kept this much memory, what one arriving
// at kGiveWayRate brings over a window: among holders smaller than that,
// how long each would keep its memory decides.
inline constexpr std::size_t kLeastMemory = static_cast<std::size_t>(kGiveWayRate) * kSpeedWindow.count();
// How long a client whose body ended unfinished and slow, or was ended by
// its client before it could be judged, is marked (BudgetLease::
// carry_speed), and how many such clients are kept.
inline constexpr std::chrono::seconds kRememberMark{60};
inline constexpr std::size_t kMostMarkedClients = 65536;
// How long a client that came back before its Retry-After is given no
// place in the line (as many such clients are kept as marked ones).
inline constexpr std::chrono::seconds kNoPlaceAfterTooSoon{60};

// What a holder brought over the last kSpeedWindow of its active time
// (its time but what it spent paused), in slots of kSlot.
class ArrivalWindow {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ArrivalWindow(Clock::time_point start) : start_(start) {}

  Clock::time_point began() const { return start_; }

  void pause(Clock::time_point now);
  void resume(Clock::time_point now);
  void add(Clock::time_point now, std::size_t bytes);
  // Its time since it began, pauses left out.
  Clock::duration active(Clock::time_point now) const;
  // Bytes a second: in its first second, what it brought and `presumed`
  // bytes a second for the rest of that second, and from half of it on no
  // more than what it brought since its first slot, so that a burst with
  // its start counts for half a second only; after it, the lower of its
  // speed over the window (over its active time while that is shorter) and
  // over its last second, so that a burst counts for a second only.
  double rate(Clock::time_point now, double presumed = 0);

 private:
  static constexpr auto kSlot = std::chrono::milliseconds(250);
  static constexpr std::size_t kSlots = static_cast<std::size_t>(kSpeedWindow / kSlot);
  static constexpr std::size_t kSlotsASecond = static_cast<std::size_t>(std::chrono::seconds(1) / kSlot);
  void advance(int64_t slot);

  Clock::time_point start_;
  Clock::duration paused_for_{0};
  std::optional<Clock::time_point> paused_at_;
  std::array<uint32_t, kSlots> slots_{};
  int64_t slot_ = 0;  // the slot of the latest arrival or look
  std::size_t sum_ = 0;
};

class BudgetLease;

class SharedBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  // `limit` bytes in all, `per_client` of them for one client; leases are
  // charged in multiples of `step`; a holder is ended for room only once
  // it has lived `judge_after` of its own time. `now`: the clock (tests set
  // theirs).
  SharedBudget(std::size_t limit, std::size_t per_client, std::size_t step,
               std::chrono::milliseconds judge_after = kJudgeAfter, Now now = &Clock::now);
  SharedBudget(const SharedBudget&) = delete;
  SharedBudget& operator=(const SharedBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t step() const { return step_; }
  // The most one holder may hold: its client's share, in whole steps (a
  // holder that needs more can never have it).
  std::size_t most_for_one() const { return per_client_ - per_client_ % step_; }
  // What the leases hold in all, and what one client's hold.
  std::size_t used() const;
  std::size_t held_by(const std::string& client) const;
  // Leases waiting for room.
  std::size_t waiting() const;
  // Room held for refused clients, in all.
  std::size_t held_for_refused() const;
  // Now and then (the server's sweep): lets lapsed places go, grants
  // waiting leases the room that came free meanwhile, and ends holders (by
  // the rule above, parked ones aside) while charged memory leaves the
  // budget over its limit.
  void serve();

 private:
  friend class BudgetLease;
  struct Client {
    std::size_t held = 0;
    std::size_t ending = 0;  // held by its leases that are giving way
    std::list<BudgetLease*> leases;
  };
  // A refused client's place in the line for room that frees.
  struct Place {
    std::string client;
    std::size_t asked;   // what its refused body was to take (at most its share)
    std::size_t amount;  // room held for it now (0 once forfeited or no longer due)
    Clock::time_point at;  // its latest refusal
    int refusals = 1;
    BudgetLease* lease = nullptr;  // the lease that took it
    bool forfeited = false;        // it came back too soon
  };
  using Places = std::list<Place>;
  enum class Ask { granted, waiting, refused };
  // What make_room found: holders that give way; holders in their first
  // second that would once judged, or judged ones that will be done
  // sooner than the asker and free the room by themselves (it waits for
  // them); or neither.
  enum class Room { made, later, none };

  // The speed `lease` is judged by (mutex_ held): what it brought over its
  // window, presumed to bring kGiveWayRate over the rest of its first
  // second when it is `asking`; a marked client's body its mark (held
  // within kLeastPresumedRate..kGiveWayRate), asking or not.
  static double speed(BudgetLease& lease, Clock::time_point now, bool asking);
  // Whether `lease` may be ended for room yet (mutex_ held).
  bool judged(const BudgetLease& lease, Clock::time_point now) const;
  // Whether `lease`'s client is given a place when it is refused: not when
  // it is refused for its slowness, nor when its client is marked (mutex_
  // held).
  static bool earns_place(BudgetLease& lease, Clock::time_point now);
  // A client marked by a body of its (see BudgetLease::carry_speed), with
  // the speed that body showed, and when (mutex_ held); marks older than
  // kRememberMark are forgotten.
  void mark(const std::string& client, double rate, Clock::time_point now);
  void forget_marks(Clock::time_point now);
  // What keeping `lease` costs (see above): the memory it keeps times the
  // seconds it still needs at `rate`, with `asking` more of it (mutex_
  // held).
  static double cost(const BudgetLease& lease, double rate, std::size_t asking = 0);
  // What `lease` holds (with `asking` more), or its declared length when
  // that is more (mutex_ held).
  static std::size_t memory(const BudgetLease& lease, std::size_t asking = 0);
  // The seconds `lease` still needs at `rate` (mutex_ held).
  static double time_left(const BudgetLease& lease, double rate, std::size_t asking = 0);
  // How long a place refused `refusals` times keeps its turn.
  static Clock::duration patience(int refusals);
  Ask ask(BudgetLease& lease, std::size_t more, bool may_wait, std::vector<std::function<void()>>& to_end);
  // Room held for others' places, as `client` (of `lease`) sees it
  // (mutex_ held).
  std::size_t held_for_others(const std::string& client, Clock::time_point now) const;
  // Places that lapsed go (mutex_ held).
  void lapse(Clock::time_point now);
  // Picks the leases that give way for `need` more bytes for `asker`, which
  // asks for `asking` more (none: the budget itself, over its limit, which
  // ends no parked holder), and ends them; or none when they would not
  // cover it (mutex_ held).
  Room make_room(BudgetLease* asker, std::size_t asking, std::size_t need,
                 std::vector<std::function<void()>>& to_end);
  // `lease` gives way: its give_way goes to `to_end` (mutex_ held).
  void end(BudgetLease& lease, std::vector<std::function<void()>>& to_end);
  // Waiting bodies that wait for holders' first second or for holders to
  // be done (Room::later): room made for them once it may be, or, with
  // nothing to wait for or their wait over, refused (mutex_ held).
  void serve_awaiting(Clock::time_point now, std::vector<std::function<void()>>& to_end);
  void take(BudgetLease& lease, std::size_t n);
  // Gives `n` of `lease`'s back and grants waiting leases in their order
  // (mutex_ held); their `resume` goes to `to_resume`.
  void give(BudgetLease& lease, std::size_t n, std::vector<std::function<void()>>& to_resume);
  void serve_waiting(Clock::time_point now, std::vector<std::function<void()>>& to_resume);
  // A refusal of `lease`'s client: a place, unless it has one or came back
  // too soon lately (mutex_ held).
  void refused(BudgetLease& lease, std::size_t amount, Clock::time_point now);
  // `client` came back before its Retry-After: no place for it for
  // kNoPlaceAfterTooSoon (mutex_ held).
  void came_too_soon(const std::string& client, Clock::time_point now);
  void forget_too_soon(Clock::time_point now);
  // `lease` asks: it takes its client's place when the place's turn has
  // come (mutex_ held).
  void take_place(BudgetLease& lease, Clock::time_point now);
  // `lease` lets go of the place it took (mutex_ held).
  void leave_place(BudgetLease& lease);
  void drop_place(Places::iterator it);
  // Whether no place before the one `lease` took holds room (mutex_ held).
  bool first_in_line(const BudgetLease& lease) const;
  void grant_waiting(BudgetLease& lease, Clock::time_point now);

  const std::size_t limit_;
  const std::size_t per_client_;
  const std::size_t step_;
  const Clock::duration judge_after_;
  const Now now_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t ending_ = 0;    // held by leases that are giving way
  std::size_t promised_ = 0;  // what the waiting leases wait for
  std::unordered_map<std::string, Client> clients_;
  std::list<BudgetLease*> waiting_;
  // Places, oldest first, and the room held for them in all.
  Places places_;
  std::unordered_map<std::string, Places::iterator> place_of_;
  std::size_t reserved_ = 0;
  // Marked clients (whose latest body, of a lease that carries its speed,
  // ended unfinished and slow, or was ended by its client before it could
  // be judged): the speed that body showed, and when.
  struct Mark {
    double rate;
    Clock::time_point at;
  };
  std::unordered_map<std::string, Mark> marks_;
  // Clients that came back before their Retry-After, and when.
  std::unordered_map<std::string, Clock::time_point> too_soon_;
};

// One holder's part of a budget, counted against its client; given back
// when it ends.
class BudgetLease final : public BodyBudgetHold {
 public:
  using Clock = SharedBudget::Clock;
  enum class Grant { granted, waiting, refused };

  // `give_way` ends the holder to make room for others (see SharedBudget);
  // without one the lease is never chosen.
  BudgetLease(SharedBudget& budget, std::string client, std::function<void()> give_way = {});
  ~BudgetLease() override;
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;

  // Holds at least `n` in all (in the budget's steps). `waiting`: room is
  // being made, and `resume` runs once when it is granted. A lease that is
  // giving way is refused.
  Grant grow_to(std::size_t n, std::function<void()> resume);
  // grow_to without waiting or making room.
  bool try_grow_to(std::size_t n);
  // Holds at least `n` in all, past its client's share, when the budget
  // itself has that room free (what waiting leases are promised and room
  // held for refused clients aside); false, taking nothing, otherwise. For
  // an answer its client asked for: it is made whatever that client holds
  // while the budget has room, and counts against the client (whose next
  // bodies are refused at its share).
  bool grow_past_share(std::size_t n);
  // BodyBudgetHold, on a request thread: grows to `bytes` in all, waiting
  // a moment when room is being made.
  bool hold_at_least(std::size_t bytes) override;
  std::size_t share() const override { return budget_.most_for_one(); }
  // Counts `n` more however full the budget is (memory taken already).
  void charge(std::size_t n);
  // Gives back what is held beyond `n` (rounded up to the budget's steps).
  void shrink_to(std::size_t n);
  // The holder brought `n` bytes (its speed and what it has still to
  // bring, see SharedBudget): a body's data, not its framing.
  void brought(std::size_t n);
  // What the holder expects to reach (a declared length): the room held
  // for its client when it is refused.
  void expect(std::size_t n);
  // The holder has all it grows to (a whole body): it gives way no more,
  // and room held for it after a refusal goes to others.
  void finished();
  // A body's lease, whose speed carries to its client's next bodies: when
  // it ends unfinished and slow, or its own client ends it before it could
  // be judged (abandoned), it marks its client with the speed it showed
  // (what it brought over the time it lived, for the latter): the client's
  // bodies for kRememberMark after are judged at once, presumed no faster
  // than that over their first second, until one of them is whole
  // (finished). Called when the lease is made.
  void carry_speed();
  // The holder's own client ended it (closed its connection) before it
  // was whole.
  void abandoned();
  // BodyBudgetHold: the holder holds what it has and waits; it gives way
  // through `give_way`, after every holder that still grows could.
  void park(std::function<void()> give_way) override;

  // Leaves the waiting list (its resume will not run); true when the room
  // was granted meanwhile.
  bool stop_waiting();
  // The holder is judged from its first byte, whatever the budget's
  // judge_after (an answer waiting for its reader).
  void judge_at_once();

  std::size_t held() const;
  const std::string& client() const { return client_; }
  // Whether it is slow: slower than kGiveWayRate once judged (after its
  // first second, or at once) (a body ended for room while slow is "too
  // slow", a faster one only "busy").
  bool slow();

 private:
  friend class SharedBudget;
  bool slow(Clock::time_point now);  // (the budget's mutex held)

  SharedBudget& budget_;
  const std::string client_;
  // The budget's mutex guards the rest.
  ArrivalWindow window_;
  std::function<void()> give_way_;
  std::function<void()> resume_;
  std::size_t held_ = 0;   // charged, in steps
  std::size_t exact_ = 0;  // what was asked for
  std::size_t want_ = 0;   // while waiting
  std::size_t expected_ = 0;
  std::size_t total_ = 0;  // what it brought in all
  bool ending_ = false;
  bool waiting_ = false;
  bool parked_ = false;
  bool judged_at_once_ = false;
  bool carries_speed_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
  std::optional<double> carried_rate_;  // its client's mark when it began
  // Waiting for holders' first second to pass or for holders to be done
  // (SharedBudget's serve_awaiting): until then, and since when.
  std::optional<Clock::time_point> awaits_until_;
  Clock::time_point awaits_since_{};
  Clock::time_point parked_at_{};
  std::list<BudgetLease*>::iterator in_client_;
  std::list<BudgetLease*>::iterator in_waiting_;
  std::optional<SharedBudget::Places::iterator> place_;  // the place it took
};

// `percent` (clamped to 1..100) of `total`, without overflow.
std::size_t percent_of(std::size_t total, int percent);

}  // namespace zantrel::web::detail
