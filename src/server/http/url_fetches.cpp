#include "server/http/url_fetches.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/process_heap.h"
#include "server/http/block_text.h"
#include "server/http/wire.h"

namespace zantrel::web::detail {
namespace {

constexpr const char* kStopping = "The server is stopping";
constexpr const char* kBusy = "Server busy: too many request bodies in flight; retry later";

// Why a download must stop before it is whole.
enum class Stop : int { none, client_gone, gave_way, server_stopping };

}  // namespace

struct UrlFetches::State {
  struct Job {
    std::shared_ptr<UrlFetch> fetch;
    std::string client;
    std::function<void()> done;  // taken once, by whoever ends the job
    std::uint64_t seq = 0;       // the order jobs came in
    // Set by the client's going, the budget and stop(), read by the download.
    const std::shared_ptr<std::atomic<Stop>> stop = std::make_shared<std::atomic<Stop>>(Stop::none);
    std::mutex mutex;  // guards ended and the fetch's fields once the job runs
    bool ended = false;

    // Ends the job with what `fill` writes into its fetch, unless it has
    // ended already; runs done then.
    template <class Fill>
    void end(Fill&& fill) {
      std::function<void()> then;
      {
        std::lock_guard lock(mutex);
        if (ended) return;
        ended = true;
        fill(*fetch);
        fetch->done = true;
        then = std::move(done);
      }
      if (then) then();
    }
    void fail(std::exception_ptr failure) {
      end([&](UrlFetch& f) { f.failure = std::move(failure); });
    }
  };
  struct ClientQueue {
    std::deque<std::shared_ptr<Job>> jobs;
    int running = 0;
  };

  State(std::shared_ptr<SharedBudget> b, Limits l) : bodies(std::move(b)), limits(l) {}

  const std::shared_ptr<SharedBudget> bodies;
  const Limits limits;
  // The fetch threads' one arena, made with the first thread: the blocks
  // of downloads freed on one of them are taken again by the next, and
  // their freed pages go back by one arena's rule (block_text.h), not kept
  // in an arena for each thread.
  std::optional<heap::Arena> arena;
  std::mutex mutex;  // guards what follows
  std::condition_variable cv;
  std::unordered_map<std::string, ClientQueue> clients;
  std::vector<std::shared_ptr<Job>> running;
  std::size_t waiting = 0;
  std::uint64_t next_seq = 0;
  int idle = 0;
  int alive = 0;
  int finished_threads = 0;  // threads that have returned, of those started
  std::vector<std::thread> threads;
  bool stopped = false;

  // The job a free thread takes (mutex held): of the clients with a job
  // waiting and a fetch to spare, the one running the fewest, then the
  // one whose job came first.
  std::shared_ptr<Job> take_job() {
    ClientQueue* pick = nullptr;
    std::string pick_key;
    for (auto& [key, q] : clients) {
      if (q.jobs.empty() || q.running >= limits.per_client) continue;
      if (!pick || q.running < pick->running ||
          (q.running == pick->running && q.jobs.front()->seq < pick->jobs.front()->seq)) {
        pick = &q;
        pick_key = key;
      }
    }
    if (!pick) return nullptr;
    std::shared_ptr<Job> job = std::move(pick->jobs.front());
    pick->jobs.pop_front();
    ++pick->running;
    --waiting;
    running.push_back(job);
    return job;
  }

  // A job that ran has ended (mutex held).
  void ran(const std::shared_ptr<Job>& job) {
    running.erase(std::find(running.begin(), running.end(), job));
    auto it = clients.find(job->client);
    if (it == clients.end()) return;
    --it->second.running;
    if (it->second.running == 0 && it->second.jobs.empty()) clients.erase(it);
  }

  static void work(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mutex);
    if (!self->arena) self->arena = heap::new_arena();
    heap::use_arena(*self->arena);
    for (;;) {
      std::shared_ptr<Job> job;
      ++self->idle;
      self->cv.wait(lock, [&] { return self->stopped || (job = self->take_job()) != nullptr; });
      --self->idle;
      if (!job) break;
      lock.unlock();
      self->run(*job);
      lock.lock();
      self->ran(job);
      // A client at its most may start another now.
      if (self->waiting > 0) self->cv.notify_one();
    }
    ++self->finished_threads;
    self->cv.notify_all();
  }

  // One fetch: the check, the download into blocks charged to the
  // client, then one text whose hold goes with it.
  void run(Job& job) {
    const std::shared_ptr<std::atomic<Stop>> stop = job.stop;
    const UrlFetch& order = *job.fetch;  // its order does not change while it runs
    try {
      if (stop->load() == Stop::client_gone) throw net::FetchError("The client has gone");
      const net::CheckedUrl target = net::check_fetch_url(order.url, order.policy);
      auto lease = std::make_shared<BudgetLease>(*bodies, job.client, [stop] {
        Stop none = Stop::none;
        stop->compare_exchange_strong(none, Stop::gave_way);
      });
      const std::size_t share = bodies->most_for_one();
      // A picture of announced length is kept in one text of that size,
      // whose pages are taken as its bytes arrive (so that it is never
      // joined from pieces, held twice meanwhile); one without, in blocks
      // joined at its end.
      std::optional<std::size_t> announced;
      std::string whole;
      BlockText text;
      bool beyond = false, refused = false;
      net::FetchOptions options = order.options;
      options.min_rate = limits.min_rate;
      options.rate_window = std::chrono::seconds(limits.rate_window_sec);
      options.on_length = [&](std::size_t length) {
        lease->expect(length);
        beyond = length > share;
        if (beyond) return false;
        announced = length;
        whole.reserve(length);
        return true;
      };
      options.on_data = [&](std::string_view bytes) {
        if (stop->load() != Stop::none) return false;
        const std::size_t kept = announced ? whole.size() : text.size();
        if (kept + bytes.size() > share || (announced && kept + bytes.size() > *announced)) {
          beyond = true;
          return false;
        }
        // Room for what they take with these bytes, before they are kept
        // (waiting a moment while room is made: this thread is the
        // download's own).
        const std::size_t takes = announced ? kept + bytes.size() : text.footprint() + bytes.size() + BlockText::kBlock;
        if (!lease->hold_at_least(takes)) {
          refused = true;
          return false;
        }
        if (announced) whole.append(bytes);
        else text.append(bytes);
        lease->brought(bytes.size());
        return true;
      };
      options.keep_going = [&] { return stop->load() == Stop::none; };
      net::fetch_checked(target, options);
      const Stop why = stop->load();
      if (why == Stop::server_stopping) throw net::FetchError(kStopping);
      if (why == Stop::client_gone) throw net::FetchError("The client has gone");
      if (why == Stop::gave_way) {
        if (lease->too_slow()) throw net::FetchError("Download too slow to go on while others wait for its room");
        throw busy_fault(kBusy);
      }
      if (beyond) throw fetched_beyond_share_fault(share);
      if (refused) throw busy_fault(kBusy);
      std::string bytes = announced ? std::move(whole) : text.take();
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
      job.fail(std::current_exception());
    }
  }
};

UrlFetches::UrlFetches(std::shared_ptr<SharedBudget> bodies, Limits limits)
    : state_(std::make_shared<State>(std::move(bodies), limits)) {}

UrlFetches::~UrlFetches() { stop(); }

void UrlFetches::start(std::shared_ptr<UrlFetch> fetch, const std::string& client,
                       std::shared_ptr<ClientPresence> presence, std::function<void()> done) {
  auto job = std::make_shared<State::Job>();
  job->fetch = std::move(fetch);
  job->client = client;
  job->done = std::move(done);
  // Its client's going ends it (at once when gone already, before it runs).
  if (presence) {
    presence->on_gone([stop = job->stop] {
      Stop none = Stop::none;
      stop->compare_exchange_strong(none, Stop::client_gone);
    });
  }
  State& s = *state_;
  bool queued = false;
  {
    std::lock_guard lock(s.mutex);
    if (!s.stopped) {
      job->seq = s.next_seq++;
      s.clients[client].jobs.push_back(job);
      ++s.waiting;
      queued = true;
      // A thread more while none is idle, up to the most.
      if (s.idle == 0 && s.alive < s.limits.threads) {
        ++s.alive;
        s.threads.emplace_back([state = state_] {
          pthread_setname_np(pthread_self(), "http-fetch");  // not its creator's name
          State::work(state);
        });
      }
    }
  }
  if (queued) s.cv.notify_one();
  else job->fail(std::make_exception_ptr(net::FetchError(kStopping)));
}

void UrlFetches::stop(std::chrono::milliseconds patience) {
  State& s = *state_;
  std::vector<std::shared_ptr<State::Job>> waiting, running;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
    for (auto& [key, q] : s.clients) {
      for (auto& job : q.jobs) waiting.push_back(std::move(job));
      q.jobs.clear();
    }
    s.waiting = 0;
    for (auto& job : s.running) job->stop->store(Stop::server_stopping);
  }
  s.cv.notify_all();
  for (auto& job : waiting) job->fail(std::make_exception_ptr(net::FetchError(kStopping)));
  // The downloads notice within a second; a name lookup may not.
  std::vector<std::thread> threads;
  bool all_ended;
  {
    std::unique_lock lock(s.mutex);
    all_ended = s.cv.wait_for(lock, patience, [&] { return s.finished_threads == s.alive; });
    running = s.running;
    threads.swap(s.threads);
  }
  // What a lookup still holds fails now; the thread's own end changes
  // nothing after (Job::end), and it keeps the state it uses alive.
  for (auto& job : running) job->fail(std::make_exception_ptr(net::FetchError(kStopping)));
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (all_ended) t.join();
    else t.detach();
  }
}

std::size_t UrlFetches::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size();
}

std::size_t UrlFetches::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

}  // namespace zantrel::web::detail
