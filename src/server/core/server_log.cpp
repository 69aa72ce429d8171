/*
 * Writes log entries to the ring, the console and the live-event subscribers, and runs the shared
 * window those subscribers read. publish puts each record into one window of at most
 * Subscriber::capacity records, numbered by published_. Each Subscriber keeps only next_, its own
 * position, and drains the part of the window from there on, so a reader that lags simply skips
 * records that have fallen out. Threaded streams wait on one condition variable, and event-loop
 * streams are woken through armed_, a list of wakers called once per drain. One mutex in the list
 * guards all of this state.
 */
#include "server/core/server_log.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <utility>

#include "common/console.h"
#include "common/line_rate_limit.h"
#include "common/text_format.h"
#include "common/timestamps.h"
#include "common/unicode.h"

namespace zantrel::server {
namespace {

struct Stamp {
  std::string timestamp;
  std::string full_timestamp;
};

// The local time now, as iso_local writes it. The calendar part is worked out
// once per second and thread (the C library's conversion takes a process-wide
// lock); the microseconds are added to it.
Stamp stamp_now() {
  using namespace std::chrono;
  const int64_t micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  int64_t seconds = micros / 1000000, fraction = micros % 1000000;
  // Before 1970 the remainder is negative and is moved into range: -1500000 µs gives seconds -1
  // and fraction -500000, which become -2 and 500000.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  // Per thread, not in the log: a cache of the clock's text only.
  thread_local int64_t cached_second = INT64_MIN;
  thread_local std::string cached_text;  // "YYYY-MM-DDTHH:MM:SS"
  if (seconds != cached_second) {
    cached_text = iso_local(system_clock::time_point(duration_cast<system_clock::duration>(std::chrono::seconds(seconds))));
    cached_second = seconds;
  }
  Stamp s;
  s.full_timestamp = cached_text;
  // On an exact second no fraction is appended; otherwise six digits follow a dot, so 42 µs gives
  // ".000042".
  if (fraction != 0) {
    // Eight bytes hold the dot, six digits and the terminator.
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(fraction));
    s.full_timestamp += buf;
  }
  // Characters 11 to 18 of "YYYY-MM-DDTHH:MM:SS" are HH:MM:SS, the short time of the console line.
  s.timestamp = cached_text.substr(11, 8);
  return s;
}

// The message with every byte sequence that is not UTF-8 shown as U+FFFD,
// so the console line is always UTF-8.
std::string console_text(std::string_view message) {
  // Valid text is copied as it is. Otherwise each decoded sequence is kept or replaced, and the
  // loop advances by the length the decoder reports.
  if (is_valid_utf8(message)) return std::string(message);
  std::string out;
  out.reserve(message.size() + 8);
  for (std::size_t i = 0; i < message.size();) {
    const Utf8Char c = utf8_decode(message, i);
    if (c.valid) out.append(message.substr(i, c.length));
    else out.append("\xEF\xBF\xBD");
    i += c.length;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- records

Json WatchlistHit::to_json() const {
  Json j = Json::object();
  j["alert_id"] = alert_id;
  j["plate"] = plate;
  j["watchlist_plate"] = watchlist_plate;
  j["label"] = label;
  j["confidence"] = confidence;
  return j;
}

// ---------------------------------------------------------------- subscribers

std::shared_ptr<Subscriber> SubscriberList::subscribe(std::function<void()> waker) {
  // Built with new because the constructor is private and only the list may call it.
  auto s = std::shared_ptr<Subscriber>(new Subscriber(*this, std::move(waker)));
  std::lock_guard lock(mutex_);
  s->next_ = published_;  // no replay: only records published from now on
  subscribers_.push_back(s);
  // Updated under the lock, so size() and publish's early exit can read it without locking.
  count_ = subscribers_.size();
  s->listed_ = true;
  // A subscriber with a waker is armed at once, so the first record after subscribing calls its
  // waker.
  s->arm();
  return s;
}

// Clearing listed_ makes any later arm() from a drain do nothing, and removing the subscriber from
// armed_ keeps later publishes from calling its waker.
void SubscriberList::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
  subscriber->listed_ = false;
  if (subscriber->armed_) {
    std::erase(armed_, subscriber);
    subscriber->armed_ = false;
  }
  count_ = subscribers_.size();
}

void Subscriber::arm() {
  // Skips a subscriber with no waker, one already armed (so armed_ holds it only once), and one
  // that has unsubscribed.
  if (!waker_ || armed_ || !listed_) return;
  armed_ = true;
  list_.armed_.push_back(shared_from_this());
}

std::size_t SubscriberList::size() const { return count_.load(); }

void SubscriberList::publish(LiveRecord record) {
  // The unlocked count avoids building the text when nobody listens. The check under the lock
  // catches a last unsubscribe that happens in between.
  if (!size()) return;
  auto kept = std::make_shared<LiveText>();
  kept->text = dump_compact(*record);
  kept->record = std::move(record);
  std::shared_ptr<const LiveText> dropped;  // released outside the lock
  bool wake = false;
  // The waiting streams this record wakes: those woken by an earlier one
  // and not yet drained are not on the list.
  std::vector<std::shared_ptr<Subscriber>> woken;
  {
    std::lock_guard lock(mutex_);
    if (subscribers_.empty()) return;
    // The window never grows past capacity. The oldest record leaves it, and dropped keeps that
    // record alive until the lock is released.
    if (window_.size() == Subscriber::capacity) {
      dropped = std::move(window_.front());
      window_.pop_front();
    }
    window_.push_back(std::move(kept));
    // The window covers the numbers from published_ - window_.size() to published_ - 1.
    ++published_;
    // The condition is notified only when some thread is blocked in wait_for.
    wake = waiting_ > 0;
    woken.swap(armed_);
    // Each subscriber is armed again only when a later drain empties its queue.
    for (const auto& s : woken) s->armed_ = false;
  }
  if (wake) records_arrived_.notify_all();
  // No lock is held here, so a waker may drain or unsubscribe at once.
  for (const auto& s : woken) s->waker_();
}

// Sets woken_ on every subscriber, so a wait_for or sleep_for in progress returns, and so does the
// next call of either.
void SubscriberList::wake_all() {
  {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) s->woken_ = true;
  }
  records_arrived_.notify_all();
}

template <class Take>
void Subscriber::take(Take&& take) {
  // With 250 records published and a full window, oldest is 150. A subscriber at next_ 120 has
  // lost 30 records and starts at offset 0; one at 240 starts at offset 90 and gets 10.
  const uint64_t oldest = list_.published_ - list_.window_.size();
  const uint64_t from = std::max(next_, oldest);
  const auto first = list_.window_.begin() + static_cast<std::ptrdiff_t>(from - oldest);
  next_ = from + static_cast<uint64_t>(take(first, list_.window_.end()));
  if (next_ == list_.published_) arm();  // the next record wakes the stream again
}

std::vector<LiveRecord> Subscriber::drain() {
  std::vector<LiveRecord> out;
  std::lock_guard lock(list_.mutex_);
  take([&](auto from, auto to) {
    out.reserve(static_cast<std::size_t>(to - from));
    for (; from != to; ++from) out.push_back((*from)->record);
    return out.size();
  });
  return out;
}

std::vector<std::shared_ptr<const LiveText>> Subscriber::drain_texts(std::size_t most_bytes, bool& more) {
  std::vector<std::shared_ptr<const LiveText>> out;
  std::lock_guard lock(list_.mutex_);
  take([&](auto from, auto to) {
    std::size_t bytes = 0;
    // The first record is always taken, even one larger than most_bytes, so a stream always moves
    // forward. With a limit of 1000 and texts of 600, 300 and 200 bytes, it takes two (900 bytes)
    // and sets more.
    for (; from != to && (out.empty() || bytes + (*from)->text.size() <= most_bytes); ++from) {
      bytes += (*from)->text.size();
      out.push_back(*from);
    }
    more = from != to;
    return out.size();
  });
  return out;
}

std::size_t Subscriber::size() const {
  const SubscriberList& list = list_;
  std::lock_guard lock(list.mutex_);
  const uint64_t oldest = list.published_ - list.window_.size();
  // Counts from the later of its position and the window's start, so the result is at most
  // capacity.
  return static_cast<std::size_t>(list.published_ - std::max(next_, oldest));
}

bool Subscriber::wait_for(std::chrono::milliseconds timeout) {
  SubscriberList& list = list_;
  std::unique_lock lock(list.mutex_);
  // Waits only when nothing is queued and no wake is pending; waiting_ tells publish to notify.
  if (!woken_ && list.published_ == next_) {
    ++list.waiting_;
    list.records_arrived_.wait_for(lock, timeout, [&] { return woken_ || list.published_ > next_; });
    --list.waiting_;
  }
  // The wake flag is cleared whether or not a wait happened, so one wake() ends one wait.
  woken_ = false;
  return list.published_ > next_;
}

bool Subscriber::sleep_for(std::chrono::milliseconds timeout) {
  SubscriberList& list = list_;
  std::unique_lock lock(list.mutex_);
  // Records do not end this wait; only a wake or the timeout does.
  list.records_arrived_.wait_for(lock, timeout, [&] { return woken_; });
  woken_ = false;
  return list.published_ > next_;
}

void Subscriber::wake() {
  {
    std::lock_guard lock(list_.mutex_);
    woken_ = true;
  }
  list_.records_arrived_.notify_all();
}

// ---------------------------------------------------------------- logging

std::string_view level_symbol(std::string_view level) {
  if (level == "success") return "+";
  if (level == "error") return "x";
  if (level == "warning") return "!";
  return "i";
}

void add_log(ServerLog& log, std::string_view message, std::string_view level) {
  Stamp s = stamp_now();
  LogEntry entry{std::move(s.timestamp), std::move(s.full_timestamp), std::string(message), std::string(level)};

  std::string line;
  line.reserve(entry.message.size() + 20);
  line.append("[").append(entry.timestamp).append("] [").append(level_symbol(level)).append("] ");
  line.append(console_text(message));

  // The JSON is built before the entry is moved into the ring, and only when someone listens.
  LiveRecord record = log.subscribers_.size() ? std::make_shared<const Json>(entry.to_json()) : nullptr;
  log.ring_.append(std::move(entry));
  // The ring gets the entry first, then the console, then the subscribers.
  print_line(line);
  if (record) log.subscribers_.publish(std::move(record));
}

std::string client_text(std::string_view text) { return escape_controls(text, kClientTextChars); }

void _fire_watchlist_alert(ServerLog& log, const WatchlistHit& hit, std::optional<int64_t> detection_id) {
  // An alert goes only to subscribers, so with none it is not built at all.
  if (!log.subscribers_.size()) return;
  Stamp s = stamp_now();
  Json event = Json::object();
  event["timestamp"] = std::move(s.timestamp);
  event["full_timestamp"] = std::move(s.full_timestamp);
  const std::string label = client_text(hit.label);
  event["message"] = "WATCHLIST ALERT: " + hit.plate + " [" + label + "]";
  event["level"] = "alert";
  Json alert = hit.to_json();
  alert["watchlist_plate"] = client_text(hit.watchlist_plate);
  alert["label"] = label;
  event["alert"] = std::move(alert);
  // Without a detection id the field is JSON null rather than missing.
  event["detection_id"] = detection_id ? Json(*detection_id) : Json(nullptr);
  log.subscribers_.publish(std::make_shared<const Json>(std::move(event)));
}

LineRateLimit::Turn ClientLineLimits::admit(std::string_view kind) {
  LineRateLimit* limit = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = limits_.find(kind);
    // std::less<> lets find take the string_view; a key string is built only for the first line of
    // a new kind.
    if (it == limits_.end()) it = limits_.try_emplace(std::string(kind)).first;
    limit = &it->second;  // map nodes stay where they are
  }
  // Called after the map lock is released, so lookups of other kinds do not wait for it.
  return limit->admit();
}

void add_client_log(ServerLog& log, std::string_view kind, std::string_view message, std::string_view level) {
  // One limit per kind; the kinds are this program's own texts, so the
  // table stays small.
  const LineRateLimit::Turn turn = log.admit_client_line(kind);
  // With three lines suppressed, the count line goes out first at the same level, then the message
  // if this turn writes it.
  if (turn.suppressed_before)
    add_log(log, std::string(kind) + LineRateLimit::more_like_this(turn.suppressed_before), level);
  if (turn.write) add_log(log, message, level);
}

// These free functions are friends of ServerLog and pass the call on to its private subscriber
// list.
std::shared_ptr<Subscriber> subscribe(ServerLog& log, std::function<void()> waker) {
  return log.subscribers_.subscribe(std::move(waker));
}
void unsubscribe(ServerLog& log, const std::shared_ptr<Subscriber>& s) { log.subscribers_.unsubscribe(s); }
void wake_all_subscribers(ServerLog& log) { log.subscribers_.wake_all(); }

}  // namespace zantrel::server
