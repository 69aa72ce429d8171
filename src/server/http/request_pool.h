#pragma once
// The request threads of the HTTP engine (server.h): a bounded pool on
// which the route layer runs for requests whose body has arrived; handlers
// may block there. A thread that has answered may wait a moment for its
// connection's next request (RequestReader::next_on_this_thread); it then
// counts as lingering, and a job that finds no idle thread wakes one of
// those through wake_fd(), which gives its connection back to the loop and
// takes the job.
//
// A handler that waits long for work done elsewhere (a recognition) lends
// its thread (common/lent_thread.h): while it waits, the pool may start
// another thread for the jobs that arrive, so waiting handlers never keep
// other requests from a thread. The threads able to take jobs stay as many
// as the pool was given; one that finds itself beyond that number once a
// lent thread is back ends after its job. Internal to the engine.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/lent_thread.h"

namespace zantrel::web::detail {

class RequestPool final : public ThreadLender {
 public:
  explicit RequestPool(int threads);
  ~RequestPool();  // stops
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // True on the pool's threads.
  static bool on_request_thread();

  void post(std::function<void()> job);

  // A thread begins or ends waiting for its connection. begin_linger() is
  // false when a job waits that no idle thread is about to take (this
  // thread should take it instead).
  bool begin_linger();
  void end_linger();
  // True when a job waits that no idle thread will take.
  bool needs_thread() const;
  // Readable while a lingering thread is wanted for a job: polled beside the
  // connection's socket.
  int wake_fd() const { return wake_fd_; }
  // Takes one wake-up token, if any is left.
  void take_wake();

  // ThreadLender: a thread of this pool waits long (ThreadLent).
  void begin_lending() override;
  void end_lending() override;

  // Threads now, and those lent out.
  int threads() const;
  int lent() const;

  // Runs what is queued, then ends the threads.
  void stop();

 private:
  using ThreadList = std::list<std::thread>;
  void work(ThreadList::iterator self);
  // A thread more (mutex_ held); false at the most threads.
  bool spawn();
  // Threads that have ended, for joining (mutex_ held).
  std::vector<std::thread> take_ended();

  const int wake_fd_;
  const int target_;  // threads able to take jobs
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  ThreadList threads_;
  std::vector<ThreadList::iterator> ended_;  // mutex_
  int alive_ = 0;                            // mutex_
  int lent_ = 0;                             // mutex_
  std::atomic<int> idle_{0};
  std::atomic<int> queued_{0};
  std::atomic<int> lingering_{0};
  bool stopped_ = false;
};

}  // namespace zantrel::web::detail
