#pragma once
// The server-wide budget of request bodies in flight, and of answers that
// wait for a slow reader (ServerOptions::body_budget_bytes); one client
// address holds at most its share of it. Internal to the engine.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/http/request.h"

namespace zantrel::web::detail {

class BodyBudget {
 public:
  BodyBudget(std::size_t limit, std::size_t per_client) : limit_(limit), per_client_limit_(per_client) {}
  // False when `n` more would pass the server's budget or the client's share.
  bool take(const std::string& client, std::size_t n);
  // Counts memory that is taken already (an answer computed for a client
  // that does not read it), however full the budget is.
  void charge(const std::string& client, std::size_t n);
  void give(const std::string& client, std::size_t n);

 private:
  const std::size_t limit_;
  const std::size_t per_client_limit_;
  std::mutex mutex_;
  std::size_t used_ = 0;
  std::unordered_map<std::string, std::size_t> per_client_;
};

// One request's (or one pending answer's) part of the budget, counted
// against its client; given back when it ends.
struct BudgetLease final : BodyBudgetHold {
  BudgetLease(BodyBudget& b, std::string c) : budget(b), client(std::move(c)) {}
  ~BudgetLease() override { budget.give(client, held); }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  bool take_more(std::size_t n) override { return grow_to(held + n); }
  // Holds at least `n` in all; taken in steps for bodies of unknown length.
  bool grow_to(std::size_t n);
  void charge(std::size_t n) {
    budget.charge(client, n);
    held += n;
  }
  BodyBudget& budget;
  const std::string client;
  std::size_t held = 0;
};

// `percent` (clamped to 1..100) of `total`, without overflow.
std::size_t percent_of(std::size_t total, int percent);

}  // namespace zantrel::web::detail
