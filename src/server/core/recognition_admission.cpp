#include "server/core/recognition_admission.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/retry_timing.h"
#include "imaging/picture.h"
#include "server/core/recognition_pool.h"

namespace zantrel::server {
namespace {

// What a picture costs at least: one megapixel.
constexpr int64_t kQuantum = 1'000'000;

using retry_timing::kBackWithin;
using retry_timing::kRetryAfter;
using retry_timing::kRetrySlack;

// Turns that lapsed are let go this often at most.
constexpr auto kLapseEvery = std::chrono::milliseconds(100);

constexpr const char* kBusyPlaces = "Server busy: too many requests waiting for recognition; retry later";
constexpr const char* kBusyPixels = "Server busy: too many picture pixels in flight; retry later";

}  // namespace

PictureOverPixelBudget::PictureOverPixelBudget(int64_t pixels, int64_t budget)
    : RuntimeError("Picture too large for this server: its " + std::to_string(pixels) +
                   " pixels are more than the " + std::to_string(budget) +
                   " pixels in flight that server.megapixels_in_flight allows") {}

struct RecognitionAdmission::Entry {
  // waiting in its client's queue; handed to a worker's queue; running on
  // the worker; ended (ran, or dropped)
  enum class State { waiting, handed, running, ended };
  std::string client;
  int64_t pixels = 0;
  int64_t cost = 0;
  int64_t start_tag = 0;   // its place in virtual time: when its turn may begin
  int64_t finish_tag = 0;  // ... and end (start_tag + cost); smallest goes first
  uint64_t arrival = 0;
  Job job;
  State state = State::waiting;  // the admission's mutex_
  bool released = false;         // its worker's place and pixels given back (mutex_)
  std::list<std::shared_ptr<Entry>>::iterator place;  // in its client's queue, while waiting
};

struct RecognitionAdmission::Client {
  std::list<std::shared_ptr<Entry>> queue;  // waiting, oldest first
  int64_t pictures = 0;                     // waiting or running
  int64_t pixels = 0;
  int64_t finish = 0;  // the finish tag of its newest picture
};

class RecognitionAdmission::EntryTicket final : public Ticket {
 public:
  EntryTicket(RecognitionAdmission& admission, std::shared_ptr<Entry> entry)
      : admission_(admission), entry_(std::move(entry)) {}
  bool withdraw() override { return admission_.withdraw(entry_, std::make_exception_ptr(JobWithdrawn())); }
  bool give_way() override {
    return admission_.withdraw(entry_, std::make_exception_ptr(RecognitionBusy(
                                           RecognitionBusy::Bound::places, kBusyPlaces, RecognitionBusy::Why::gave_way)));
  }

 private:
  RecognitionAdmission& admission_;
  std::shared_ptr<Entry> entry_;
};

RecognitionAdmission::RecognitionAdmission(Now now) : now_(now) {}

RecognitionAdmission::~RecognitionAdmission() = default;

void RecognitionAdmission::set_limits(const AdmissionLimits& limits) {
  std::lock_guard lock(mutex_);
  limits_.pixels_in_flight = std::max<int64_t>(1, limits.pixels_in_flight);
  limits_.queued_pictures = std::max<int64_t>(1, limits.queued_pictures);
  limits_.client_pictures = std::max<int64_t>(1, limits.client_pictures);
  limits_.client_pixels = std::max<int64_t>(1, limits.client_pixels);
}

AdmissionLimits RecognitionAdmission::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

void RecognitionAdmission::set_runner(std::function<int()> workers, std::function<void(std::function<void()>)> run) {
  {
    std::lock_guard lock(mutex_);
    workers_ = std::move(workers);
    run_ = std::move(run);
  }
  pump();
}

std::shared_ptr<RecognitionAdmission::Ticket> RecognitionAdmission::enqueue(std::string_view client, int64_t pixels,
                                                                           Job job, Origin origin) {
  pixels = std::max<int64_t>(0, pixels);
  auto entry = std::make_shared<Entry>();
  entry->client = std::string(client);
  entry->pixels = pixels;
  entry->cost = std::max(kQuantum, pixels);
  entry->job = std::move(job);
  std::shared_ptr<Entry> gives_way;
  std::vector<std::shared_ptr<Entry>> turns;
  {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    lapse(now);
    // The client's turn: a picture of a request sent since its refusal
    // takes it from its Retry-After on, and loses it before; one of a
    // request begun before it is other work of the client's.
    auto turn = turns_.end();
    bool takes_turn = false;
    if (const auto it = turn_of_.find(entry->client); it != turn_of_.end()) {
      turn = it->second;
      const bool due = now + kRetrySlack >= turn->at + kRetryAfter;
      const bool sent_since = origin.began.value_or(now) > turn->at;
      takes_turn = due && sent_since;
      if (!due && sent_since) {
        drop_turn(turn);
        turn = turns_.end();
        if (too_soon_.size() < kMostTurns || too_soon_.count(entry->client)) too_soon_[entry->client] = now;
      }
    }
    if (pixels > limits_.pixels_in_flight) throw PictureOverPixelBudget(pixels, limits_.pixels_in_flight);
    const auto found = clients_.find(entry->client);
    const int64_t holds = found == clients_.end() ? 0 : found->second.pictures;
    const int64_t holds_pixels = found == clients_.end() ? 0 : found->second.pixels;
    if (holds >= limits_.client_pictures) throw RecognitionBusy(RecognitionBusy::Bound::places, kBusyPlaces);
    if (holds > 0 && holds_pixels + pixels > limits_.client_pixels)
      throw RecognitionBusy(RecognitionBusy::Bound::pixels, kBusyPixels);
    // Places held for the turns it comes after: those before its turn when
    // it takes it; all, when a refusal would put it in the line, which
    // leaves it only what the line leaves its last client; for other work
    // of the client's (a batch's items, a request begun before its
    // refusal), which never joins the line, only the held half.
    const int64_t queue = limits_.queued_pictures;
    const int64_t held_for_line =
        takes_turn ? held_for_turns(turn, now, queue - line_leaves())
        : turn == turns_.end() && origin.refusal_answered ? held_for_turns(turns_.end(), now, queue - 1)
                                                          : held_for_any();
    if (held_ + held_for_line >= queue) {
      // The client holding the most, when that is at least two more than
      // this one holds, gives way with its newest waiting picture.
      const Client* biggest = nullptr;
      for (const auto& [key, c] : clients_) {
        if (c.queue.empty() || c.pictures < holds + 2) continue;
        if (!biggest || c.pictures > biggest->pictures ||
            (c.pictures == biggest->pictures && c.queue.back()->arrival > biggest->queue.back()->arrival))
          biggest = &c;
      }
      if (!biggest) {
        if (origin.refusal_answered) refused(entry->client, turn, now);
        throw RecognitionBusy(RecognitionBusy::Bound::places, kBusyPlaces);
      }
      gives_way = biggest->queue.back();
      unqueue(gives_way);
      gives_way->state = Entry::State::ended;
      gives_way->released = true;
    }
    // Its client's turn, come, is taken with it: it runs as though it had
    // come when the client was first refused, before the pictures that
    // came after (clients behind it in the line that came back first).
    int64_t begins = virtual_time_;
    uint64_t arrival = 0;
    if (takes_turn) {
      begins = std::min(begins, turn->virtual_at);
      arrival = turn->arrival;
      drop_turn(turn);
    }
    Client& mine = clients_[entry->client];
    entry->arrival = arrival ? arrival : ++arrivals_;
    mine.queue.push_back(entry);
    entry->place = std::prev(mine.queue.end());
    // Its turn may begin when the client's previous picture's ends, or now
    // (in virtual time) for a client that had nothing waiting.
    entry->start_tag = std::max(begins, mine.finish);
    entry->finish_tag = entry->start_tag + entry->cost;
    mine.finish = entry->finish_tag;
    ++mine.pictures;
    mine.pixels += pixels;
    ++held_;
    ++waiting_;
    turns = take_turns();
  }
  if (gives_way) {
    // Nothing was done for it: it may be sent again.
    gives_way->job.drop(
        std::make_exception_ptr(RecognitionBusy(RecognitionBusy::Bound::places, kBusyPlaces, RecognitionBusy::Why::place_taken)));
    gives_way->job = {};
  }
  start(std::move(turns));
  return std::make_shared<EntryTicket>(*this, std::move(entry));
}

RecognitionAdmission::Clock::duration RecognitionAdmission::patience(int refusals) {
  // As long as a body's place, and the time its picture takes to arrive.
  return retry_timing::patience(refusals, kUploadAllowance);
}

void RecognitionAdmission::lapse(Clock::time_point now) {
  if (now < next_lapse_) return;
  next_lapse_ = now + kLapseEvery;
  for (auto it = turns_.begin(); it != turns_.end();) {
    const auto next = std::next(it);
    if (now > it->at + patience(it->refusals)) drop_turn(it);  // its client did not come back
    it = next;
  }
  std::erase_if(too_soon_, [&](const auto& soon) { return now > soon.second + kNoTurnAfterTooSoon; });
}

int64_t RecognitionAdmission::held_for_any() const {
  // At most half the server's queue is held (rounded down, so a queue of
  // one place holds none), and the rest stays free for anyone.
  return std::min<int64_t>(limits_.queued_pictures / 2, static_cast<int64_t>(turns_.size()));
}

int64_t RecognitionAdmission::line_leaves() const {
  // Two pictures a worker, so that the workers never wait for the line;
  // but no less than half the queue is held for it.
  const int64_t workers = workers_ ? std::max(1, workers_()) : 1;
  return std::max<int64_t>(1, std::min(2 * workers, limits_.queued_pictures / 2));
}

int64_t RecognitionAdmission::held_for_turns(Turns::iterator until, Clock::time_point now, int64_t most) const {
  // A place for each turn before `until`, `most` in all: those of clients
  // away (not back within kBackWithin of their Retry-After) hold at most
  // half the queue. So a line of clients that keep coming back at
  // their Retry-After is served in its order however long it is, while
  // turns nobody comes back for leave half the queue to the rest.
  const int64_t most_away = limits_.queued_pictures / 2;
  const int64_t looked_at_most = 4 * limits_.queued_pictures;
  int64_t away = 0, back = 0, looked = 0;
  for (auto it = turns_.begin(); it != until && looked < looked_at_most; ++it, ++looked) {
    if (now <= it->at + kRetryAfter + kBackWithin) ++back;
    else ++away;
    if (std::min(away, most_away) + back >= most) break;
  }
  return std::min(std::min(away, most_away) + back, most);
}

void RecognitionAdmission::refused(const std::string& client, Turns::iterator turn, Clock::time_point now) {
  if (turn != turns_.end()) {
    // Refused again: it keeps its turn, its Retry-After from now, and may
    // take longer to come back.
    turn->at = now;
    ++turn->refusals;
    return;
  }
  // One that came back before its Retry-After not long ago gets none.
  if (const auto soon = too_soon_.find(client); soon != too_soon_.end() && now <= soon->second + kNoTurnAfterTooSoon)
    return;
  if (turns_.size() >= kMostTurns) return;
  turns_.push_back(Turn{.client = client, .at = now, .virtual_at = virtual_time_, .arrival = ++arrivals_});
  turn_of_[client] = std::prev(turns_.end());
}

void RecognitionAdmission::drop_turn(Turns::iterator it) {
  turn_of_.erase(it->client);
  turns_.erase(it);
}

void RecognitionAdmission::pump() {
  std::vector<std::shared_ptr<Entry>> turns;
  {
    std::lock_guard lock(mutex_);
    turns = take_turns();
  }
  start(std::move(turns));
}

std::shared_ptr<RecognitionAdmission::Entry> RecognitionAdmission::next_turn() {
  // The waiting picture whose turn ends first in virtual time (the oldest
  // of equals); each client's queue in its own order.
  const Entry* best = nullptr;
  for (const auto& [key, c] : clients_) {
    if (c.queue.empty()) continue;
    const Entry* head = c.queue.front().get();
    if (!best || head->finish_tag < best->finish_tag ||
        (head->finish_tag == best->finish_tag && head->arrival < best->arrival))
      best = head;
  }
  if (!best) return nullptr;
  // It waits (keeping its turn) while the pixel budget has no room.
  if (running_ > 0 && running_pixels_ + best->pixels > limits_.pixels_in_flight) return nullptr;
  return clients_.at(best->client).queue.front();
}

void RecognitionAdmission::unqueue(const std::shared_ptr<Entry>& entry) {
  const auto it = clients_.find(entry->client);
  if (it == clients_.end()) return;
  Client& c = it->second;
  c.queue.erase(entry->place);
  --c.pictures;
  c.pixels -= entry->pixels;
  --held_;
  --waiting_;
  forget_if_idle(it);
}

void RecognitionAdmission::forget_if_idle(ClientMap::iterator it) {
  if (it->second.pictures == 0 && it->second.queue.empty()) clients_.erase(it);
}

std::vector<std::shared_ptr<RecognitionAdmission::Entry>> RecognitionAdmission::take_turns() {
  std::vector<std::shared_ptr<Entry>> turns;
  if (!workers_ || !run_) return turns;
  const int workers = std::max(1, workers_());
  while (running_ < workers) {
    std::shared_ptr<Entry> next = next_turn();
    if (!next) break;
    Client& c = clients_.at(next->client);
    // Still counted as the client's while it runs.
    c.queue.erase(next->place);
    --waiting_;
    virtual_time_ = std::max(virtual_time_, next->start_tag);
    next->state = Entry::State::handed;
    ++running_;
    running_pixels_ += next->pixels;
    turns.push_back(std::move(next));
  }
  return turns;
}

void RecognitionAdmission::start(std::vector<std::shared_ptr<Entry>> turns) {
  for (auto& entry : turns) {
    try {
      std::function<void(std::function<void()>)> run;
      {
        std::lock_guard lock(mutex_);
        run = run_;
      }
      run([this, entry] {
        Job job;
        {
          std::lock_guard lock(mutex_);
          if (entry->state == Entry::State::handed) {  // else withdrawn meanwhile
            entry->state = Entry::State::running;
            job = std::exchange(entry->job, Job{});
          }
        }
        if (job.run) job.run();
        // Its place and pixels are given back before its client is told
        // it has ended, so the client's next picture finds them free.
        finished(entry);
        if (job.ended) job.ended();
      });
    } catch (...) {
      // No worker takes it (the pool is shut down): it ends here.
      bool drop = false;
      {
        std::lock_guard lock(mutex_);
        drop = entry->state == Entry::State::handed;
        entry->state = Entry::State::ended;
      }
      finished(entry);
      Job job = std::exchange(entry->job, Job{});
      if (drop) job.drop(std::current_exception());
    }
  }
}

void RecognitionAdmission::release_running(const std::shared_ptr<Entry>& entry) {
  entry->released = true;
  entry->state = Entry::State::ended;
  --running_;
  running_pixels_ -= entry->pixels;
  --held_;
  const auto it = clients_.find(entry->client);
  if (it != clients_.end()) {
    --it->second.pictures;
    it->second.pixels -= entry->pixels;
    forget_if_idle(it);
  }
}

void RecognitionAdmission::finished(const std::shared_ptr<Entry>& entry) {
  std::vector<std::shared_ptr<Entry>> turns;
  {
    std::lock_guard lock(mutex_);
    if (entry->released) return;
    // Virtual time moves on by the work done, shared among the clients
    // holding pictures: so pictures that come later begin later, and a
    // large picture's turn comes however many small ones keep coming.
    if (entry->state == Entry::State::running)
      virtual_time_ += entry->cost / std::max<int64_t>(1, static_cast<int64_t>(clients_.size()));
    release_running(entry);
    turns = take_turns();
  }
  start(std::move(turns));
}

bool RecognitionAdmission::withdraw(const std::shared_ptr<Entry>& entry, std::exception_ptr why) {
  std::vector<std::shared_ptr<Entry>> turns;
  {
    std::lock_guard lock(mutex_);
    if (entry->state == Entry::State::waiting) {
      unqueue(entry);
      entry->released = true;
      entry->state = Entry::State::ended;
    } else if (entry->state == Entry::State::handed) {
      // Handed to a worker's queue but not started: its place and pixels
      // are given back now, and the worker skips it when it comes to it.
      release_running(entry);
      turns = take_turns();
    } else {
      return false;
    }
  }
  // The job goes with its end: what it captured may hold this entry.
  Job job = std::exchange(entry->job, Job{});
  job.drop(std::move(why));
  start(std::move(turns));
  return true;
}

int64_t RecognitionAdmission::pixels_of(std::string_view bytes) noexcept {
  try {
    const imaging::ImageHeader header = imaging::probe(bytes);
    const int64_t pixels = int64_t{header.width} * header.height;
    return pixels > 0 && pixels <= imaging::kMaxImagePixels ? pixels : 0;
  } catch (...) {
    return 0;
  }
}

int64_t RecognitionAdmission::pictures_held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

int64_t RecognitionAdmission::pictures_waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

int64_t RecognitionAdmission::pixels_running() const {
  std::lock_guard lock(mutex_);
  return running_pixels_;
}

std::size_t RecognitionAdmission::turns() const {
  std::lock_guard lock(mutex_);
  return turns_.size();
}

int64_t RecognitionAdmission::pictures_of(std::string_view client) const {
  std::lock_guard lock(mutex_);
  const auto it = clients_.find(std::string(client));
  return it == clients_.end() ? 0 : it->second.pictures;
}

}  // namespace zantrel::server
