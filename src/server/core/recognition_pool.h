#pragma once
// The recognition thread pool and the slot that holds it (the recognition
// service's `executor`, recognition_service.h).
//
// The app shell creates the pool. Pictures reach it through the recognition
// admission queues (server/core/recognition_admission.h), which hand each
// picture, at its turn, to whatever pool the slot holds at that moment; a
// resize swaps in a new pool and then drains the old one while pictures keep
// being handed over (they reach the new pool):
//
//   executor.store(std::make_shared<RecognitionPool>(4, std::chrono::seconds(10)));  // application build
//   admission.set_runner([&] { return executor.workers(); },                         // the recognition service
//                        [&](std::function<void()> job) { executor.post(std::move(job)); });
//   int previous = executor.resize(8);                        // PUT /api/threads
//   executor.load()->shutdown(false);                         // shut-down
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "server/core/shared_slot.h"
#include "settings/defaults.h"

namespace zantrel::server {

// A fixed number of worker threads taking jobs first in, first out. A job's
// result or exception reaches its future; nothing a job throws leaves its
// worker. Thread-safe.
class RecognitionPool {
 public:
  // ValueError when `workers` is below 1. Workers idle for `idle_release`
  // give back what they keep for the next picture (common/kept_memory.h)
  // and have the freed heap returned to the system; zero never.
  explicit RecognitionPool(int workers, std::chrono::milliseconds idle_release =
                                            std::chrono::seconds(settings::defaults::server::idle_release()));
  // Closes the pool, lets the queued jobs run and joins the workers.
  ~RecognitionPool();
  RecognitionPool(const RecognitionPool&) = delete;
  RecognitionPool& operator=(const RecognitionPool&) = delete;

  // Queues fn(); RuntimeError "Recognition pool is shut down" once the pool
  // is closed.
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    auto task = make_task(std::forward<F>(fn));
    auto future = task->get_future();
    if (!try_enqueue([task] { (*task)(); })) throw RuntimeError("Recognition pool is shut down");
    return future;
  }

  // Stops accepting jobs. The queued jobs still run. With `wait`, returns
  // once all of them ended and the workers are joined; without, at once.
  void shutdown(bool wait);

  std::chrono::milliseconds idle_release() const;

  int workers() const { return workers_; }
  // Jobs waiting for a worker (not counting running ones).
  std::size_t queued() const;
  bool closed() const;

  // Queues a job; false (job not taken) once the pool is closed.
  bool try_enqueue(std::function<void()> job);

  template <class F>
  static auto make_task(F&& fn) {
    using R = std::invoke_result_t<std::decay_t<F>>;
    return std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  }

 private:
  struct Queue;
  static void work(const std::shared_ptr<Queue>& queue);
  void join_workers();

  const int workers_;
  std::shared_ptr<Queue> queue_;
  std::vector<std::thread> threads_;
  std::mutex join_mutex_;  // guards threads_ while they are joined (once)
};

// A queued job was withdrawn before a worker took it (its client has gone).
class JobWithdrawn : public RuntimeError {
 public:
  JobWithdrawn() : RuntimeError("the client has gone: the job was not started") {}
};

// The slot holding the current pool.
class ExecutorSlot : public SharedSlot<RecognitionPool> {
 public:
  // Runs fn on the current pool. When the pool taken was swapped out and
  // closed before the job got in, the job goes to its successor. RuntimeError
  // "Recognition pool is not running" when there is no open pool.
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    auto task = RecognitionPool::make_task(std::forward<F>(fn));
    auto future = task->get_future();
    enqueue([task] { (*task)(); });
    return future;
  }

  // Hands `job` to the current pool, as submit() does, without a future
  // (the job keeps its own result).
  void post(std::function<void()> job) { enqueue(std::move(job)); }
  // The current pool's workers (0 without a pool).
  int workers() const {
    const auto pool = load();
    return pool ? pool->workers() : 0;
  }

  // The idle release of the pools resize() makes from now on (that of
  // RecognitionPool's constructor).
  void set_idle_release(std::chrono::milliseconds after) { idle_release_ms_ = std::max<int64_t>(0, after.count()); }
  std::chrono::milliseconds idle_release() const { return std::chrono::milliseconds(idle_release_ms_.load()); }

  // Installs a new pool of `workers` threads, then waits until the old pool
  // has run every job it had taken. Returns the old pool's size (0 when
  // there was none). Its owner runs resizes one at a time (the recognition
  // service, under its resize lock).
  int resize(int workers);

 private:
  void enqueue(std::function<void()> job);
  std::atomic<int64_t> idle_release_ms_{int64_t{settings::defaults::server::idle_release()} * 1000};
};

}  // namespace zantrel::server
