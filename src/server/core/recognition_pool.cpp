#include "server/core/recognition_pool.h"

#include <algorithm>
#include <string>

#include "common/kept_memory.h"
#include "common/process_heap.h"

namespace zantrel::server {


struct RecognitionPool::Queue {
  mutable std::mutex mutex;  // guards jobs and closed (idle_release is set once, before any worker)
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  bool closed = false;
  std::chrono::milliseconds idle_release{0};
};

RecognitionPool::RecognitionPool(int workers, std::chrono::milliseconds idle_release)
    : workers_(workers), queue_(std::make_shared<Queue>()) {
  queue_->idle_release = std::max(std::chrono::milliseconds(0), idle_release);
  if (workers < 1) throw ValueError("a recognition pool needs at least one worker, not " + std::to_string(workers));
  threads_.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) threads_.emplace_back([q = queue_] { work(q); });
}

RecognitionPool::~RecognitionPool() { shutdown(true); }

std::chrono::milliseconds RecognitionPool::idle_release() const { return queue_->idle_release; }

void RecognitionPool::work(const std::shared_ptr<Queue>& queue) {
  // The runtime's blocks of one run are taken again by the next: kept in the
  // worker's own arena while it works, given back when it is idle.
  heap::keep_thread_heap_until_purged();
  bool keeps = false;  // has run a job since it last gave its memory back
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue->mutex);
      const auto ready = [&] { return queue->closed || !queue->jobs.empty(); };
      const auto idle = queue->idle_release;
      if (keeps && idle.count() > 0 && !queue->ready.wait_for(lock, idle, ready)) {
        // Idle for a while: what this worker keeps for the next picture is
        // given back, and the heap it leaves returned to the system.
        lock.unlock();
        release_kept_memory();
        heap::return_freed_soon();
        keeps = false;
        continue;
      }
      queue->ready.wait(lock, ready);
      if (queue->jobs.empty()) return;  // closed and drained
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      job();  // a packaged task keeps its own exception; this is a last guard
    } catch (...) {
    }
    keeps = true;
  }
}

bool RecognitionPool::try_enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return false;
    queue_->jobs.push_back(std::move(job));
  }
  queue_->ready.notify_one();
  return true;
}

void RecognitionPool::shutdown(bool wait) {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
  }
  queue_->ready.notify_all();
  if (wait) join_workers();
}

void RecognitionPool::join_workers() {
  std::lock_guard lock(join_mutex_);
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A pool released by one of its own jobs cannot join that worker.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

std::size_t RecognitionPool::queued() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->jobs.size();
}

bool RecognitionPool::closed() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->closed;
}

void ExecutorSlot::enqueue(std::function<void()> job) {
  std::shared_ptr<RecognitionPool> tried;
  for (;;) {
    auto pool = load();
    if (!pool || pool == tried) throw RuntimeError("Recognition pool is not running");
    if (pool->try_enqueue(job)) return;
    tried = std::move(pool);  // closed: a resize may have installed its successor
  }
}

int ExecutorSlot::resize(int workers) {
  auto fresh = std::make_shared<RecognitionPool>(workers, idle_release());
  auto old = exchange(std::move(fresh));
  if (!old) return 0;
  old->shutdown(true);
  return old->workers();
}

}  // namespace zantrel::server
