#include "server/http/url_fetches.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/process_heap.h"
#include "net/fetch_loop.h"
#include "server/http/block_text.h"
#include "server/http/url_fetch_rules.h"
#include "server/http/wire.h"

namespace zantrel::web::detail {
namespace {

using fetch_rules::Ending;
using fetch_rules::Stop;

constexpr const char* kStopping = "The server is stopping";
constexpr const char* kClientGone = "The client has gone";
constexpr const char* kTooSlowForRoom = "Download too slow to go on while others wait for its room";

// What a download that ended as `ending` fails its request with (none when
// whole); `thrown`: what its check or transfer threw.
std::exception_ptr failure_of(Ending ending, std::exception_ptr thrown, std::size_t share) {
  switch (ending) {
    case Ending::whole:
      return nullptr;
    case Ending::failed:
      return thrown;
    case Ending::stopping:
      return std::make_exception_ptr(net::FetchError(kStopping));
    case Ending::client_gone:
      return std::make_exception_ptr(net::FetchError(kClientGone));
    case Ending::too_slow_for_room:
      return std::make_exception_ptr(net::FetchError(kTooSlowForRoom));
    case Ending::busy:
      return std::make_exception_ptr(busy_fault(kBodiesBusyText));
    case Ending::beyond_share:
      return std::make_exception_ptr(fetched_beyond_share_fault(share));
  }
  return thrown;
}

// What the fetches share.
struct Fetching {
  using LookupsKey = std::pair<std::string, const net::FetchLoop*>;
  struct ClientLookups {
    std::size_t count = 0;
    std::unique_ptr<BudgetLease> lease;
  };

  Fetching(std::shared_ptr<SharedBudget> b, UrlFetches::Limits l) : bodies(std::move(b)), limits(std::move(l)) {
    const net::NameServers servers = net::NameServers::parse(limits.name_servers);
    for (int i = 0; i < kFetchLoops; ++i)
      loops.push_back(std::make_shared<net::FetchLoop>(
          [this] {
            // The loops' threads take the blocks of every download from one
            // arena of their own: those freed are taken again by the next,
            // and their freed pages go back by one arena's rule
            // (block_text.h).
            std::call_once(arena_made, [this] { arena = heap::new_arena(); });
            heap::use_arena(arena);
          },
          servers));
  }

  // A lookup of `client`'s starting on `loop`: its hold, which keeps it
  // charged (with the client's other lookups there, lookups_hold) while
  // c-ares holds it. Busy when the client's share has no room for it.
  // (Its lease lives in `self`, which the hold knows by a weak pointer.)
  static std::shared_ptr<void> lookup_starts(const std::shared_ptr<Fetching>& self, const std::string& client,
                                             const net::FetchLoop* loop) {
    const LookupsKey key{client, loop};
    std::lock_guard lock(self->lookups_mutex);
    ClientLookups& mine = self->lookups[key];
    const std::size_t held = mine.lease ? mine.lease->held() : 0;
    const std::size_t need = fetch_rules::lookups_hold(mine.count + 1);
    const std::size_t more = need > held ? need - held : 0;
    if (more > 0 && !fetch_rules::starts_within_share(self->bodies->held_by(client), self->bodies->most_for_one(),
                                                      more)) {
      if (mine.count == 0) self->lookups.erase(key);
      throw busy_fault(kBodiesBusyText);
    }
    if (!mine.lease) {
      // Never chosen to give way (it ends with the fetches whose lookups
      // it holds), and all it will hold is there.
      mine.lease = std::make_unique<BudgetLease>(*self->bodies, client);
      mine.lease->finished();
    }
    if (more > 0) mine.lease->charge(more);
    ++mine.count;
    return std::shared_ptr<void>(nullptr, [weak = std::weak_ptr<Fetching>(self), key](void*) {
      if (const auto s = weak.lock()) s->lookup_ended(key);
    });
  }

  // The loop that drives the fewest downloads.
  std::shared_ptr<net::FetchLoop> quietest() const {
    const std::shared_ptr<net::FetchLoop>* pick = &loops.front();
    for (const auto& loop : loops)
      if (loop->running() < (*pick)->running()) pick = &loop;
    return *pick;
  }

  // A lookup of `key`'s has ended: its charge goes.
  void lookup_ended(const LookupsKey& key) {
    std::unique_ptr<BudgetLease> gone;
    {
      std::lock_guard lock(lookups_mutex);
      const auto it = lookups.find(key);
      if (it == lookups.end()) return;
      ClientLookups& mine = it->second;
      if (--mine.count == 0) {
        gone = std::move(mine.lease);
        lookups.erase(it);
      } else {
        mine.lease->shrink_to(fetch_rules::lookups_hold(mine.count));
      }
    }
  }

  const std::shared_ptr<SharedBudget> bodies;
  const UrlFetches::Limits limits;
  std::atomic<bool> stopping{false};
  // Each client's lookups on each loop, and the lease they are charged on.
  std::mutex lookups_mutex;
  std::map<LookupsKey, ClientLookups> lookups;
  std::once_flag arena_made;
  heap::Arena arena;
  std::vector<std::shared_ptr<net::FetchLoop>> loops;
};

// One fetch. Its download owns it (the loop keeps it in the download's
// hooks and end, and lets it go as the download ends); what else acts on
// it (its client's going, the budget, a pause's time limit) knows it by a
// weak pointer, and the loop by its id. Its fields are the loop thread's
// once its download starts, but `stop`, set from any thread, which then
// cancels the download.
class Job : public std::enable_shared_from_this<Job> {
 public:
  Job(std::shared_ptr<UrlFetch> fetch, std::string client, std::function<void()> done,
      const std::shared_ptr<net::FetchLoop>& loop, std::size_t share)
      : fetch_(std::move(fetch)), client_(std::move(client)), done_(std::move(done)), loop_(loop),
        id_(loop->new_id()), share_(share) {}

  const UrlFetch& order() const { return *fetch_; }
  net::FetchLoop::Id id() const { return id_; }

  // Its lease on the budget from its start, holding what its download
  // takes once its transfer begins (its name lookup is charged apart): the
  // budget ends it (cancelling the download) to make room for others.
  void lease(SharedBudget& bodies) {
    lease_ = std::make_shared<BudgetLease>(bodies, client_, [job = weak_from_this()] {
      if (const auto j = job.lock()) j->stop_for(Stop::gave_way);
    });
  }

  // Its transfer begins (on the loop's thread).
  void transfer_begins() { lease_->charge(fetch_rules::kDownloadCost); }

  // Stops the download for `why`, unless it is stopping already.
  void stop_for(Stop why) {
    Stop none = Stop::none;
    if (!stop_.compare_exchange_strong(none, why)) return;
    if (const auto loop = loop_.lock()) loop->cancel(id_);
  }

  // The download's hooks, the loop's own.
  net::FetchOptions download_options(const UrlFetches::Limits& limits) {
    net::FetchOptions options = fetch_->options;
    options.min_rate = limits.min_rate;
    options.rate_window = std::chrono::seconds(limits.rate_window_sec);
    options.on_data = nullptr;
    options.keep_going = nullptr;
    options.on_length = [job = shared_from_this()](std::size_t length) { return job->announced(length); };
    options.take_data = [job = shared_from_this()](std::string_view bytes) { return job->take(bytes); };
    return options;
  }

  // The download's end: what it makes of the request.
  void download_ended(std::exception_ptr thrown, bool server_stopping) {
    const Ending ending = fetch_rules::ending({.failed = thrown != nullptr,
                                               .stop = stop_.load(),
                                               .server_stopping = server_stopping,
                                               .too_slow = stop_.load() == Stop::gave_way && lease_->too_slow(),
                                               .beyond = beyond_,
                                               .refused = refused_});
    if (ending == Ending::whole) {
      deliver();
      return;
    }
    // What the download held goes before its request hears of it.
    lease_->finished();
    lease_.reset();
    whole_ = FetchedBytes();
    text_ = BlockText();
    fail(failure_of(ending, thrown, share_));
  }

  // Ends the request with `failure`, unless it has ended already.
  void fail(std::exception_ptr failure) {
    end([&](UrlFetch& f) { f.failure = std::move(failure); });
  }

 private:
  // The length its server announced: a picture that can be held is kept
  // in one text of that length.
  bool announced(std::size_t length) {
    lease_->expect(length);
    if (!fetch_rules::may_keep(0, length, share_, std::nullopt)) {
      beyond_ = true;
      return false;
    }
    announced_ = length;
    whole_ = FetchedBytes::with_room_for(length);
    return true;
  }

  // Bytes that came: kept once their room is taken, or left for later
  // while room is made for them.
  http::Take take(std::string_view bytes) {
    if (stop_.load() != Stop::none) return http::Take::stop;
    const std::size_t kept = announced_ ? whole_.size() : text_.size();
    if (!fetch_rules::may_keep(kept, bytes.size(), share_, announced_)) {
      beyond_ = true;
      return http::Take::stop;
    }
    const fetch_rules::Keeping keeping{.announced = announced_,
                                       .mapped = whole_.mapped(),
                                       .blocks_footprint = announced_ ? whole_.waiting_memory() : text_.footprint(),
                                       .every_page_waits = whole_.every_page_waits()};
    const std::size_t holds = fetch_rules::holds_with(kept, bytes.size(), keeping);
    // (Granted on any thread, maybe as the download ends.)
    const http::Take take = fetch_rules::take_on(lease_->grow_to(holds, [loop = loop_, id = id_] {
      if (const auto l = loop.lock()) l->resume(id);
    }));
    switch (take) {
      case http::Take::all:
        break;
      case http::Take::later:
        pause();
        return take;
      case http::Take::stop:
        refused_ = true;
        return take;
    }
    paused_ = false;
    if (announced_) kept_in_mapping(whole_.append(bytes));  // (into the picture's own buffer)
    else text_.append(bytes);
    lease_->brought(bytes.size());
    return take;
  }

  // A mapped picture's pages after bytes were added (fetched_bytes.h): its
  // lease holds what they take once chunks were let go, and a huge page
  // taken ahead of its bytes is held so for kHeldAhead at most.
  void kept_in_mapping(FetchedBytes::Added added) {
    if (added.moved) lease_->shrink_to(fetch_rules::holds_once_moved(whole_.memory()));
    if (!added.ahead) return;
    const std::size_t page = whole_.size() / FetchedBytes::kHugePage;
    if (const auto loop = loop_.lock())
      loop->after(id_, fetch_rules::kHeldAhead, [job = weak_from_this(), page] {
        if (const auto j = job.lock()) j->held_ahead_lapsed(page);
      });
  }

  void held_ahead_lapsed(std::size_t page) {
    if (!lease_ || !whole_.holds_ahead() || whole_.size() / FetchedBytes::kHugePage != page) return;
    whole_.wait_from_now();
    lease_->shrink_to(fetch_rules::holds_once_moved(whole_.memory()));
  }

  // Paused for room: given up (as busy) when the room has not come within
  // kTakeMoreWait.
  void pause() {
    paused_ = true;
    const std::uint64_t pause = ++pauses_;
    if (const auto loop = loop_.lock())
      loop->after(id_, std::chrono::duration_cast<std::chrono::milliseconds>(kTakeMoreWait),
                  [job = weak_from_this(), pause] {
                    if (const auto j = job.lock()) j->pause_lapsed(pause);
                  });
  }

  void pause_lapsed(std::uint64_t pause) {
    if (!fetch_rules::gives_up_waiting(paused_, pauses_, pause) || lease_->stop_waiting()) return;  // granted meanwhile
    refused_ = true;
    if (const auto loop = loop_.lock()) loop->cancel(id_);
  }

  // The bytes, one text, whose hold goes with them.
  void deliver() {
    std::shared_ptr<BudgetLease> hold = std::move(lease_);
    FetchedBytes bytes = announced_ ? std::move(whole_) : FetchedBytes(text_.take());
    bytes.finish();  // (a picture shorter than announced)
    // What the bytes take (the allocator's size of a text, a mapping's
    // pages) stays charged with them.
    const std::size_t holds = bytes.memory();
    if (holds > hold->held()) hold->charge(holds - hold->held());
    else hold->shrink_to(holds);
    hold->finished();
    end([&](UrlFetch& f) {
      f.bytes = std::move(bytes);
      f.hold = std::move(hold);
    });
  }

  // Ends the request with what `fill` writes into its fetch, unless it has
  // ended already; runs `done` then.
  template <class Fill>
  void end(Fill&& fill) {
    if (ended_) return;
    ended_ = true;
    fill(*fetch_);
    fetch_->done = true;
    if (auto then = std::move(done_)) then();
  }

  const std::shared_ptr<UrlFetch> fetch_;
  const std::string client_;
  std::function<void()> done_;
  const std::weak_ptr<net::FetchLoop> loop_;  // the loop that drives it
  const net::FetchLoop::Id id_;
  const std::size_t share_;  // what one client may hold
  std::atomic<Stop> stop_{Stop::none};
  bool ended_ = false;

  std::shared_ptr<BudgetLease> lease_;
  // A picture of announced length is kept in one buffer of that size
  // (fetched_bytes.h), whose pages are taken as its bytes arrive (so that
  // it is never joined from pieces, held twice meanwhile; a mapped one's a
  // huge page at a time, as fetched_bytes.h says); one without, in blocks
  // joined at its end.
  std::optional<std::size_t> announced_;
  FetchedBytes whole_;
  BlockText text_;
  bool beyond_ = false, refused_ = false;
  // Paused while room is made for its next block, and its pauses counted,
  // so that the time limit of one pause never ends a later one.
  bool paused_ = false;
  std::uint64_t pauses_ = 0;
};

}  // namespace

struct UrlFetches::State : Fetching {
  using Fetching::Fetching;
};

UrlFetches::UrlFetches(std::shared_ptr<SharedBudget> bodies, Limits limits)
    : state_(std::make_shared<State>(std::move(bodies), std::move(limits))) {}

UrlFetches::~UrlFetches() { stop(); }

void UrlFetches::start(std::shared_ptr<UrlFetch> fetch, const std::string& client,
                       std::shared_ptr<ClientPresence> presence, std::function<void()> done) {
  State& s = *state_;
  const std::shared_ptr<net::FetchLoop> loop = s.quietest();
  auto job = std::make_shared<Job>(std::move(fetch), client, std::move(done), loop, s.bodies->most_for_one());
  if (s.stopping.load()) {
    job->fail(std::make_exception_ptr(net::FetchError(kStopping)));
    return;
  }
  if (!fetch_rules::starts_within_share(s.bodies->held_by(client), s.bodies->most_for_one())) {
    job->fail(std::make_exception_ptr(busy_fault(kBodiesBusyText)));
    return;
  }
  job->lease(*s.bodies);
  auto ended = [job, state = std::weak_ptr<State>(state_)](std::string, std::exception_ptr failure) {
    const auto s = state.lock();
    job->download_ended(failure, !s || s->stopping.load());
  };
  net::FetchLoop::Charges charges;
  charges.group = client;
  charges.lookup = [state = std::weak_ptr<State>(state_), client, on = loop.get()]() -> std::shared_ptr<void> {
    const auto s = state.lock();
    if (!s) throw net::FetchError(kStopping);
    return Fetching::lookup_starts(s, client, on);
  };
  charges.download = [job] { job->transfer_begins(); };
  const UrlFetch& order = job->order();
  loop->start(job->id(), order.url, order.policy, job->download_options(s.limits), std::move(ended),
              std::move(charges));
  // Its client's going ends it (at once when gone already); after start,
  // so that the loop meets the download before its cancelling.
  if (presence) {
    presence->on_gone([job = std::weak_ptr<Job>(job)] {
      if (const auto j = job.lock()) j->stop_for(Stop::client_gone);
    });
  }
}

void UrlFetches::stop() {
  state_->stopping.store(true);
  for (const auto& loop : state_->loops) loop->stop();
}

std::size_t UrlFetches::running() const {
  std::size_t n = 0;
  for (const auto& loop : state_->loops) n += loop->running();
  return n;
}

}  // namespace zantrel::web::detail
