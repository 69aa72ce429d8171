#pragma once
// What the server lets into recognition, and in what order: fair queueing
// across clients.
//
// Each client (the key of its shares: its address, IPv6 addresses grouped
// by prefix) has a queue of its own, bounded in pictures and in megapixels
// (its first picture always fits); a picture beyond either is refused at
// once (RecognitionBusy, answered 503 with Retry-After). A picture that
// alone has more pixels than the pixel budget is refused for good
// (PictureOverPixelBudget, 503 without Retry-After). The recognition
// workers take from the clients' queues by weighted fair queueing, the
// weight a picture's megapixels (at least one): each picture gets a place
// in virtual time, from when its client's previous picture's turn ends (or
// from now, for a client with nothing waiting) to that plus its
// megapixels, and the picture whose turn ends first runs next. A client
// that sends ordinary pictures is so served after at most one picture of
// each busy client, and before the large pictures of however many busy
// clients. The pixel budget counts the pictures being decoded and
// recognised, not those waiting: the next picture waits for room in it.
//
// The server's queue holds at most so many pictures in all. When it is full,
// a picture of a client holding at least two fewer than the client holding
// the most takes the place of that client's newest waiting picture, which
// is dropped (RecognitionBusy, place_taken: nothing was done, it may be
// sent again); otherwise it is refused. So a crowd of clients shares the
// queue evenly, whatever the order they come in.
//
// Turns in a line, for clients refused at a full server queue (as the
// body budget keeps places for refused bodies): a picture refused so as it
// comes (a request's own, answered 503 with Retry-After; Origin) gives its
// client a turn in the line, unless the client came back too soon lately
// (below). Places are held for the clients in the line, in their order:
// for clients away (not back within a few seconds of their Retry-After)
// at most half the server's queue in all (none of a queue of one place),
// and a place for each client that keeps coming back at its Retry-After,
// leaving the line's last client two places a worker (at least one, at
// most half the queue). A client taking its turn finds
// only the places of the clients before it held; a client without a turn
// whose refusal would give it one finds them all held, one place short of
// the whole queue; other work (a batch's items, a request begun before
// the refusal) finds at most half the queue held. The server's queue is
// full while what it holds and the places held fill it, however recently
// the client's last picture ended. So a place that frees goes to the
// clients in the line, in their order, before any client that sends again
// at once, however long the line; and turns nobody comes back for leave
// half the queue to the rest. The times of the turns are those of every
// busy refusal (common/retry_timing.h, the body budget's places in the
// line too). From its Retry-After on (retry_timing::kRetryAfter, within
// kRetrySlack), the first picture of the client takes its turn and its
// place with it; refused again (the places before it still held and the
// queue full), it keeps its turn, its Retry-After from then. A turn lasts
// as long as a client that doubles its wait after each refusal (with
// randomness of as much again) takes to come back and send its picture:
// retry_timing::patience with kUploadAllowance besides (kRetryAfter
// doubled once for each refusal and again, plus kRefusalHold and
// kUploadAllowance, at most kMostPatience); then it lapses and its place
// is free. A client that sends a picture
// before its Retry-After loses its turn, and is given none for
// kNoTurnAfterTooSoon; a picture of a request that began before the
// refusal is other work of the client's, which neither takes nor loses the
// turn.
//
//   admission.set_runner([&] { return executor.workers(); },
//                        [&](std::function<void()> job) { executor.post(std::move(job)); });
//   auto ticket = admission.enqueue("127.0.0.2", pixels, {.run = ..., .drop = ...});  // RecognitionBusy
//   ticket->withdraw();   // the client went: never runs (drop gets JobWithdrawn)
//
// Every picture ends exactly once: `run` on a worker when its turn came,
// then `ended` once its place and pixels are given back; or `drop` when it
// was withdrawn or gave way, its place and pixels given back first. So a
// client told of a picture's end (by `ended` or `drop`) holds nothing of it
// in the queues any more. None is called under the admission's lock; none
// may throw.
//
// Thread-safe.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/errors.h"
#include "settings/defaults.h"

namespace zantrel::server {

// The server is at one of its recognition bounds; the client may retry.
class RecognitionBusy : public RuntimeError {
 public:
  // What was full: places in the queues, or picture pixels.
  enum class Bound { places, pixels };
  // How the picture met it: refused as it came; waiting, its place taken
  // by another client's picture (the server's queue full); or waiting,
  // withdrawn because its request's body gave way to another's
  // (Ticket::give_way). Nothing was done for it either way.
  enum class Why { refused, place_taken, gave_way };
  RecognitionBusy(Bound bound, const std::string& text, Why why = Why::refused)
      : RuntimeError(text), bound_(bound), why_(why) {}
  Bound bound() const { return bound_; }
  bool place_taken() const { return why_ == Why::place_taken; }
  bool gave_way() const { return why_ == Why::gave_way; }

 private:
  Bound bound_;
  Why why_;
};

// A picture that alone has more pixels than the pixel budget
// (server.megapixels_in_flight): no wait makes room for it, so it is no
// RecognitionBusy; it is refused until the operator raises the setting.
class PictureOverPixelBudget : public RuntimeError {
 public:
  PictureOverPixelBudget(int64_t pixels, int64_t budget);
};

// Defaults: the settings' (server.megapixels_in_flight,
// server.recognition_queue, server.recognition_queue_per_client,
// server.recognition_megapixels_per_client).
struct AdmissionLimits {
  // Pixels of the pictures being decoded and recognised at once.
  int64_t pixels_in_flight = int64_t{settings::defaults::server::megapixels_in_flight()} * 1'000'000;
  // Pictures waiting or being recognised, server-wide.
  int64_t queued_pictures = settings::defaults::server::recognition_queue();
  // ... of one client, and their pixels (its first picture always fits).
  int64_t client_pictures = settings::defaults::server::recognition_queue_per_client();
  int64_t client_pixels = int64_t{settings::defaults::server::recognition_megapixels_per_client()} * 1'000'000;
};

// The request a picture comes with: when it began (none: now), and whether
// a refusal of the picture is answered to its client as the request's own
// (503 with Retry-After), which gives the client a turn (a batch's later
// pictures, refused as items, do not).
struct PictureOrigin {
  std::optional<std::chrono::steady_clock::time_point> began{};
  bool refusal_answered = true;
};

class RecognitionAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  // The times of the turns are those of the body budget's places in the
  // line (common/retry_timing.h: the Retry-After of the server's busy
  // answers, the hold after it for a client refused once, the longest a
  // turn lasts). But unlike a body's place, which its body takes with its
  // first bytes, a turn is taken when the picture sent again has arrived
  // whole: it lasts as much longer as an upload may take (a 330 KB photo
  // at 30 KB/s, a slow mobile link, takes 11 s).
  static constexpr std::chrono::seconds kUploadAllowance{12};
  // How long a client that came back too soon is given none, and how many
  // such clients, and turns, are kept.
  static constexpr std::chrono::seconds kNoTurnAfterTooSoon{60};
  static constexpr std::size_t kMostTurns = 65536;

  // The request a picture comes with (PictureOrigin).
  using Origin = PictureOrigin;

  // One picture's two possible ends.
  struct Job {
    std::function<void()> run;                       // on a worker, at its turn
    std::function<void(std::exception_ptr)> drop;    // never ran: JobWithdrawn, RecognitionBusy, or why no worker took it
    std::function<void()> ended{};                   // after `run`, its place and pixels free (optional)
  };

  // A picture in the queue.
  class Ticket {
   public:
    virtual ~Ticket() = default;
    // True when the picture had not started (waiting in its client's queue,
    // or handed to a worker not yet at it): it never runs, its drop gets
    // JobWithdrawn, and its place and pixels are free at once. False once
    // it runs or has ended.
    virtual bool withdraw() = 0;
    // As withdraw(), its drop getting RecognitionBusy instead: the picture
    // gave way to another client's (nothing was done; it may be sent
    // again).
    virtual bool give_way() = 0;
  };

  // `now`: the clock of the turns (tests set theirs).
  explicit RecognitionAdmission(Now now = &Clock::now);
  ~RecognitionAdmission();
  RecognitionAdmission(const RecognitionAdmission&) = delete;
  RecognitionAdmission& operator=(const RecognitionAdmission&) = delete;

  // New limits (each at least 1), for what comes from now on.
  void set_limits(const AdmissionLimits& limits);
  AdmissionLimits limits() const;

  // The workers: how many pictures may run at once (asked at each turn), and
  // how one is handed to a worker (may throw: the picture is then dropped
  // with that failure). Without a runner nothing runs.
  void set_runner(std::function<int()> workers, std::function<void(std::function<void()>)> run);

  // Queues a picture of `pixels` (from its header; 0 when unknown) for
  // `client`, sent with `origin`. PictureOverPixelBudget when the picture
  // alone is more than the pixel budget; RecognitionBusy when the client's
  // queue, or the server's, is full (see above, and the turns).
  std::shared_ptr<Ticket> enqueue(std::string_view client, int64_t pixels, Job job, Origin origin = {});

  // The time on the turns' clock.
  Clock::time_point now() const { return now_(); }

  // Hands waiting pictures to workers that became free otherwise (a new,
  // larger pool).
  void pump();

  // The pixels of a picture from its header alone; 0 for bytes that are no
  // picture and for pictures over the single-picture limit (their decode
  // fails at the header, before any pixel memory is taken).
  static int64_t pixels_of(std::string_view bytes) noexcept;

  // What is held now: pictures waiting or being recognised, those waiting,
  // and the pixels being recognised.
  int64_t pictures_held() const;
  int64_t pictures_waiting() const;
  int64_t pixels_running() const;
  // The pictures one client holds (waiting or being recognised).
  int64_t pictures_of(std::string_view client) const;
  // Clients holding a turn.
  std::size_t turns() const;

 private:
  struct Entry;
  struct Client;
  class EntryTicket;
  using ClientMap = std::unordered_map<std::string, Client>;
  // A refused client's turn.
  struct Turn {
    std::string client;
    Clock::time_point at;  // its latest refusal
    int refusals = 1;
    // When it was first refused: the virtual time, and its place among
    // the pictures' arrivals.
    int64_t virtual_at = 0;
    uint64_t arrival = 0;
  };
  using Turns = std::list<Turn>;

  // How long a turn refused `refusals` times lasts after its refusal.
  static Clock::duration patience(int refusals);
  // Turns that lapsed, and clients that came back too soon long enough
  // ago, are let go (mutex_ held; looks now and then).
  void lapse(Clock::time_point now);
  // The places held for the turns before `until` (turns_.end(): all), at
  // most `most`, for a picture that takes its turn or would join the line
  // (mutex_ held).
  int64_t held_for_turns(Turns::iterator until, Clock::time_point now, int64_t most) const;
  // ... and for other work, which never joins the line (mutex_ held).
  int64_t held_for_any() const;
  // The places a line of clients back at their Retry-After leaves free for
  // its last client (mutex_ held).
  int64_t line_leaves() const;
  // A refusal of `client`'s picture answered as its request's: a turn, or
  // its `turn` kept (mutex_ held).
  void refused(const std::string& client, Turns::iterator turn, Clock::time_point now);
  void drop_turn(Turns::iterator it);

  // The next picture to hand to a worker, or none (mutex_ held).
  std::shared_ptr<Entry> next_turn();
  // Takes `entry` (waiting) out of its client's queue (mutex_ held).
  void unqueue(const std::shared_ptr<Entry>& entry);
  // A client holding nothing and waiting for nothing is forgotten (mutex_ held).
  void forget_if_idle(ClientMap::iterator it);
  // Hands out turns while workers are free (mutex_ held); the jobs to start.
  std::vector<std::shared_ptr<Entry>> take_turns();
  void start(std::vector<std::shared_ptr<Entry>> turns);
  // A picture handed to a worker has ended: its place and pixels are free
  // (mutex_ held).
  void release_running(const std::shared_ptr<Entry>& entry);
  void finished(const std::shared_ptr<Entry>& entry);
  // Takes a picture that has not started out, its drop getting `why`.
  bool withdraw(const std::shared_ptr<Entry>& entry, std::exception_ptr why);

  const Now now_;
  // Guards everything below: the limits, the runner, the clients' queues
  // and the counts. No job's run, drop or ended is called under it.
  mutable std::mutex mutex_;
  AdmissionLimits limits_;
  std::function<int()> workers_;
  std::function<void(std::function<void()>)> run_;
  ClientMap clients_;
  // Moves on with the work done (shared among the clients holding
  // pictures) and to the start tag of each picture handed out; never back.
  int64_t virtual_time_ = 0;
  int64_t held_ = 0;            // pictures waiting or running
  int64_t waiting_ = 0;
  int running_ = 0;
  int64_t running_pixels_ = 0;
  uint64_t arrivals_ = 0;
  // The turns, oldest first, and clients that came back before their
  // Retry-After, with when.
  Turns turns_;
  std::unordered_map<std::string, Turns::iterator> turn_of_;
  std::unordered_map<std::string, Clock::time_point> too_soon_;
  Clock::time_point next_lapse_{};
};

}  // namespace zantrel::server
