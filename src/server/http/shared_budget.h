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
// computed for a client that does not read it.
//
// The budget keeps the state: each client's leases and what they hold, each
// lease's speed (its ArrivalWindow) and declared length, the leases waiting
// for room in the order they asked, the line of refused clients' places with
// the room held for them, the clients' marks and those that came back too
// soon. Who gives way, when and at what cost is give_way_policy.h's. A step
// is weighed by the budget's figures alone (its client's share; the room
// free beyond what waiting leases and the places ahead of its client are
// owed), so a step that fits costs no look at the other holders. Only when
// room must be made (a step that does not fit, `serve` finding charged
// memory over the limit or leases awaiting holders) does the budget take a
// snapshot of its holders under its lock and ask the policy; it carries out
// what the policy decides: the holders it names give way, in its order,
// through their `give_way` (a reading body answers 503 with Retry-After, 408
// when it was too slow to go on anyway; a body waiting for room 503 with
// Retry-After; a head or an answer closes its connection); the asker waits
// (its time not counted) for the room, which is granted to the waiting
// leases in their order (their `resume` runs), or is refused, its client
// given a place in the line or not.
//
// Thread-safe. `give_way` and `resume` run on whichever thread changed the
// budget, never under its lock; they must not block.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/http/give_way_policy.h"
#include "server/http/request.h"
#include "server/http/wire.h"

namespace zantrel::web::detail {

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
  // Its speed: in its first second, what it brought, with the rest of
  // that second to come at a presumed speed, and from half of it on no
  // more than what it brought since its first slot, so that a burst with
  // its start counts for half a second only; after it, the lower of its
  // speed over the window (over its active time while that is shorter) and
  // over its last second, so that a burst counts for a second only.
  give_way::Pace pace(Clock::time_point now) { return pace_over(active(now)); }
  // The same, `active` being its time since it began, pauses left out.
  give_way::Pace pace_over(Clock::duration active);
  // Bytes a second, `presumed` for the rest of its first second.
  double rate(Clock::time_point now, double presumed = 0) { return pace(now).at(presumed); }

 private:
  static constexpr auto kSlot = std::chrono::milliseconds(250);
  static constexpr std::size_t kSlots = static_cast<std::size_t>(kSpeedWindow / kSlot);
  static constexpr std::size_t kSlotsASecond = static_cast<std::size_t>(std::chrono::seconds(1) / kSlot);
  // Moves the window on to `slot` (its slots since the latest emptied).
  void advance(int64_t slot) {
    if (slot > slot_) move_to(slot);
  }
  void move_to(int64_t slot);

  Clock::time_point start_;
  Clock::duration paused_for_{0};
  std::optional<Clock::time_point> paused_at_;
  std::array<uint32_t, kSlots> slots_{};
  int64_t slot_ = 0;  // the slot of the latest arrival or look
  std::size_t sum_ = 0;
};

class BudgetLease;

// How long a holder that cannot wait for good (a request thread in
// hold_at_least, a download paused for its next block) waits for room that
// is being made for it.
inline constexpr auto kTakeMoreWait = std::chrono::seconds(5);

class SharedBudget : public std::enable_shared_from_this<SharedBudget> {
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
  // Now and then (the server's sweep): lets lapsed places go, looks again
  // for the leases that await holders, grants waiting leases the room that
  // came free meanwhile, and ends holders (as the policy picks them, parked
  // ones aside) while charged memory leaves the budget over its limit.
  void serve();

 private:
  friend class BudgetLease;
  struct Client {
    std::size_t held = 0;
    std::size_t ending = 0;  // held by its leases that are giving way
    std::list<BudgetLease*> leases;
    std::uint64_t order = 0;  // give_way::Client::order: clients_counted_ when it was counted
  };
  // A refused client's place in the line for room that frees.
  struct Place {
    std::string client;
    std::size_t asked;     // what its refused body was to take (at most its share)
    std::size_t amount;    // room held for it now (0 once forfeited or no longer due)
    Clock::time_point at;  // its latest refusal
    int refusals = 1;
    BudgetLease* lease = nullptr;  // the lease that took it
    bool forfeited = false;        // it came back too soon
  };
  using Places = std::list<Place>;
  enum class Ask { granted, waiting, refused };

  // `lease` as the policy sees it at `now`, made or written into `h`
  // (mutex_ held).
  static give_way::Holder view(BudgetLease& lease, Clock::time_point now);
  static void fill(give_way::Holder& h, BudgetLease& lease, Clock::time_point now);
  // Its place as the policy sees it.
  static give_way::Place view(const Place& p) { return {p.at, p.refusals, p.lease != nullptr, p.forfeited}; }
  // A client marked by a body of its (see BudgetLease::carry_speed), with
  // the speed that body showed, and when (mutex_ held); marks older than
  // kRememberMark are forgotten.
  void mark(const std::string& client, double rate, Clock::time_point now);
  // A client whose body gave way for room (give_way::leaves_note), unless
  // it is marked (mutex_ held).
  void note(const std::string& client, Clock::time_point now);
  void forget_marks(Clock::time_point now);
  Ask ask(BudgetLease& lease, std::size_t more, bool may_wait, std::vector<std::function<void()>>& to_end);
  // Room held for others' places, as `client` (of `lease`) sees it
  // (mutex_ held).
  std::size_t held_for_others(const std::string& client, Clock::time_point now) const;
  // Places that lapsed go (mutex_ held).
  void lapse(Clock::time_point now);
  // Asks the policy which leases give way for `need` more bytes for
  // `asker`, which asks for `asking` more (none: the budget itself, over
  // its limit), and ends them when they make the room (mutex_ held).
  give_way::Found make_room(BudgetLease* asker, std::size_t asking, std::size_t need,
                            std::vector<std::function<void()>>& to_end);
  // `lease` gives way (`for_room`: to make room for others, not refused
  // itself): its give_way goes to `to_end` (mutex_ held).
  void end(BudgetLease& lease, std::vector<std::function<void()>>& to_end, bool for_room = false);
  // Waiting leases that await holders' first second or holders to be done
  // (give_way::Verdict::await): room made for them once it may be, or,
  // with nothing to wait for or their wait over, refused (mutex_ held).
  void serve_awaiting(Clock::time_point now, std::vector<std::function<void()>>& to_end);
  void take(BudgetLease& lease, std::size_t n);
  // Gives `n` of `lease`'s back and grants waiting leases in their order,
  // past those that took their places and wait behind room held before
  // them (mutex_ held); their `resume` goes to `to_resume`.
  void give(BudgetLease& lease, std::size_t n, std::vector<std::function<void()>>& to_resume);
  void serve_waiting(Clock::time_point now, std::vector<std::function<void()>>& to_resume);
  // A refusal of `lease`'s client, `amount` to hold for it: a place, unless
  // the policy says it gets none (mutex_ held).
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
  // Whether no place before the one `lease` took holds room for a body
  // being read: those before it that hold room, if any, are held for
  // clients not back yet (mutex_ held).
  bool clear_ahead(const BudgetLease& lease) const;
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
  std::uint64_t clients_counted_ = 0;  // clients counted so far (each numbered as it is)
  std::list<BudgetLease*> waiting_;
  // Places, oldest first, and the room held for them in all.
  Places places_;
  std::unordered_map<std::string, Places::iterator> place_of_;
  std::size_t reserved_ = 0;
  // Marked clients (whose latest body, of a lease that carries its speed,
  // ended unfinished and slow, or was ended by its client before it could
  // be judged): the speed that body showed, and when; and noted ones
  // (whose latest body gave way for room), as notes.
  struct Mark {
    double rate;
    Clock::time_point at;
    bool note = false;
  };
  std::unordered_map<std::string, Mark> marks_;
  // Clients that came back before their Retry-After, and when.
  std::unordered_map<std::string, Clock::time_point> too_soon_;
  // The snapshot make_room asks the policy with, and the lease of each of
  // its holders (kept to reuse their memory).
  give_way::Snapshot snapshot_;
  std::vector<BudgetLease*> snapshot_leases_;
};

// One holder's part of a budget, counted against its client; given back
// when it ends.
class BudgetLease final : public BodyBudgetHold {
 public:
  using Clock = SharedBudget::Clock;
  enum class Grant { granted, waiting, refused };

  // `give_way` ends the holder to make room for others (when the policy
  // picks it, give_way_policy.h); without one the lease is never chosen.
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
  void shrink_to(std::size_t n) override;
  // The holder brought `n` bytes (its speed and what it has still to
  // bring, give_way_policy.h): a body's data, not its framing.
  void brought(std::size_t n);
  // What the holder expects to reach (a declared length): the room held
  // for its client when it is refused.
  void expect(std::size_t n);
  // What the holder will take in memory once whole, where that is more
  // than its length (a form: its parts' records and size classes): the
  // room held for its client when it is refused, instead of its length.
  void expect_room(std::size_t n);
  // The holder has all it grows to (a whole body): it gives way no more,
  // and room held for it after a refusal goes to others.
  void finished();
  // A body's lease, whose speed carries to its client's next bodies: when
  // it ends unfinished and slow, or its own client ends it before it could
  // be judged (abandoned), it marks its client with the speed it showed
  // (what it brought over the time it lived, for the latter): the client's
  // bodies for kRememberMark after are judged at once, presumed no faster
  // than that over their first second, until one of them is whole
  // (finished). One that gave way for room marks its client only when it
  // was too slow to go on anyway; else it leaves a note: the client's
  // bodies are judged at once, presumed to bring kGiveWayRate, and get no
  // place when refused. Called when the lease is made.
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

  std::size_t held() const override;
  const std::string& client() const { return client_; }
  // Whether it is slow: slower than kGiveWayRate once judged (after its
  // first second, or at once).
  bool slow();
  // Whether it is too slow to go on: slower than kLeastPresumedRate once
  // judged (a body ended for room while so is "too slow", any other only
  // "busy").
  bool too_slow();

 private:
  friend class SharedBudget;

  SharedBudget& budget_;
  const std::string client_;
  // The budget's mutex guards the rest.
  ArrivalWindow window_;
  std::function<void()> give_way_;
  std::function<void()> resume_;
  std::size_t exact_ = 0;  // what was asked for
  // What the policy sees of it: what it holds (in steps), waits to hold,
  // declared and brought, its states and its client's mark (its speed and
  // age are read from window_ when it is looked at).
  give_way::Holder state_;
  std::list<BudgetLease*>::iterator in_client_;
  std::list<BudgetLease*>::iterator in_waiting_;
  std::optional<SharedBudget::Places::iterator> place_;  // the place it took
};

// `percent` (clamped to 1..100) of `total`, without overflow.
std::size_t percent_of(std::size_t total, int percent);

}  // namespace zantrel::web::detail
