#pragma once
// The request threads of the HTTP engine (server.h): a bounded pool on
// which the route layer runs for requests whose body has arrived; handlers
// may block there. A thread that has answered may wait a moment for its
// connection's next request (RequestReader::next_on_this_thread); it then
// counts as lingering, and a job that finds no idle thread wakes one of
// those through wake_fd(), which gives its connection back to the loop and
// takes the job.
//
// Jobs come in two lanes. A costly job (an answer that can be large to
// make: a read of many records) runs only while fewer than most_costly()
// threads run costly jobs, half the threads (at least one). A small job
// (any other: health, a recognition, a change) is taken before any
// costly one, so small answers never wait behind costly ones, and the
// other half of the threads is always theirs. A thread holds its costly
// place while its job runs, until it waits for its connection's next
// request or lends itself (below).
//
// The costly lane is shared by what its jobs cost, not by turns: weighted
// fair queueing across clients (the key of their shares,
// client_identity.h), each job's cost told when it is posted (the rows it
// asks for; CostRule::ordered). Each client has a clock in virtual
// time: a job begins where its client's previous job ends, or at the
// lane's virtual time when that is later, and ends its cost after that;
// the job that ends first is taken next, of two that end alike the one
// posted first. So a client asking little is served ahead of clients
// asking much (a 20-row page waits behind another client's 1,000-row page
// only when that page began 980 rows or more before it in virtual time),
// and a client's share of the lane follows what it asks for, however many
// jobs it queues; jobs of one cost take turns, one each. A job run where
// it was read (run_here) counts as posted then.
//
// What a job costs is what it did, measured when it ends, by the charge
// rule (CostRule, below): the cost told when it was posted orders it
// before it runs, and a job that ends having taken more processor time
// than its cost covers (ended()) moves its client's clock on by the rest,
// from its clock or, when the virtual time has gone past that and
// forgotten it, from the job's end; the client's next jobs begin that
// much later. One that took less is charged what it was told to cost (the
// clock stays). Work done for a client elsewhere (an export's pages read
// ahead, charge()) moves its clock on by all of it, from its clock or the
// lane's virtual time. So a client whose jobs are told to cost little and
// do much (a search asking for one row that reads every row to find none)
// waits behind clients asking little, by what its jobs did.
//
// The virtual time never goes back. When a job is taken it moves to that
// job's beginning, and on by the cost of the job taken before it and what
// the jobs ended since did beyond their cost, each shared among the
// clients whose clocks are ahead of it then (as a lane of that many equal
// shares would have served it), though never as far as a waiting job's
// end: so it moves on while the lane serves clients new to it one job
// each, and a client that waits is reached. A clock it has reached
// tells nothing more (the client's next job begins at the virtual time
// all the same) and is forgotten, and when the lane has nothing waiting or
// running every clock is: a client idle until then begins again level
// with the others, whatever its jobs did (and work done elsewhere while
// the lane is idle is charged to nobody). The clocks kept are thus those
// of the clients served lately, beyond the ones with jobs waiting, and
// virtual time is counted wide enough (128 bits) that a lane busy for
// ever does not overflow it (a job or a charge moves a clock on by
// CostRule::kMostCost at most).
//
// A handler that waits long for work done elsewhere (a recognition) lends
// its thread (common/lent_thread.h): while it waits, the pool may start
// another thread for the jobs that arrive, so waiting handlers never keep
// other requests from a thread. The threads able to take jobs stay as many
// as the pool was given; one that finds itself beyond that number once a
// lent thread is back ends after its job. A thread that cannot be started
// (the system's limits) is not: the pool goes on with those it has. A
// costly job lends its costly place with its thread (a change of many rows
// waiting for its turn on the store) and, its wait over, waits for a
// costly place again, ahead of the costly jobs waiting to start.
//
// Thread-safe. run_here(), ended(), begin_linger() and end_linger() are
// called on the pool's own threads: they act on the calling thread's
// costly place and job.
// Internal to the engine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/lent_thread.h"

namespace zantrel::web::detail {

// The charge rule of the costly lane: what a costly job counts as before
// it runs, and what it is charged once it has, in units of cost (a cost
// of 1 is about what a row of a page of the history takes to read and
// write out). Pure; its cases are one table (request_pool_test.cpp).
//   - The rows a job asks for order it: its told cost, held to
//     1 ... kMostCost (ordered()).
//   - Each unit of that covers kTimeCovered of processor time, many times
//     what a row takes, so that a page or a search at an offset, whose
//     reads the rows asked for cannot tell, is charged what it asked for;
//     what the job took beyond what its cost covers is charged once it has
//     ended, a unit for each kTimePerCost (beyond()); one that took less
//     is charged its told cost alone.
//   - Work done for a client elsewhere (an export's pages, read ahead) is
//     charged whole, at the same rate (elsewhere()).
//   - A time is charged in whole units, rounded down, at most kMostCost.
struct CostRule {
  // The most a job counts as costing (a cost beyond it counts as it), and
  // the most a charge adds: far more than the largest page of records.
  static constexpr std::uint64_t kMostCost = std::uint64_t{1} << 20;
  // Processor time charged as a cost of 1.
  static constexpr std::chrono::nanoseconds kTimePerCost{50'000};
  // What a unit of told cost covers: this many units' worth of time.
  static constexpr std::int64_t kUnitsCovered = 20;
  static constexpr std::chrono::nanoseconds kTimeCovered = kTimePerCost * kUnitsCovered;

  // The cost a job told `told` counts as in the lane's order.
  static constexpr std::uint64_t ordered(std::uint64_t told) { return std::clamp<std::uint64_t>(told, 1, kMostCost); }
  // Processor time in units of cost.
  static constexpr std::uint64_t time_in_units(std::chrono::nanoseconds work) {
    if (work <= std::chrono::nanoseconds::zero()) return 0;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(work / kTimePerCost), kMostCost);
  }
  // What a job told `told` that took `work` is charged beyond its told
  // cost once it has ended (at most kMostCost units of kTimeCovered are
  // covered: far within the count of nanoseconds).
  static constexpr std::uint64_t beyond(std::uint64_t told, std::chrono::nanoseconds work) {
    const std::chrono::nanoseconds covered = kTimeCovered * static_cast<std::int64_t>(ordered(told));
    return work <= covered ? 0 : time_in_units(work - covered);
  }
  // What work done for a client elsewhere is charged.
  static constexpr std::uint64_t elsewhere(std::chrono::nanoseconds work) { return time_in_units(work); }
};

class RequestPool final : public ThreadLender {
 public:
  enum class Lane { small, costly };

  explicit RequestPool(int threads);
  ~RequestPool();  // stops
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // True on the pool's threads.
  static bool on_request_thread();

  // Queues a job in its lane; a costly one as `client`'s, costing `cost`
  // (CostRule::ordered).
  void post(std::function<void()> job, Lane lane = Lane::small, const std::string& client = {},
            std::uint64_t cost = 1);

  // On a request thread: the costly job it runs (taken, or run here) has
  // ended, having taken `work` of processor time; its client's clock moves
  // on by what `work` costs beyond what the job's cost covers
  // (CostRule::beyond). Nothing on
  // a thread running no costly job of this pool, and nothing a second
  // time.
  void ended(std::chrono::nanoseconds work);
  // Work done for `client` outside the lane's jobs (on other threads):
  // its clock moves on by what `work` costs (CostRule::elsewhere). Nothing
  // while the lane has nothing waiting or running.
  void charge(const std::string& client, std::chrono::nanoseconds work);
  // charge() for `client`, as a function that may outlive the pool (it
  // then does nothing).
  std::function<void(std::chrono::nanoseconds)> charge_for(const std::string& client);

  // On a request thread that has read its connection's next request
  // itself: true when it may run it now, in `lane` (a costly one, as
  // `client`'s costing `cost`, only when no waiting costly job would be
  // taken before it and a costly place is free or already this thread's:
  // it then counts as taken); false when the request is to be posted
  // instead.
  bool run_here(Lane lane, const std::string& client = {}, std::uint64_t cost = 1);

  // A thread begins or ends waiting for its connection (it gives up its
  // costly place first). begin_linger() is false when a job waits that no
  // idle thread is about to take (this thread should take it instead).
  bool begin_linger();
  void end_linger();
  // True when a job waits that no idle thread will take.
  bool needs_thread() const;
  // Readable while a lingering thread is wanted for a job: polled beside the
  // connection's socket.
  int wake_fd() const { return wake_fd_; }
  // Takes one wake-up token, if any is left.
  void take_wake();

  // ThreadLender: a thread of this pool waits long (ThreadLent). It gives
  // up its costly place: a thread that waits makes nothing meanwhile; when
  // the wait ends, a thread that had one waits for a costly place again
  // (before the costly jobs waiting to start), so that costly jobs run on at
  // most most_costly() threads, lent waits or not.
  void begin_lending() override;
  void end_lending() override;

  // Threads now, those lent out, and those back from a lent wait that wait
  // for a costly place again.
  int threads() const;
  int lent() const;
  int returning() const;
  // The most threads that run costly jobs at once.
  int most_costly() const { return most_costly_; }
  // The clients whose clocks the costly lane keeps (ahead of its virtual
  // time).
  std::size_t clocks_kept() const;

  // Runs what is queued, then ends the threads.
  void stop();

 private:
  using Job = std::function<void()>;
  using ThreadList = std::list<std::thread>;
  void work(ThreadList::iterator self);
  // A thread more (mutex_ held); false at the most threads.
  bool spawn();
  // Threads that have ended, for joining (mutex_ held).
  std::vector<std::thread> take_ended();
  // Whether a waiting costly job may start now, and whether any job may
  // (mutex_ held).
  bool costly_may_start() const;
  bool job_ready() const;
  // The next job, small first (mutex_ held; job_ready()).
  Job take_job();
  // Virtual time, in kUnit parts of a cost of 1 (so that a cost shared
  // among thousands of clients still moves it). 128 bits: counting
  // CostRule::kMostCost * kUnit a job, it does not overflow in any lane's
  // lifetime.
  using VirtualTime = unsigned __int128;
  static constexpr VirtualTime kUnit = VirtualTime{1} << 20;
  // Where a costly job of `client` costing `cost` begins and ends in
  // virtual time, were it posted now (mutex_ held).
  struct Span {
    VirtualTime start;
    VirtualTime finish;
  };
  Span span_of(const std::string& client, std::uint64_t cost) const;
  // A costly job beginning at `start` and costing `cost` begins now (taken
  // or run here; no longer among the waiting): the lane's virtual time
  // moves on, and the clocks it reaches are forgotten (mutex_ held).
  void begin_costly(VirtualTime start, std::uint64_t cost);
  void set_clock(const std::string& client, VirtualTime finish);
  // `client` did `cost` more than it was charged for, counted from `from`
  // (where its clock stands when it has none ahead of that): its clock
  // moves on by it, and the virtual time will (mutex_ held).
  void move_clock(const std::string& client, VirtualTime from, std::uint64_t cost);
  // Whether the lane has nothing waiting or running (mutex_ held).
  bool lane_idle() const { return costly_running_ == 0 && costly_.empty(); }
  // This thread's costly place goes back (mutex_ held); true when a
  // waiting costly job may start now.
  bool give_back_costly();
  // ready_ after a change (mutex_ held).
  void count_ready();
  // Wakes an idle thread, or else a lingering one, for a job that may
  // start (mutex_ not held).
  void wake_one();
  void wake_lingering();

  const int wake_fd_;
  const int target_;  // threads able to take jobs
  const int most_costly_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> small_;
  // The costly lane: the jobs waiting, in the order they are taken (the
  // end of their span, then the order they were posted), ...
  struct CostlyJob {
    Job job;
    std::string client;
    VirtualTime start;
    std::uint64_t cost;
  };
  std::map<std::pair<VirtualTime, std::uint64_t>, CostlyJob> costly_;
  std::uint64_t posted_ = 0;
  // ... each client's clock (the end of its newest job) while it is ahead
  // of the lane's virtual time (a clock behind it counts as that time, and
  // goes), and the clocks by their end, for finding those that go.
  std::unordered_map<std::string, VirtualTime> clocks_;
  std::set<std::pair<VirtualTime, const std::string*>> clock_ends_;
  VirtualTime virtual_time_ = 0;
  // The job taken last, its cost shared among the clocks kept then, and
  // what jobs ended since did beyond their cost, shared likewise: how far
  // the virtual time moves on when the next is taken.
  VirtualTime served_ = 0;
  // Times the lane went idle (and forgot every clock): a job that began
  // before is measured against the lane as it is now.
  std::uint64_t idles_ = 0;
  // What charge_for()'s functions reach: this pool while it lives.
  struct Charges {
    std::mutex mutex;
    RequestPool* pool;
  };
  const std::shared_ptr<Charges> charges_;
  int costly_running_ = 0;          // mutex_: threads holding a costly place
  // mutex_: threads back from a lent wait that wait to take a costly place
  // again (ahead of the costly jobs waiting), and their wake-up.
  int returning_ = 0;
  std::condition_variable returned_;
  ThreadList threads_;
  std::vector<ThreadList::iterator> ended_;  // mutex_
  int alive_ = 0;                            // mutex_
  int lent_ = 0;                             // mutex_
  std::atomic<int> idle_{0};
  // Jobs waiting that a thread may take now (a costly one only while a
  // costly place is free).
  std::atomic<int> ready_{0};
  std::atomic<int> lingering_{0};
  bool stopped_ = false;
};

}  // namespace zantrel::web::detail
