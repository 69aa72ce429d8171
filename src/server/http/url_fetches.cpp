#include "server/http/url_fetches.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/process_heap.h"
#include "net/fetch_loop.h"
#include "server/http/block_text.h"
#include "server/http/wire.h"

namespace zantrel::web::detail {
namespace {

constexpr const char* kStopping = "The server is stopping";
constexpr const char* kBusy = "Server busy: too many request bodies in flight; retry later";
// What a download takes while it runs beside its bytes (libcurl's handle
// with its receive buffer, the connection's and ours: about 21 KiB): the
// least its lease holds from its start until its bytes are one text.
constexpr std::size_t kDownloadCost = 32 * 1024;

// Why a download must stop before it is whole.
enum class Stop : int { none, client_gone, gave_way, server_stopping };

// What the fetches share.
struct Fetching {
  Fetching(std::shared_ptr<SharedBudget> b, UrlFetches::Limits l) : bodies(std::move(b)), limits(l) {
    for (int i = 0; i < std::max(1, limits.loops); ++i)
      loops.push_back(std::make_unique<net::FetchLoop>([this] {
        // The loops' threads take the blocks of every download from one
        // arena of their own: those freed are taken again by the next, and
        // their freed pages go back by one arena's rule (block_text.h).
        std::call_once(arena_made, [this] { arena = heap::new_arena(); });
        heap::use_arena(arena);
      }));
  }

  // The loop that drives the fewest downloads.
  net::FetchLoop& quietest() {
    net::FetchLoop* pick = loops.front().get();
    for (const auto& loop : loops)
      if (loop->running() < pick->running()) pick = loop.get();
    return *pick;
  }

  const std::shared_ptr<SharedBudget> bodies;
  const UrlFetches::Limits limits;
  std::atomic<bool> stopping{false};
  std::once_flag arena_made;
  heap::Arena arena;
  std::vector<std::unique_ptr<net::FetchLoop>> loops;
};

}  // namespace

struct UrlFetches::State : Fetching {
  using Fetching::Fetching;
};

namespace {

// One fetch. Its download's state is the loop's thread's; `stop` is set
// from any thread (the client's going, the budget, stop()), which then
// cancels the download.
struct Job {
  std::shared_ptr<UrlFetch> fetch;
  std::string client;
  std::function<void()> done;  // taken once, by whoever ends the job
  net::FetchLoop* loop = nullptr;  // the loop that drives it (the fetches' own)
  net::FetchLoop::Id id = 0;
  std::atomic<Stop> stop{Stop::none};
  bool ended = false;

  // The loop's thread's:
  std::shared_ptr<BudgetLease> lease;
  std::size_t share = 0;
  // A picture of announced length is kept in one text of that size, whose
  // pages are taken as its bytes arrive (so that it is never joined from
  // pieces, held twice meanwhile); one without, in blocks joined at its end.
  std::optional<std::size_t> announced;
  std::string whole;
  BlockText text;
  bool beyond = false, refused = false;
  // Paused while room is made for its next block: the pause's number, so
  // that the time limit of one pause never ends a later one.
  bool waiting = false;
  std::uint64_t waits = 0;

  // Stops it for `why` unless it is stopping already; true when it was
  // this call that stopped it.
  bool stop_for(Stop why) {
    Stop none = Stop::none;
    return stop.compare_exchange_strong(none, why);
  }

  // Ends the job with what `fill` writes into its fetch, unless it has
  // ended already; runs done then.
  template <class Fill>
  void end(Fill&& fill) {
    if (ended) return;
    ended = true;
    fill(*fetch);
    fetch->done = true;
    if (auto then = std::move(done)) then();
  }
  void fail(std::exception_ptr failure) {
    end([&](UrlFetch& f) { f.failure = std::move(failure); });
  }
};

// The download's hooks, on the loop's thread.
net::FetchOptions download_options(const std::shared_ptr<Job>& job, const std::weak_ptr<Fetching>& state,
                                   const UrlFetches::Limits& limits) {
  net::FetchOptions options = job->fetch->options;
  options.min_rate = limits.min_rate;
  options.rate_window = std::chrono::seconds(limits.rate_window_sec);
  options.on_data = nullptr;
  options.keep_going = nullptr;
  Job* j = job.get();  // the hooks go with the download, which the job outlives
  options.on_length = [j](std::size_t length) {
    if (!j->lease) return false;
    j->lease->expect(length);
    j->beyond = length > j->share;
    if (j->beyond) return false;
    j->announced = length;
    j->whole.reserve(length);
    return true;
  };
  options.take_data = [j, state](std::string_view bytes) {
    if (j->stop.load() != Stop::none || !j->lease) return http::Take::stop;
    const std::size_t kept = j->announced ? j->whole.size() : j->text.size();
    if (kept + bytes.size() > j->share || (j->announced && kept + bytes.size() > *j->announced)) {
      j->beyond = true;
      return http::Take::stop;
    }
    // Room for what they take with these bytes, before they are kept; while
    // it is being made the download pauses, and these bytes come again
    // once it is granted.
    const std::size_t takes =
        j->announced ? kept + bytes.size() : j->text.footprint() + bytes.size() + BlockText::kBlock;
    const net::FetchLoop::Id id = j->id;
    // (Granted on any thread, maybe as the download ends: it holds on to
    // the loop, not to the job.)
    switch (j->lease->grow_to(takes, [state, loop = j->loop, id] {
      if (const auto s = state.lock()) loop->resume(id);
    })) {
      case BudgetLease::Grant::granted:
        break;
      case BudgetLease::Grant::refused:
        j->refused = true;
        return http::Take::stop;
      case BudgetLease::Grant::waiting: {
        j->waiting = true;
        const std::uint64_t wait = ++j->waits;
        // (On the loop's thread while the download lasts, and so the job.)
        j->loop->after(id, kTakeMoreWait, [j, id, wait] {
          if (!j->waiting || j->waits != wait || j->lease->stop_waiting()) return;  // granted meanwhile
          j->refused = true;
          j->loop->cancel(id);
        });
        return http::Take::later;
      }
    }
    j->waiting = false;
    if (j->announced) j->whole.append(bytes);
    else j->text.append(bytes);
    j->lease->brought(bytes.size());
    return http::Take::all;
  };
  return options;
}

// What a download that ended makes of its fetch, on the loop's thread.
void download_ended(Job& job, SharedBudget& bodies, bool stopping, std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
    Stop why = job.stop.load();
    if (why == Stop::none && stopping) why = Stop::server_stopping;
    if (why == Stop::server_stopping) throw net::FetchError(kStopping);
    if (why == Stop::client_gone) throw net::FetchError("The client has gone");
    if (why == Stop::gave_way) {
      if (job.lease && job.lease->too_slow())
        throw net::FetchError("Download too slow to go on while others wait for its room");
      throw busy_fault(kBusy);
    }
    if (job.beyond) throw fetched_beyond_share_fault(job.share);
    if (job.refused) throw busy_fault(kBusy);
    std::shared_ptr<BudgetLease> lease = std::move(job.lease);
    if (!lease) lease = std::make_shared<BudgetLease>(bodies, job.client);
    std::string bytes = job.announced ? std::move(job.whole) : job.text.take();
    // What the allocator gave the text stays charged with it.
    const std::size_t holds = BlockText::memory_of(bytes);
    if (holds > lease->held()) lease->charge(holds - lease->held());
    else lease->shrink_to(holds);
    lease->finished();
    job.end([&](UrlFetch& f) {
      f.bytes = std::move(bytes);
      f.hold = std::move(lease);
    });
  } catch (...) {
    // What the download held goes before its request hears of it.
    job.lease.reset();
    job.whole = std::string();
    job.text = BlockText();
    job.fail(std::current_exception());
  }
}

}  // namespace

UrlFetches::UrlFetches(std::shared_ptr<SharedBudget> bodies, Limits limits)
    : state_(std::make_shared<State>(std::move(bodies), limits)) {}

UrlFetches::~UrlFetches() { stop(); }

void UrlFetches::start(std::shared_ptr<UrlFetch> fetch, const std::string& client,
                       std::shared_ptr<ClientPresence> presence, std::function<void()> done) {
  State& s = *state_;
  auto job = std::make_shared<Job>();
  job->fetch = std::move(fetch);
  job->client = client;
  job->done = std::move(done);
  job->loop = &s.quietest();
  job->id = job->loop->new_id();
  const std::weak_ptr<Fetching> state = state_;
  const UrlFetch& order = *job->fetch;  // its order does not change while it runs
  // Once the address passed its check: its lease on the budget, which the
  // budget ends (cancelling the download) to make room for others.
  auto checked = [job, state] {
    const auto s = state.lock();
    if (!s) return;
    job->share = s->bodies->most_for_one();
    job->lease = std::make_shared<BudgetLease>(*s->bodies, job->client, [job = std::weak_ptr<Job>(job), state] {
      const auto j = job.lock();
      const auto s = state.lock();
      if (j && s && j->stop_for(Stop::gave_way)) j->loop->cancel(j->id);
    });
    // The download's own memory, taken as it begins: its first bytes come
    // within it.
    job->lease->charge(kDownloadCost);
  };
  auto ended = [job, state](std::string, std::exception_ptr failure) {
    const auto s = state.lock();
    if (!s) {
      job->fail(std::make_exception_ptr(net::FetchError(kStopping)));
      return;
    }
    download_ended(*job, *s->bodies, s->stopping.load(), failure);
  };
  if (s.stopping.load()) {
    job->fail(std::make_exception_ptr(net::FetchError(kStopping)));
    return;
  }
  job->loop->start(job->id, order.url, order.policy, download_options(job, state, s.limits), std::move(ended),
               std::move(checked));
  // Its client's going ends it (at once when gone already); after start,
  // so that the loop meets the download before its cancelling.
  if (presence) {
    presence->on_gone([job = std::weak_ptr<Job>(job), state] {
      const auto j = job.lock();
      const auto s = state.lock();
      if (j && s && j->stop_for(Stop::client_gone)) j->loop->cancel(j->id);
    });
  }
}

void UrlFetches::stop(std::chrono::milliseconds patience) {
  state_->stopping.store(true);
  // The loops end their downloads at once; lookups are waited for
  // `patience` in all.
  const auto until = std::chrono::steady_clock::now() + patience;
  for (const auto& loop : state_->loops)
    loop->stop(std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                         until - std::chrono::steady_clock::now())));
}

std::size_t UrlFetches::running() const {
  std::size_t n = 0;
  for (const auto& loop : state_->loops) n += loop->running();
  return n;
}

}  // namespace zantrel::web::detail
