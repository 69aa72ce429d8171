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
// leases hold never passes the budget. (BudgetLease::charge, for memory
// that exists already, is the one exception: an answer computed for a
// client that does not read it.)
//
// When the budget has no room for a step:
//  - a client at its share (per_client) is refused;
//  - otherwise the client holding the most gives way when it holds more
//    than the asking client: its slowest holders (fewest bytes a second
//    since they began, counted over a second at least; only those under
//    64 KiB a second, since a faster one soon ends by itself; before them,
//    parked holders: whole bodies whose requests wait) are ended, through their `give_way` (a body
//    answers 408, a head or an answer closes its connection), until what
//    they hold covers the step; the asking lease waits for that room,
//    which is granted to the waiting leases in their order (their `resume`
//    runs);
//  - otherwise (no client holds more, or nothing it holds may be ended)
//    the asking lease is refused, and its
//    client is noted: from its Retry-After on (kRetryAfter) and for
//    kRefusalHold after it, room that frees is held for the clients
//    refused before, in the order they were refused, so that a client that
//    waits its Retry-After is not beaten to the room by clients that come
//    back at once (a client that comes back sooner than its Retry-After is
//    noted anew, at the back).
//
// Thread-safe. `give_way` and `resume` run on whichever thread changed the
// budget, never under its lock; they must not block.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/http/request.h"

namespace zantrel::web::detail {

// The Retry-After of a refusal, and how long after it the room that frees
// is held for the client refused.
inline constexpr std::chrono::seconds kRetryAfter{1};
inline constexpr std::chrono::seconds kRefusalHold{2};

class BudgetLease;

class SharedBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit` bytes in all, `per_client` of them for one client; leases are
  // charged in multiples of `step`.
  SharedBudget(std::size_t limit, std::size_t per_client, std::size_t step);
  SharedBudget(const SharedBudget&) = delete;
  SharedBudget& operator=(const SharedBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t step() const { return step_; }
  // What the leases hold in all, and what one client's hold.
  std::size_t used() const;
  std::size_t held_by(const std::string& client) const;
  // Leases waiting for room.
  std::size_t waiting() const;
  // Grants waiting leases the room that has come free meanwhile (room held
  // for a refused client is given to others once its hold lapses, which
  // nothing else notices): the server calls it now and then.
  void serve();

 private:
  friend class BudgetLease;
  struct Client {
    std::size_t held = 0;
    std::size_t ending = 0;  // held by its leases that are giving way
    std::list<BudgetLease*> leases;
  };
  struct Refusal {
    std::string client;
    std::size_t amount;
    Clock::time_point at;
  };
  using Refusals = std::list<Refusal>;
  enum class Ask { granted, waiting, refused };

  Ask ask(BudgetLease& lease, std::size_t more, bool may_wait, std::vector<std::function<void()>>& to_end);
  // Room held for refused clients other than `client` (mutex_ held);
  // lapsed refusals are forgotten.
  std::size_t held_for_others(const std::string& client, Clock::time_point now);
  // Picks the leases that give way for `need` more bytes for `client`, or
  // none when they would not cover it (mutex_ held).
  bool make_room(const std::string& client, std::size_t need, std::vector<std::function<void()>>& to_end);
  void take(BudgetLease& lease, std::size_t n);
  // Gives `n` of `lease`'s back and grants waiting leases in their order
  // (mutex_ held); their `resume` goes to `to_resume`.
  void give(BudgetLease& lease, std::size_t n, std::vector<std::function<void()>>& to_resume);
  void serve_waiting(Clock::time_point now, std::vector<std::function<void()>>& to_resume);
  // Notes a refusal of `client`, at the back (mutex_ held).
  void refused(const std::string& client, std::size_t amount, Clock::time_point now);
  // `client` got room: its refusal is forgotten (mutex_ held).
  void claimed(const std::string& client);

  const std::size_t limit_;
  const std::size_t per_client_;
  const std::size_t step_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t ending_ = 0;    // held by leases that are giving way
  std::size_t promised_ = 0;  // what the waiting leases wait for
  std::unordered_map<std::string, Client> clients_;
  std::list<BudgetLease*> waiting_;
  // Refused clients, oldest first, and the room held for them.
  Refusals refusals_;
  std::unordered_map<std::string, Refusals::iterator> refused_by_client_;
  std::size_t reserved_ = 0;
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
  // BodyBudgetHold, on a request thread: grows by `bytes`, waiting a
  // moment when room is being made.
  bool take_more(std::size_t bytes) override;
  // Counts `n` more however full the budget is (memory taken already).
  void charge(std::size_t n);
  // Gives back what is held beyond `n` (rounded up to the budget's steps).
  void shrink_to(std::size_t n);
  // What the holder expects to reach (a declared length): the room held
  // for its client when it is refused.
  void expect(std::size_t n);
  // Replaces how the holder gives way (nullptr: it no longer may).
  void set_give_way(std::function<void()> give_way);
  // BodyBudgetHold: the holder holds what it has and waits; it gives way
  // through `give_way`, before any holder that still grows.
  void park(std::function<void()> give_way) override;

  // Leaves the waiting list (its resume will not run); true when the room
  // was granted meanwhile.
  bool stop_waiting();

  std::size_t held() const;
  const std::string& client() const { return client_; }

 private:
  friend class SharedBudget;
  // Bytes a second since the lease began (the budget's mutex).
  double rate(Clock::time_point now) const;

  SharedBudget& budget_;
  const std::string client_;
  const Clock::time_point since_ = Clock::now();
  // The budget's mutex guards the rest.
  std::function<void()> give_way_;
  std::function<void()> resume_;
  std::size_t held_ = 0;   // charged, in steps
  std::size_t exact_ = 0;  // what was asked for
  std::size_t want_ = 0;   // while waiting
  std::size_t expected_ = 0;
  bool ending_ = false;
  bool waiting_ = false;
  bool parked_ = false;
  std::list<BudgetLease*>::iterator in_client_;
  std::list<BudgetLease*>::iterator in_waiting_;
};

// `percent` (clamped to 1..100) of `total`, without overflow.
std::size_t percent_of(std::size_t total, int percent);

}  // namespace zantrel::web::detail
