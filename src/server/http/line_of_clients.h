#pragma once
// The server's own line of connections taken from the listen queue that
// wait for their turn (server.cpp). The clients take turns, in the order
// they came into the line, and a turn serves the oldest of one client's:
// a client with one connection waiting is served after at most one of each
// other client's, however many those hold in the line (a single line, the
// oldest first, had an upload from a new address wait behind the 16,384
// unfinished heads of 256 addresses taken before it). A client that leaves
// the line (its last served) and comes back takes its turn at the back.
//
// The entries that had sent nothing when taken are kept in the order they
// came, for look_again(): the newest of them are looked at again, and one
// may be taken out of the line at once.
//
// Not thread-safe: the acceptor's strand alone uses it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zantrel::web::detail {

template <class T>
class LineOfClients {
 public:
  // What a look at an entry found.
  enum class Look { unseen, seen, taken };

  // `item` of `client` at the back of its client's line; `unseen`: it had
  // sent nothing yet.
  void push(const std::string& client, T item, bool unseen) {
    const std::uint64_t id = next_id_++;
    items_.emplace(id, Entry{client, std::move(item)});
    auto [queue, fresh] = queues_.try_emplace(client);
    if (fresh) turns_.push_back(client);
    queue->second.push_back(id);
    if (unseen) unseen_.push_back(id);
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // The next to serve: the oldest of the client whose turn it is.
  std::optional<T> pop() {
    while (!turns_.empty()) {
      std::string client = std::move(turns_.front());
      turns_.pop_front();
      const auto queue = queues_.find(client);
      std::optional<T> out;
      // Ids of entries taken out by look_again() are passed over here.
      while (!queue->second.empty() && !out) {
        const auto entry = items_.find(queue->second.front());
        queue->second.pop_front();
        if (entry == items_.end()) continue;
        out.emplace(std::move(entry->second.item));
        items_.erase(entry);
      }
      if (queue->second.empty()) {
        queues_.erase(queue);
      } else {
        turns_.push_back(std::move(client));
      }
      if (out) return out;
    }
    return std::nullopt;
  }

  // Of the entries unseen so far, the newest `most`, newest first:
  // `look(client, item)` says whether it is still unseen, seen (it stays in
  // the line, never looked at again) or taken (the caller took the item;
  // it leaves the line).
  template <class Looker>
  void look_again(int most, Looker&& look) {
    int looked = 0;
    for (std::size_t i = unseen_.size(); i-- > 0 && looked < most;) {
      const auto entry = items_.find(unseen_[i]);
      if (entry == items_.end()) {  // served meanwhile
        unseen_.erase(unseen_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      ++looked;
      const Look found = look(entry->second.client, entry->second.item);
      if (found == Look::unseen) continue;
      if (found == Look::taken) items_.erase(entry);
      unseen_.erase(unseen_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // The oldest served meanwhile (the look above starts from the newest).
    while (!unseen_.empty() && !items_.count(unseen_.front())) unseen_.pop_front();
  }

  void clear() {
    items_.clear();
    queues_.clear();
    turns_.clear();
    unseen_.clear();
  }

 private:
  struct Entry {
    std::string client;
    T item;
  };
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, Entry> items_;  // those waiting, by id
  // Each waiting client's ids, the oldest first (ids taken out by
  // look_again() stay until passed over), and the clients' turns.
  std::unordered_map<std::string, std::deque<std::uint64_t>> queues_;
  std::deque<std::string> turns_;
  std::deque<std::uint64_t> unseen_;  // in the order they came
};

}  // namespace zantrel::web::detail
