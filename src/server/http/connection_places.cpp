/*
 * Counts each client's connections against the caps and picks the kept-alive connection to close
 * for a newcomer. Each Holder keeps its connections and kept-alive entries in lists, and by_held_
 * and by_idle_ index holders by those lists. Every change to a Holder goes through change, so the
 * keys stay current. slots_ maps a connection to its list positions, so removal needs no search.
 */
#include "server/http/connection_places.h"

namespace zantrel::web::detail {

int ConnectionPlaces::held_by(const std::string& client) const {
  const auto it = holders_.find(client);
  return it == holders_.end() ? 0 : static_cast<int>(it->second.connections.size());
}

template <class Change>
void ConnectionPlaces::change(Holder& h, Change&& change) {
  // Keys are erased with the values from before the change, because a std::set element must not be
  // altered in place; a holder with an empty list has no key in that set.
  if (!h.connections.empty()) by_held_.erase({h.connections.size(), &h});
  if (!h.kept.empty()) by_idle_.erase({h.connections.size(), h.kept.front().since, &h});
  change();
  if (!h.connections.empty()) by_held_.insert({h.connections.size(), &h});
  if (!h.kept.empty()) by_idle_.insert({h.connections.size(), h.kept.front().since, &h});
}

void ConnectionPlaces::add(Connection& c) {
  if (slots_.count(&c)) return;
  Holder& h = holders_[c.client()];
  change(h, [&] {
    h.connections.push_back(&c);
    slots_.emplace(&c, Slot{&h, std::prev(h.connections.end()), std::nullopt});
  });
  ++counted_;
}

void ConnectionPlaces::remove(Connection& c) {
  const auto slot = slots_.find(&c);
  if (slot == slots_.end()) return;
  Holder& h = *slot->second.holder;
  change(h, [&] {
    h.connections.erase(slot->second.among_connections);
    if (slot->second.kept) h.kept.erase(*slot->second.kept);
  });
  slots_.erase(slot);
  --counted_;
  // Erased only after change has run, since change still reads the holder; by then the holder has
  // no key in either set.
  if (h.connections.empty()) holders_.erase(c.client());
}

void ConnectionPlaces::kept_alive(Connection& c) {
  const auto slot = slots_.find(&c);
  if (slot == slots_.end()) return;
  Holder& h = *slot->second.holder;
  change(h, [&] {
    if (slot->second.kept) h.kept.erase(*slot->second.kept);
    h.kept.push_back({&c, c.idle_since()});
    slot->second.kept = std::prev(h.kept.end());
  });
}

Connection* ConnectionPlaces::idlest() {
  // The first key is the holder with the most connections, ties going to the oldest entry: a
  // holder of 4 idle since t=9 comes before one of 3 idle since t=2. Stale fronts are popped until
  // a live one is met.
  while (!by_idle_.empty()) {
    Holder& h = *by_idle_.begin()->holder;
    const Kept& k = h.kept.front();
    Connection* c = k.connection;
    if (c->state() == Connection::State::idle && c->idle_since() == k.since) return c;
    // Its next request has begun since (or it is closing, or kept alive
    // again and about to say so): met, dropped.
    change(h, [&] {
      h.kept.pop_front();
      slots_.at(c).kept.reset();
    });
  }
  return nullptr;
}

void ConnectionPlaces::not_idle(Connection& c) {
  const auto slot = slots_.find(&c);
  if (slot == slots_.end() || !slot->second.kept) return;
  Holder& h = *slot->second.holder;
  change(h, [&] {
    h.kept.erase(*slot->second.kept);
    slot->second.kept.reset();
  });
}

const std::list<Connection*>* ConnectionPlaces::biggest(int& most) const {
  most = 0;
  if (by_held_.empty()) return nullptr;
  const Holder& h = *by_held_.begin()->holder;
  most = static_cast<int>(h.connections.size());
  return &h.connections;
}

}  // namespace zantrel::web::detail
