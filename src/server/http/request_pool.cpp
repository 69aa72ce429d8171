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

}  // namespace

// An eventfd rather than an Asio object: a lingering thread waits in poll()
// on its connection's socket and on this at once, outside the event loop.
RequestPool::RequestPool(int threads) : wake_fd_(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] {
    t_request_thread = true;
    work();
  });
}

RequestPool::~RequestPool() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);  // the eventfd's own descriptor
}

bool RequestPool::on_request_thread() { return t_request_thread; }

void RequestPool::post(std::function<void()> job) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ++queued_;
    wake = idle_ > 0;
  }
  if (wake) {
    cv_.notify_one();
  } else if (lingering_ > 0 && wake_fd_ >= 0) {
    // One token on the eventfd: one lingering thread wakes.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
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
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
}

void RequestPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      --queued_;
    }
    job();  // jobs catch everything themselves
  }
}

}  // namespace zantrel::web::detail
