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
// threads run costly jobs, half the threads (at least one); within that
// lane each client (the key of its shares, client_identity.h) has a queue
// of its own, and the clients take their turns in order, one job each. A
// small job (any other: health, statistics, a recognition) is taken before
// any costly one, so small answers never wait behind costly ones, and the
// other half of the threads is always theirs. A thread holds its costly
// place while its job runs, until it waits for its connection's next
// request or lends itself (below).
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
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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

  // Queues a job in its lane; a costly one in the queue of `client`.
  void post(std::function<void()> job, Lane lane = Lane::small, const std::string& client = {});

  // On a request thread that has read its connection's next request
  // itself: true when it may run it now, in `lane` (a costly one only when
  // no other costly job waits and a costly place is free or already this
  // thread's); false when the request is to be posted instead.
  bool run_here(Lane lane);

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
  // The costly lane: a queue per client, and the clients with jobs waiting
  // in the order of their turns.
  std::unordered_map<std::string, std::deque<Job>> costly_;
  std::deque<std::string> turns_;
  std::size_t costly_waiting_ = 0;  // mutex_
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
