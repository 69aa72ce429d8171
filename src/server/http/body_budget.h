#pragma once
// The server-wide budget of request bodies in flight, and of answers that
// wait for a slow reader (ServerOptions::body_budget_bytes); one client
// address holds at most its share of it. Internal to the engine.
//
// A body holds budget for what has arrived, taken in steps as its bytes
// come, and a small advance that is always granted (at most one per
// connection, so bounded by the connection caps). A body of declared
// length may reserve the rest of it at its start: a reservation lets a
// fast upload through without taking steps, and one that does not fit is
// refused before any body byte. A reservation lapses after a short hold
// (kReservationHold) when another body needs the room: from then on that
// body holds what has arrived, so a slow body of a huge declared length
// holds little, however long it lasts.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/http/request.h"

namespace zantrel::web::detail {

// How long a body's reservation of its declared length holds before other
// bodies may take its room.
inline constexpr std::chrono::seconds kReservationHold{2};

struct BudgetLease;

class BodyBudget {
 public:
  BodyBudget(std::size_t limit, std::size_t per_client) : limit_(limit), per_client_limit_(per_client) {}
  // False when `n` more would pass the server's budget or the client's
  // share, even after lapsed reservations gave back their room.
  bool take(const std::string& client, std::size_t n);
  // Counts memory that is taken already (an answer computed for a client
  // that does not read it, a body's advance), however full the budget is.
  void charge(const std::string& client, std::size_t n);
  void give(const std::string& client, std::size_t n);
  // What is held in all (charged and reserved).
  std::size_t used() const;

 private:
  friend struct BudgetLease;
  bool take_locked(const std::string& client, std::size_t n);
  void give_locked(const std::string& client, std::size_t n);
  // Gives back reservations held longer than kReservationHold (mutex_ held).
  void lapse_reservations();

  const std::size_t limit_;
  const std::size_t per_client_limit_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::unordered_map<std::string, std::size_t> per_client_;
  std::list<BudgetLease*> reserving_;  // leases with a reservation
};

// One request's (or one pending answer's) part of the budget, counted
// against its client; given back when it ends.
struct BudgetLease final : BodyBudgetHold {
  BudgetLease(BodyBudget& b, std::string c) : budget(b), client(std::move(c)) {}
  ~BudgetLease() override;
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  bool take_more(std::size_t n) override { return grow_to(held + n); }
  // Holds at least `n` in all (from its reservation first); taken in steps
  // beyond it.
  bool grow_to(std::size_t n);
  // Charges `n` however full the budget is (see BodyBudget::charge).
  void charge(std::size_t n);
  // Reserves up to `n` in all for a body of declared length; false when it
  // does not fit (nothing is reserved then).
  bool reserve(std::size_t n);

  BodyBudget& budget;
  const std::string client;
  std::size_t held = 0;  // charged (the budget's mutex)
  // Reserved beyond `held`, and since when (the budget's mutex).
  std::size_t reserved = 0;
  std::chrono::steady_clock::time_point reserved_at;
  std::list<BudgetLease*>::iterator place;  // in reserving_, while reserved > 0
};

// `percent` (clamped to 1..100) of `total`, without overflow.
std::size_t percent_of(std::size_t total, int percent);

}  // namespace zantrel::web::detail
