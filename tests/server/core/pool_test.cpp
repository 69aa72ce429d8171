// The recognition pool and the executor slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <numeric>
#include <thread>

#include "common/errors.h"
#include "common/kept_memory.h"
#include "fixtures/errors.h"
#include "server/core/recognition_pool.h"

using namespace zantrel;
using namespace zantrel::server;

// With one worker, jobs run strictly in submission order, so `order` needs no lock. Results and
// exceptions both travel through the futures, and a pool of zero workers is refused with a
// ValueError.
TEST(RecognitionPool, RunsJobsInOrderAndCarriesResultsAndErrors) {
  RecognitionPool pool(1);
  EXPECT_EQ(pool.workers(), 1);
  std::vector<int> order;
  std::vector<std::future<int>> results;
  for (int i = 0; i < 20; ++i)
    results.push_back(pool.submit([i, &order] {
      order.push_back(i);  // one worker: no two jobs at once
      return i * i;
    }));
  // The throw is stored in the future and only rethrown by get.
  auto failing = pool.submit([]() -> int { throw ValueError("bad picture"); });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].get(), i * i);
  EXPECT_EQ(testkit::failure_of([&] { failing.get(); }).text(), "ValueError: bad picture");
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(testkit::failure_of([] { RecognitionPool bad(0); }).kind, "ValueError");
}

TEST(RecognitionPool, ShutdownRunsQueuedJobsThenRefuses) {
  RecognitionPool pool(2);
  // `started` holds the test until both workers are inside a job, and `release` keeps them there.
  // The next five jobs must therefore wait in the queue.
  std::latch started(2), release(1);
  std::atomic<int> done{0};
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < 2; ++i) jobs.push_back(pool.submit([&] { started.count_down(); release.wait(); ++done; }));
  started.wait();  // both workers busy
  for (int i = 0; i < 5; ++i) jobs.push_back(pool.submit([&] { ++done; }));
  EXPECT_EQ(pool.queued(), 5u);
  pool.shutdown(false);  // returns at once
  EXPECT_TRUE(pool.closed());
  EXPECT_EQ(testkit::failure_of([&] { pool.submit([] {}); }).text(), "RuntimeError: Recognition pool is shut down");
  release.count_down();
  pool.shutdown(true);
  // Seven means two running jobs plus five queued ones: closing the pool refused new submissions
  // but still ran what was queued.
  EXPECT_EQ(done.load(), 7);
  for (auto& j : jobs) EXPECT_NO_THROW(j.get());
}

// resize returns the previous worker count, so the sizes 4, 8, 2, 1 and 3 give {4, 8, 2, 1}. With
// four clients submitting throughout, ran equal to submitted shows that no job was lost across the
// pool swaps.
TEST(ExecutorSlot, ResizeLosesNoJobWhileOthersSubmit) {
  ExecutorSlot slot;
  EXPECT_EQ(testkit::failure_of([&] { slot.submit([] {}); }).text(), "RuntimeError: Recognition pool is not running");
  slot.store(std::make_shared<RecognitionPool>(4));

  std::atomic<bool> stop{false};
  std::atomic<int> ran{0}, submitted{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&] {
      std::vector<std::future<void>> mine;
      while (!stop) {
        mine.push_back(slot.submit([&] { ++ran; }));
        ++submitted;
      }
      // Each client waits on all of its own futures, so every job has finished before `ran` is
      // compared.
      for (auto& f : mine) f.get();
    });
  std::vector<int> previous;
  for (int size : {8, 2, 1, 3}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    previous.push_back(slot.resize(size));
  }
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(previous, (std::vector<int>{4, 8, 2, 1}));
  EXPECT_EQ(slot.load()->workers(), 3);
  EXPECT_EQ(ran.load(), submitted.load());

  // Shutting down the stored pool makes the slot refuse submissions with the same message as an
  // empty slot.
  slot.load()->shutdown(true);  // the final shut-down: later submissions fail
  EXPECT_EQ(testkit::failure_of([&] { slot.submit([] {}); }).text(), "RuntimeError: Recognition pool is not running");
}

namespace {
// The threads that gave their kept memory back, as the registry calls them.
std::mutex g_released_mutex;
// Release notes arrive from worker threads, so the list is guarded by the mutex and copied out
// under it.
std::vector<std::thread::id> g_released;
void note_release() {
  std::lock_guard lock(g_released_mutex);
  g_released.push_back(std::this_thread::get_id());
}
std::vector<std::thread::id> released() {
  std::lock_guard lock(g_released_mutex);
  return g_released;
}
}  // namespace

TEST(RecognitionPool, IdleWorkersGiveTheirKeptMemoryBackOncePerBurst) {
  register_kept_memory(&note_release);
  {
    // The 200 ms idle time applies per worker. The latch forces the two jobs onto two different
    // workers; the third worker stays idle and so has nothing to give back.
    RecognitionPool pool(3, std::chrono::milliseconds(200));
    // Two workers run a job each (held until both have one); the third never works.
    std::latch both(2);
    std::vector<std::thread::id> workers(2);
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < 2; ++i)
      jobs.push_back(pool.submit([&, i] {
        workers[i] = std::this_thread::get_id();
        both.arrive_and_wait();
      }));
    for (auto& j : jobs) j.get();
    // While they work, nothing is released.
    EXPECT_TRUE(released().empty());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to 10 seconds until both working workers have given their memory back.
    while (released().size() < 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Idle for longer: no second release without work in between.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    auto got = released();
    std::sort(got.begin(), got.end());
    std::sort(workers.begin(), workers.end());
    // After three more idle periods, the sorted list still holds exactly the two worker ids, each
    // once.
    EXPECT_EQ(got, workers);
  }
}
