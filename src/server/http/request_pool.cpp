#include "server/http/request_pool.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zantrel::web::detail {
namespace {

// Whether this thread is a request thread: a mark of the thread itself,
// whichever server's pool started it.
thread_local bool t_request_thread = false;
// Whether this request thread holds a place in its pool's costly lane.
thread_local bool t_costly = false;
// The costly job this request thread runs (taken, or run here) until it
// has ended: its pool, its client, where its span ends, its cost, and how
// many times the lane had gone idle when it began.
struct RunningCostly {
  const void* pool = nullptr;
  std::string client;
  unsigned __int128 finish = 0;
  std::uint64_t cost = 0;
  std::uint64_t idles = 0;
};
thread_local RunningCostly t_running;
// How many lent waits this thread is in (ThreadLent may nest), and whether
// it gave up a costly place when the outermost began: it takes one back
// when that ends.
thread_local int t_lending = 0;
thread_local bool t_lent_costly = false;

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
    : wake_fd_(::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)),
      target_(std::max(1, threads)),
      most_costly_(std::max(1, target_ / 2)),
      charges_(std::make_shared<Charges>()) {
  charges_->pool = this;
  bool started = true;
  {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < target_ && started; ++i) started = spawn();
  }
  if (!started) {
    // Not one thread fewer than asked at the start: the threads started end.
    stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw std::system_error(EAGAIN, std::generic_category(), "could not start the request threads");
  }
}

RequestPool::~RequestPool() {
  stop();
  {
    std::lock_guard lock(charges_->mutex);
    charges_->pool = nullptr;
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);  // the eventfd's own descriptor
}

bool RequestPool::on_request_thread() { return t_request_thread; }

bool RequestPool::spawn() {
  if (alive_ >= target_ + kMostLent) return false;
  threads_.emplace_back();
  const auto self = std::prev(threads_.end());
  try {
    // The new thread takes mutex_ before it looks at its entry.
    *self = std::thread([this, self] {
      // Named for what it is (a thread takes its creator's name otherwise).
      pthread_setname_np(pthread_self(), "http-request");
      t_request_thread = true;
      set_thread_lender(this);
      work(self);
    });
  } catch (const std::system_error&) {
    // No thread (the system's limit on threads or memory): the pool goes
    // on with those it has, as it does at its most threads.
    threads_.erase(self);
    return false;
  }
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

bool RequestPool::costly_may_start() const {
  return !costly_.empty() && costly_running_ + returning_ < most_costly_;
}

bool RequestPool::job_ready() const { return !small_.empty() || costly_may_start(); }

void RequestPool::count_ready() {
  const auto free = static_cast<std::size_t>(std::max(0, most_costly_ - costly_running_ - returning_));
  ready_ = static_cast<int>(small_.size() + std::min(costly_.size(), free));
}

RequestPool::Job RequestPool::take_job() {
  Job job;
  if (!small_.empty()) {
    job = std::move(small_.front());
    small_.pop_front();
    t_running.pool = nullptr;
  } else {
    // The job whose span ends first.
    const auto first = costly_.begin();
    const VirtualTime finish = first->first.first;
    CostlyJob taken = std::move(first->second);
    costly_.erase(first);
    begin_costly(taken.start, taken.cost);
    ++costly_running_;
    t_costly = true;
    job = std::move(taken.job);
    t_running = {this, std::move(taken.client), finish, taken.cost, idles_};
  }
  count_ready();
  return job;
}

RequestPool::Span RequestPool::span_of(const std::string& client, std::uint64_t cost) const {
  const auto clock = clocks_.find(client);
  const VirtualTime start = clock == clocks_.end() ? virtual_time_ : std::max(virtual_time_, clock->second);
  return {start, start + CostRule::ordered(cost) * kUnit};
}

void RequestPool::set_clock(const std::string& client, VirtualTime finish) {
  const auto [clock, added] = clocks_.try_emplace(client, finish);
  if (!added) {
    clock_ends_.erase({clock->second, &clock->first});
    clock->second = finish;
  }
  clock_ends_.emplace(finish, &clock->first);
}

void RequestPool::begin_costly(VirtualTime start, std::uint64_t cost) {
  // On by the job taken before, short of the first waiting job's end (so a
  // client with a job waiting keeps its clock), and at least to this one's
  // beginning (which is before that end: this one ends no later).
  VirtualTime moved = virtual_time_ + served_;
  if (!costly_.empty()) moved = std::min(moved, costly_.begin()->first.first - 1);
  virtual_time_ = std::max({virtual_time_, start, moved});
  // Clocks the virtual time has reached tell nothing more: a client's next
  // job begins at that time all the same. (A client with a job waiting has
  // its clock beyond it.)
  while (!clock_ends_.empty() && clock_ends_.begin()->first <= virtual_time_) {
    const auto clock = clocks_.find(*clock_ends_.begin()->second);
    clock_ends_.erase(clock_ends_.begin());
    clocks_.erase(clock);
  }
  served_ = CostRule::ordered(cost) * kUnit / std::max<std::size_t>(1, clocks_.size());
}

void RequestPool::move_clock(const std::string& client, VirtualTime from, std::uint64_t cost) {
  const VirtualTime more = VirtualTime{std::min(cost, CostRule::kMostCost)} * kUnit;
  const auto clock = clocks_.find(client);
  const VirtualTime moved = (clock == clocks_.end() ? from : std::max(from, clock->second)) + more;
  // A clock the virtual time has passed even so tells nothing (the client
  // did no more than its share meanwhile).
  if (moved > virtual_time_) set_clock(client, moved);
  // The lane did that much more work: the virtual time moves on by it too,
  // shared among the clients it keeps clocks for.
  served_ += more / std::max<std::size_t>(1, clocks_.size());
}

void RequestPool::ended(std::chrono::nanoseconds work) {
  if (t_running.pool != this) return;
  t_running.pool = nullptr;
  const std::uint64_t more = CostRule::beyond(t_running.cost, work);
  if (more == 0) return;  // charged what it was told to cost
  std::lock_guard lock(mutex_);
  if (lane_idle()) return;
  // From its clock, or from the job's end when the virtual time has passed
  // that; from the virtual time when the lane went idle meanwhile (the job
  // had lent its thread), since the clocks of then are gone.
  move_clock(t_running.client, t_running.idles == idles_ ? t_running.finish : virtual_time_, more);
}

void RequestPool::charge(const std::string& client, std::chrono::nanoseconds work) {
  const std::uint64_t did = CostRule::elsewhere(work);
  if (did == 0) return;
  std::lock_guard lock(mutex_);
  if (lane_idle()) return;
  move_clock(client, virtual_time_, did);
}

std::function<void(std::chrono::nanoseconds)> RequestPool::charge_for(const std::string& client) {
  return [charges = charges_, client](std::chrono::nanoseconds work) {
    std::lock_guard lock(charges->mutex);
    if (charges->pool) charges->pool->charge(client, work);
  };
}

bool RequestPool::give_back_costly() {
  if (!t_costly) return false;
  t_costly = false;
  --costly_running_;
  // A thread back from a lent wait takes the place before any job waiting.
  if (returning_ > 0) returned_.notify_one();
  if (lane_idle()) {
    // The lane is idle: every client begins again level with the others.
    clocks_.clear();
    clock_ends_.clear();
    virtual_time_ = 0;
    served_ = 0;
    ++idles_;
  }
  count_ready();
  return costly_may_start();
}

void RequestPool::post(std::function<void()> job, Lane lane, const std::string& client, std::uint64_t cost) {
  bool wake;
  bool ready;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (lane == Lane::small) {
      small_.push_back(std::move(job));
    } else {
      const Span span = span_of(client, cost);
      set_clock(client, span.finish);
      costly_.emplace(std::pair{span.finish, posted_++}, CostlyJob{std::move(job), client, span.start, cost});
    }
    count_ready();
    // A costly job behind a full lane waits for a costly place, not for a
    // thread: nothing is woken or started for it.
    ready = lane == Lane::small || costly_may_start();
    wake = ready && idle_ > 0;
    // No idle thread while some are lent: one more takes the job.
    if (ready && !wake && !stopped_ && alive_ - lent_ < target_ && spawn()) {
      ended = take_ended();
      wake = true;
    }
  }
  join_all(ended);
  if (wake) cv_.notify_one();
  else if (ready) wake_lingering();
}

bool RequestPool::run_here(Lane lane, const std::string& client, std::uint64_t cost) {
  t_running.pool = nullptr;
  if (lane == Lane::small && !t_costly) return true;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (lane == Lane::small) {
      wake = give_back_costly();
    } else {
      // A waiting job whose span ends no later goes first (it was posted
      // before this one): this one is posted behind it.
      const Span span = span_of(client, cost);
      if (!costly_.empty() && costly_.begin()->first.first <= span.finish) return false;
      if (!t_costly) {
        if (costly_running_ + returning_ >= most_costly_) return false;
        ++costly_running_;
        t_costly = true;
        count_ready();
      }
      set_clock(client, span.finish);
      begin_costly(span.start, cost);
      t_running = {this, client, span.finish, cost, idles_};
    }
  }
  if (wake) wake_one();
  return true;
}

void RequestPool::wake_one() {
  if (idle_ > 0) cv_.notify_one();
  else wake_lingering();
}

void RequestPool::wake_lingering() {
  if (lingering_ == 0 || wake_fd_ < 0) return;
  // One token on the eventfd: one lingering thread wakes.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void RequestPool::begin_lending() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ++lent_;
    if (t_lending++ == 0) t_lent_costly = t_costly;
    give_back_costly();
    // Jobs wait that no idle thread takes: one more thread for them.
    if (!stopped_ && ready_ > idle_ && alive_ - lent_ < target_ && spawn()) ended = take_ended();
  }
  join_all(ended);
  cv_.notify_one();
}

void RequestPool::end_lending() {
  std::unique_lock lock(mutex_);
  if (--t_lending == 0 && t_lent_costly) {
    // The costly job goes on: it waits for a costly place (counted as lent
    // meanwhile), ahead of the costly jobs that wait to start, so that the
    // lane's threads stay within most_costly() after a lent wait too.
    t_lent_costly = false;
    ++returning_;
    count_ready();
    returned_.wait(lock, [&] { return stopped_ || costly_running_ < most_costly_; });
    --returning_;
    if (costly_running_ < most_costly_) {
      ++costly_running_;
      t_costly = true;
    }
    count_ready();
  }
  --lent_;
}

int RequestPool::threads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::size_t RequestPool::clocks_kept() const {
  std::lock_guard lock(mutex_);
  return clocks_.size();
}

int RequestPool::lent() const {
  std::lock_guard lock(mutex_);
  return lent_;
}

int RequestPool::returning() const {
  std::lock_guard lock(mutex_);
  return returning_;
}

bool RequestPool::begin_linger() {
  if (t_costly) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      wake = give_back_costly();
    }
    if (wake) cv_.notify_one();
  }
  ++lingering_;
  if (ready_ <= idle_ && wake_fd_ >= 0) return true;  // every waiting job has a thread coming
  --lingering_;
  return false;
}

void RequestPool::end_linger() { --lingering_; }

bool RequestPool::needs_thread() const { return ready_ > idle_; }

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
  returned_.notify_all();
  // Threads end once nothing queued may start (the costly jobs left run
  // on the threads that hold the costly places); none is started any more.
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
    Job job;
    bool wake = false;
    {
      std::unique_lock lock(mutex_);
      // The last job's costly place, if it kept one.
      wake = give_back_costly();
      // Beyond the threads the pool was given (a lent one is back): this
      // one ends, to be joined by whoever starts the next.
      if (!stopped_ && alive_ - lent_ > target_) {
        --alive_;
        ended_.push_back(self);
        lock.unlock();
        if (wake) cv_.notify_one();
        return;
      }
      ++idle_;
      cv_.wait(lock, [&] { return stopped_ || job_ready(); });
      --idle_;
      if (!job_ready()) {
        --alive_;
        return;
      }
      job = take_job();
      // Another job may start too (a costly place came free as this one
      // took a small job): an idle thread takes it.
      wake = job_ready() && idle_ > 0;
    }
    if (wake) cv_.notify_one();
    job();  // jobs catch everything themselves
  }
}

}  // namespace zantrel::web::detail
