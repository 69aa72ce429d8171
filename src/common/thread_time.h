#pragma once
// The processor time the calling thread has used (user and system), for
// measuring what some work cost on the thread that did it: time the
// thread spent waiting (for a lock, the disk, another thread) is not in it.
#include <time.h>

#include <chrono>

namespace zantrel {

inline std::chrono::nanoseconds thread_processor_time() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds{0};
  return std::chrono::seconds{now.tv_sec} + std::chrono::nanoseconds{now.tv_nsec};
}

}  // namespace zantrel
