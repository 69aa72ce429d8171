/*
 * Keeps a bounded, mutex-guarded deque of log entries: append drops the oldest entry once capacity
 * is held, and readers copy the newest entries out under the same lock.
 */
#include "server/core/log_ring.h"

#include <algorithm>

namespace zantrel::server {

Json LogEntry::to_json() const {
  Json j(Json::value_t::object);
  auto& members = j.get_ref<Json::object_t&>();
  members.reserve(4);
  members.emplace_back("timestamp", timestamp);
  members.emplace_back("full_timestamp", full_timestamp);
  members.emplace_back("message", message);
  members.emplace_back("level", level);
  return j;
}

void LogRing::append(LogEntry entry) {
  LogEntry dropped;  // freed after the lock
  std::lock_guard lock(mutex_);
  // At capacity the oldest entry is moved out before the push, so the deque never grows past
  // capacity.
  if (entries_.size() == capacity) {
    dropped = std::move(entries_.front());
    entries_.pop_front();
  }
  entries_.push_back(std::move(entry));
}

std::vector<LogEntry> LogRing::last(std::size_t limit) const {
  std::lock_guard lock(mutex_);
  // A limit of 0 gives an empty vector; a limit of 3 with 10 entries copies entries 7 to 9, oldest
  // first.
  const std::size_t n = std::min(limit, entries_.size());
  return std::vector<LogEntry>(entries_.end() - static_cast<std::ptrdiff_t>(n), entries_.end());
}

std::size_t LogRing::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zantrel::server
