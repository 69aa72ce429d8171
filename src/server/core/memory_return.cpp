#include "server/core/memory_return.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zantrel::server {
namespace {

// The pause between the note and the trim: the answer is sent (and its
// buffers freed) meanwhile, and a burst of large answers costs one trim.
constexpr auto kSettle = std::chrono::seconds(1);

struct Trimmer {
  std::mutex mutex;
  std::condition_variable noted;
  bool pending = false;

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      noted.wait(lock, [this] { return pending; });
      lock.unlock();
      std::this_thread::sleep_for(kSettle);
      lock.lock();
      pending = false;  // notes from now on ask for another trim
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }
};

Trimmer* start_trimmer() {
  // Never destroyed: the thread may still wait on it while the process exits.
  auto* trimmer = new Trimmer;
  std::thread([trimmer] { trimmer->run(); }).detach();
  return trimmer;
}

}  // namespace

void share_heap_arenas() noexcept {
  // The C library has read the variable already; a cap set there stays.
  const char* asked = std::getenv("MALLOC_ARENA_MAX");
  if (asked && *asked) return;
  mallopt(M_ARENA_MAX, kHeapArenas);
}

void note_large_answer() noexcept {
  try {
    static Trimmer* const trimmer = start_trimmer();
    {
      std::lock_guard lock(trimmer->mutex);
      if (trimmer->pending) return;
      trimmer->pending = true;
    }
    trimmer->noted.notify_one();
  } catch (...) {
    // No thread to be had: the heap stays with the process, as before.
  }
}

}  // namespace zantrel::server
