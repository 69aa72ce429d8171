#pragma once
// The processor time the calling thread has used (user and system), for
// measuring what some work cost on the thread that did it: time the
// thread spent waiting (for a lock, the disk, another thread) is not in it.
//
//   const ThreadStopwatch watch;      // on the thread that does the work
//   do_the_work();
//   charge(watch.elapsed());          // what it took of this thread
#include <time.h>

#include <chrono>

namespace zantrel {

inline std::chrono::nanoseconds thread_processor_time() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds{0};
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

// The processor time this thread has used since the watch was made. Read
// on the thread that made it. A watch made not running reads no clock
// (each reading is a system call) and gives zero.
class ThreadStopwatch {
 public:
  explicit ThreadStopwatch(bool running = true) noexcept
      : running_(running), began_(running ? thread_processor_time() : std::chrono::nanoseconds{}) {}

  std::chrono::nanoseconds elapsed() const noexcept {
    return running_ ? thread_processor_time() - began_ : std::chrono::nanoseconds{};
  }

 private:
  bool running_;
  std::chrono::nanoseconds began_;
};

}  // namespace zantrel
