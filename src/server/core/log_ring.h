#pragma once
// The server's log ring: the last 500 log entries, oldest first, which
// GET /api/logs reads and add_log (server_log.h) appends to. Safe to use
// from any thread.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"

namespace zantrel::server {

// One log entry: timestamp ("%H:%M:%S"), full_timestamp (local ISO form,
// the fraction left out at zero microseconds), message, level, in that order.
struct LogEntry {
  std::string timestamp;
  std::string full_timestamp;
  std::string message;
  std::string level;

  Json to_json() const;
};

// The log ring: the last `capacity` entries, oldest first.
class LogRing {
 public:
  static constexpr std::size_t capacity = 500;

  void append(LogEntry entry);
  // The last `limit` entries (all when fewer), oldest first; the ring is unchanged.
  std::vector<LogEntry> last(std::size_t limit) const;
  std::vector<LogEntry> entries() const { return last(capacity); }
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // guards entries_
  std::deque<LogEntry> entries_;
};

}  // namespace zantrel::server
