#include "server/http/request_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace zantrel::web::detail {
namespace {

// Whether this thread is a request thread: a mark of the thread itself,
// whichever server's pool started it.
thread_local bool t_request_thread = false;

// Threads started in place of lent ones, at most (beyond, a job waits for
// a thread as it would without lending).
constexpr int kMostLent = 4096;

void join_all(std::vector<std::thread>& ended) {
  for (auto& t : ended)
    if (t.joinable()) t.join();
}

}  // namespace

// An eventfd rather than an Asio object: a lingering thread waits in poll()
// on its connection's socket and on this at once, outside the event loop.
RequestPool::RequestPool(int threads)
    : wake_fd_(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)), target_(std::max(1, threads)) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < target_; ++i) spawn();
}

RequestPool::~RequestPool() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);  // the eventfd's own descriptor
}

bool RequestPool::on_request_thread() { return t_request_thread; }

bool RequestPool::spawn() {
  if (alive_ >= target_ + kMostLent) return false;
  threads_.emplace_back();
  const auto self = std::prev(threads_.end());
  // The new thread takes mutex_ before it looks at its entry.
  *self = std::thread([this, self] {
    t_request_thread = true;
    set_thread_lender(this);
    work(self);
  });
  ++alive_;
  return true;
}

std::vector<std::thread> RequestPool::take_ended() {
  std::vector<std::thread> out;
  for (auto it : ended_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
  return out;
}

void RequestPool::post(std::function<void()> job) {
  bool wake;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ++queued_;
    wake = idle_ > 0;
    // No idle thread while some are lent: one more takes the job.
    if (!wake && !stopped_ && alive_ - lent_ < target_ && spawn()) {
      ended = take_ended();
      wake = true;
    }
  }
  join_all(ended);
  if (wake) {
    cv_.notify_one();
  } else if (lingering_ > 0 && wake_fd_ >= 0) {
    // One token on the eventfd: one lingering thread wakes.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
}

void RequestPool::begin_lending() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ++lent_;
    // Jobs wait that no idle thread takes: one more thread for them.
    if (!stopped_ && queued_ > idle_ && alive_ - lent_ < target_ && spawn()) ended = take_ended();
  }
  join_all(ended);
  cv_.notify_one();
}

void RequestPool::end_lending() {
  std::lock_guard lock(mutex_);
  --lent_;
}

int RequestPool::threads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

int RequestPool::lent() const {
  std::lock_guard lock(mutex_);
  return lent_;
}

bool RequestPool::begin_linger() {
  ++lingering_;
  if (queued_ <= idle_ && wake_fd_ >= 0) return true;  // every waiting job has a thread coming
  --lingering_;
  return false;
}

void RequestPool::end_linger() { --lingering_; }

bool RequestPool::needs_thread() const { return queued_ > idle_; }

void RequestPool::take_wake() {
  // Reading a semaphore eventfd takes one token (EAGAIN when another
  // thread took it first).
  std::uint64_t token;
  [[maybe_unused]] auto n = ::read(wake_fd_, &token, sizeof token);
}

void RequestPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  // Threads end once the queue is empty; none is started any more.
  ThreadList all;
  {
    std::lock_guard lock(mutex_);
    ended_.clear();
    all.splice(all.end(), threads_);
  }
  for (auto& t : all) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
}

void RequestPool::work(ThreadList::iterator self) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // Beyond the threads the pool was given (a lent one is back): this
      // one ends, to be joined by whoever starts the next.
      if (!stopped_ && alive_ - lent_ > target_) {
        --alive_;
        ended_.push_back(self);
        return;
      }
      ++idle_;
      cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        --alive_;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
      --queued_;
    }
    job();  // jobs catch everything themselves
  }
}

}  // namespace zantrel::web::detail
