#pragma once
// The connections that count against max_connections, by client (the
// server's, under the server's lock; server_core.h): how many each client
// holds, which of them are kept alive between requests and since when, and
// so which makes room for a newcomer. Internal to the engine.
//
// Each step costs O(log c) in the clients c, so an accept storm on 16,384
// slots never walks the connections. A connection's entry as kept alive is
// not taken out when its next request begins (that would cost the server's
// lock on every request's first byte): it is dropped when it is met no
// longer idle since the time it holds (idlest), replaced when the
// connection is kept alive again, and gone with the connection; so a
// connection has one entry at most, and each is dropped once (amortised
// O(log c) for idlest).
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "server/http/connection.h"

namespace zantrel::web::detail {

class ConnectionPlaces {
 public:
  // Connections counted, and those of `client`.
  int counted() const { return counted_; }
  int held_by(const std::string& client) const;

  // `c` counts from now on (once).
  void add(Connection& c);
  // `c` counts no longer; nothing when it did not.
  void remove(Connection& c);
  // `c` waits for its next request, kept alive after an answer since its
  // idle_since().
  void kept_alive(Connection& c);

  // The connection kept alive between requests that goes first for a
  // newcomer: of the clients keeping one alive, the one holding the most
  // connections, and its connection idle longest; among clients holding as
  // many, the connection idle longest. nullptr when none is kept alive.
  Connection* idlest();
  // `c` is no longer idle between requests, though its phase says so yet
  // (its next request has come): its entry goes, until it is kept alive
  // again.
  void not_idle(Connection& c);
  // The connections of the client holding the most, in the order they
  // came, and how many (nullptr when none).
  const std::list<Connection*>* biggest(int& most) const;

 private:
  struct Kept {
    Connection* connection;
    Clock::time_point since;
  };
  // One client's: its connections in the order they came, and those kept
  // alive in the order they became idle (the entries of connections no
  // longer idle among them until met).
  struct Holder {
    std::list<Connection*> connections;
    std::list<Kept> kept;
  };
  struct Slot {
    Holder* holder;
    std::list<Connection*>::iterator among_connections;
    std::optional<std::list<Kept>::iterator> kept;
  };
  // Clients by what they hold, the most first.
  struct ByHeld {
    std::size_t held;
    Holder* holder;
    bool operator<(const ByHeld& o) const { return held != o.held ? held > o.held : holder < o.holder; }
  };
  // Clients keeping a connection alive: the most held first, then the
  // connection idle longest.
  struct ByIdle {
    std::size_t held;
    Clock::time_point since;
    Holder* holder;
    bool operator<(const ByIdle& o) const {
      if (held != o.held) return held > o.held;
      if (since != o.since) return since < o.since;
      return holder < o.holder;
    }
  };

  // Changes `h` through `change`, keeping the orders: its keys go before,
  // come back after.
  template <class Change>
  void change(Holder& h, Change&& change);

  std::unordered_map<std::string, Holder> holders_;
  std::unordered_map<const Connection*, Slot> slots_;
  std::set<ByHeld> by_held_;
  std::set<ByIdle> by_idle_;
  int counted_ = 0;
};

}  // namespace zantrel::web::detail
