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
// (any other: health, statistics, a recognition) is taken before any
// costly one, so small answers never wait behind costly ones, and the
// other half of the threads is always theirs. A thread holds its costly
// place while its job runs, until it waits for its connection's next
// request or lends itself (below).
//
// The costly lane is shared by what its jobs cost, not by turns: weighted
// fair queueing across clients (the key of their shares,
// client_identity.h), each job's cost told when it is posted (the rows it
// asks for; at least 1). Each client has a clock in virtual time: a job
// begins where its client's previous job ends, or at the lane's virtual
// time when that is later (the largest beginning of the jobs taken so
// far, which never goes back), and ends its cost after that; the job that
// ends first is taken next, of two that end alike the one posted first.
// So a client asking little is served ahead of clients asking much (a
// 20-row page waits behind another client's 1,000-row page only when that
// page began 980 rows or more before it in virtual time), and a client's
// share of the lane follows what it asks for, however many jobs it
// queues; jobs of one cost take turns, one each. A job run where it was
// read (run_here) counts as posted then.
//
// A handler that waits long for work done elsewhere (a recognition) lends
// its thread (common/lent_thread.h): while it waits, the pool may start
// another thread for the jobs that arrive, so waiting handlers never keep
// other requests from a thread. The threads able to take jobs stay as many
// as the pool was given; one that finds itself beyond that number once a
// lent thread is back ends after its job.
//
// Thread-safe. run_here(), begin_linger() and end_linger() are called on
// the pool's own threads: they act on the calling thread's costly place.
// Internal to the engine.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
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
  // (held to at least 1).
  void post(std::function<void()> job, Lane lane = Lane::small, const std::string& client = {},
            std::uint64_t cost = 1);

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
  // up its costly place: a thread that waits makes nothing meanwhile.
  void begin_lending() override;
  void end_lending() override;

  // Threads now, and those lent out.
  int threads() const;
  int lent() const;
  // The most threads that run costly jobs at once.
  int most_costly() const { return most_costly_; }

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
  // Where a costly job of `client` costing `cost` begins and ends in
  // virtual time, were it posted now (mutex_ held).
  struct Span {
    std::uint64_t start;
    std::uint64_t finish;
  };
  Span span_of(const std::string& client, std::uint64_t cost) const;
  // A costly job begins now (taken or run here): its client's clock and
  // the lane's virtual time move on (mutex_ held).
  void begin_costly(std::uint64_t start);
  void set_clock(const std::string& client, std::uint64_t finish);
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
    std::uint64_t start;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, CostlyJob> costly_;
  std::uint64_t posted_ = 0;
  // ... each client's clock (the end of its newest job) while it is ahead
  // of the lane's virtual time (a clock behind it counts as that time, and
  // goes), and the clocks by their end, for finding those that go.
  std::unordered_map<std::string, std::uint64_t> clocks_;
  std::set<std::pair<std::uint64_t, const std::string*>> clock_ends_;
  std::uint64_t virtual_time_ = 0;
  int costly_running_ = 0;          // mutex_: threads holding a costly place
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
