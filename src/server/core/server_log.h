#pragma once
// The server log and its live-event fan-out: one ServerLog per server,
// which every service that writes log lines is given.
//
//   ServerLog log;
//   add_log(log, "Models loaded successfully!", "success");
//
// add_log keeps the entry in the log ring (ServerLog::recent, the last 500
// entries), prints "[HH:MM:SS] [sym] message" on standard output as one whole
// line, and hands the entry to every live-event subscriber.
// _fire_watchlist_alert sends an alert event to the subscribers only.
//
// An event stream subscribes, drains its queue, and unsubscribes when done:
//
//   auto queue = subscribe(log);
//   while (open) {
//     queue->sleep_for(500ms);                     // or wait_for: early for a record
//     for (const auto& record : queue->drain()) send(dump_compact(*record));
//   }
//   unsubscribe(log, queue);
//
// A stream that holds no thread (one the server's event loop pulls) gives a
// waker instead of waiting, and drains when it is called:
//
//   auto queue = subscribe(log, [wake] { wake->notify(); });
//
// The waker is called (on the publishing thread, outside any lock here) for
// the first record after the subscription and after each drain, and not
// again until the next drain: a burst of records wakes each stream once, and
// a record costs nothing per subscriber whose stream is woken already.
//
// Each subscriber's queue holds at most 100 records; a full queue loses its
// oldest record when a new one arrives, so a slow reader never slows a writer.
// A writer's cost does not grow with the number of subscribers: records go
// once into a shared window of the last 100, each with its compact JSON
// text made once (drain_texts), and each subscriber reads the part of it
// that is newer than its own position. A waiting stream is woken by the
// first record after its last drain, not by every record.
//
// Every function here may be called from any thread while its log lives.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/line_rate_limit.h"
#include "server/core/log_ring.h"

namespace zantrel::server {

// One watchlist match of a recognised image (alert_id, plate,
// watchlist_plate, label, confidence in that order). `confidence` is the
// recogniser's percent as the plate result holds it (integer or real).
struct WatchlistHit {
  int64_t alert_id = 0;
  std::string plate;
  std::string watchlist_plate;
  std::string label;
  Json confidence = 0;

  Json to_json() const;
};

// A record handed to event streams: a LogEntry or a WatchlistAlertEvent as
// JSON, shared by every subscriber that receives it.
using LiveRecord = std::shared_ptr<const Json>;

// A record as the subscribers read it: the record and its compact JSON
// text (dump_compact), made once however many streams send it.
struct LiveText {
  LiveRecord record;
  std::string text;
};

class SubscriberList;

// One event stream's queue. Its list must outlive it.
class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  static constexpr std::size_t capacity = 100;

  // Takes every queued record, oldest first (at most `capacity`: older ones
  // were dropped when the queue was full).
  std::vector<LiveRecord> drain();
  // The same, each record with its compact text, the oldest first as far
  // as their texts come to `most_bytes` (one record at least); `more` says
  // whether records are left, for the next call (the stream is not woken
  // for them: it asks again itself).
  std::vector<std::shared_ptr<const LiveText>> drain_texts(std::size_t most_bytes, bool& more);
  // Number of records waiting.
  std::size_t size() const;
  // Returns at once when records wait; otherwise waits until one is queued,
  // the subscriber is woken (wake(), wake_all_subscribers()) or `timeout`
  // passes. True when records wait. (Woken by the first record after each
  // drain: a stream that drains at once follows every record.)
  bool wait_for(std::chrono::milliseconds timeout);
  // Waits the whole `timeout` unless woken (for a stream that drains at a
  // fixed pace and must still end promptly at shut-down). True when records wait.
  bool sleep_for(std::chrono::milliseconds timeout);
  // Makes a current or the next wait_for return at once.
  void wake();

 private:
  friend class SubscriberList;
  Subscriber(SubscriberList& list, std::function<void()> waker) : list_(list), waker_(std::move(waker)) {}
  // Under the list's mutex: the next record calls the waker.
  void arm();
  // Under the list's mutex: the records not yet drained are handed to
  // `take`, which says how many it took; once all are taken, the next
  // record wakes the stream again.
  template <class Take>
  void take(Take&& take);
  SubscriberList& list_;
  const std::function<void()> waker_;
  uint64_t next_ = 0;  // sequence number of the first record not yet drained
  bool woken_ = false;
  bool listed_ = false;  // in the list (subscribed, not yet unsubscribed)
  bool armed_ = false;   // listed in the list's armed_
};

// The live-event subscribers and the window of recent records they read.
class SubscriberList {
 public:
  // With a waker, see the top of this file.
  std::shared_ptr<Subscriber> subscribe(std::function<void()> waker = nullptr);
  // Removes the queue; does nothing when it is not (or no longer) listed.
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  std::size_t size() const;
  // Appends a record to every listed queue.
  void publish(LiveRecord record);
  // Wakes every waiting stream (for shut-down).
  void wake_all();

 private:
  friend class Subscriber;
  // Guards the subscriber lists and every subscriber's queue.
  mutable std::mutex mutex_;
  // Waiting streams sleep on one condition; a new record wakes them all.
  std::condition_variable records_arrived_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  // The subscribers with a waker whose streams wait: the next record wakes
  // them (and takes them off this list until they drain).
  std::vector<std::shared_ptr<Subscriber>> armed_;
  std::atomic<std::size_t> count_{0};  // subscribers_.size(), read without the lock
  std::deque<std::shared_ptr<const LiveText>> window_;  // the last `Subscriber::capacity` records
  uint64_t published_ = 0;             // records published so far
  int waiting_ = 0;                    // subscribers blocked in wait_for with nothing queued
};

// The rate limits of add_client_log, one per kind of line.
class ClientLineLimits {
 public:
  LineRateLimit::Turn admit(std::string_view kind);

 private:
  std::mutex mutex_;  // guards limits_
  std::map<std::string, LineRateLimit, std::less<>> limits_;  // nodes stay where they are
};

// The server log: the ring of recent entries, the live-event subscribers
// and the rate limits of the lines clients can cause. Lines go in through
// add_log, add_client_log and _fire_watchlist_alert (below); event streams
// follow it through subscribe.
class ServerLog {
 public:
  ServerLog() = default;
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // The newest `limit` entries (all when fewer), oldest first.
  std::vector<LogEntry> recent(std::size_t limit = LogRing::capacity) const { return ring_.last(limit); }
  // A page of them (GET /api/logs): the newest `asked`, held to 1 to the
  // ring's capacity; kPageFallback when none are asked for.
  static constexpr int64_t kPageFallback = 100;
  std::vector<LogEntry> page(int64_t asked) const {
    return recent(static_cast<std::size_t>(std::clamp<int64_t>(asked, 1, LogRing::capacity)));
  }
  std::size_t size() const { return ring_.size(); }
  // Live-event subscribers now.
  std::size_t subscribers() const { return subscribers_.size(); }
  // The turn of one line of `kind` that a client can cause (the rate limit
  // of add_client_log, for writers of their own such as the MCP bridge).
  LineRateLimit::Turn admit_client_line(std::string_view kind) { return client_lines_.admit(kind); }

 private:
  friend void add_log(ServerLog&, std::string_view, std::string_view);
  friend void _fire_watchlist_alert(ServerLog&, const WatchlistHit&, std::optional<int64_t>);
  friend std::shared_ptr<Subscriber> subscribe(ServerLog&, std::function<void()>);
  friend void unsubscribe(ServerLog&, const std::shared_ptr<Subscriber>&);
  friend void wake_all_subscribers(ServerLog&);

  LogRing ring_;                   // the last 500 entries (its own lock)
  SubscriberList subscribers_;     // live-event subscribers of entries and watchlist alerts (its own lock)
  ClientLineLimits client_lines_;  // rate limits of client-caused lines (its own lock)
};

// Live events: a queue that follows the log from now on (see the top of
// this file), its end, and every waiting stream woken (for shut-down).
std::shared_ptr<Subscriber> subscribe(ServerLog& log, std::function<void()> waker = nullptr);
void unsubscribe(ServerLog& log, const std::shared_ptr<Subscriber>& s);
void wake_all_subscribers(ServerLog& log);

// Text that came from a client (a region, a watchlist label, a model name,
// an error that quotes one) as it may appear in a log entry, a live event or
// on the console: control characters escaped (no forged lines, no terminal
// sequences) and cut after kClientTextChars characters with an ellipsis
// (escape_controls). Every such text goes through it before it reaches
// add_log, an event or standard output/error.
inline constexpr std::size_t kClientTextChars = 200;
std::string client_text(std::string_view text);

// Level symbols of the console line: info "i", success "+", error "x",
// warning "!", anything else "i".
std::string_view level_symbol(std::string_view level);

// Logs one entry (see the top of this file). Any level text is kept as
// given. Bytes of the message that are not UTF-8 are shown as U+FFFD on the
// console; the entry keeps the message as given.
void add_log(ServerLog& log, std::string_view message, std::string_view level = "info");

// add_log for a line a client can cause at will (a failed upload, a refused
// request), limited in rate per `kind` (the line's own prefix, such as
// "ANPR error: "): the first lines of each 10 s go out, the rest are
// counted, and the next line written after them is preceded by
// `kind` + "<N> more like this" at the same level (LineRateLimit).
void add_client_log(ServerLog& log, std::string_view kind, std::string_view message, std::string_view level);

// Sends {timestamp, full_timestamp, message "WATCHLIST ALERT: <plate>
// [<label>]", level "alert", alert: the hit, detection_id} to the
// subscribers; no ring entry, no console line. The watchlist's texts (plate
// and label, a client's) go out through client_text.
void _fire_watchlist_alert(ServerLog& log, const WatchlistHit& hit, std::optional<int64_t> detection_id);

}  // namespace zantrel::server
