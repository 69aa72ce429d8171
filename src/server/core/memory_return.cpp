#include "server/core/memory_return.h"

#include <pthread.h>
#include <sys/types.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "common/kept_memory.h"

namespace zantrel::server {
namespace {

// The pause between the note and the trim: the answer is sent (and its
// buffers freed) meanwhile, and a burst of large answers costs one trim.
constexpr auto kSettle = std::chrono::seconds(1);

}  // namespace

namespace {

// The freed heap back to the system: glibc's heap, and jemalloc's arenas
// (all of them: "arena.<MALLCTL_ARENAS_ALL>.purge") where it serves.
void return_heap() noexcept {
  malloc_trim(0);
  if (Mallctl control = jemalloc_control()) control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

// A thread's cache of freed blocks (jemalloc keeps one per thread) back to
// the arenas, so that the purge can return it; run by a thread that gives
// its kept memory back (common/kept_memory.h).
void flush_thread_cache() noexcept {
  if (Mallctl control = jemalloc_control()) control("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}
const bool kThreadCacheReleasable = register_kept_memory(&flush_thread_cache);

struct Trimmer {
  std::mutex mutex;  // guards pending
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
      return_heap();
      lock.lock();
    }
  }
};

Trimmer* start_trimmer() {
  // Never destroyed: the thread may still wait on it while the process exits.
  auto* trimmer = new Trimmer;
  std::thread([trimmer] {
    pthread_setname_np(pthread_self(), "heap-trimmer");  // not its creator's name
    trimmer->run();
  }).detach();
  return trimmer;
}

}  // namespace

void share_heap_arenas() noexcept {
  // The C library has read the variable already; a cap set there stays.
  const char* asked = std::getenv("MALLOC_ARENA_MAX");
  if (asked && *asked) return;
  mallopt(M_ARENA_MAX, kHeapArenas);
}

// Arenas of threads that kept their heap until purged and have ended, for
// the next such thread (jemalloc never frees an arena's own records).
struct SpareArenas {
  std::mutex mutex;  // guards arenas
  std::vector<unsigned> arenas;
};
SpareArenas& spare_arenas() {
  static SpareArenas* const spares = new SpareArenas;  // never destroyed: threads end at exit
  return *spares;
}

// The arena a thread took; back to the spares, purged, when the thread ends.
struct OwnArena {
  std::optional<unsigned> arena;
  ~OwnArena() {
    if (!arena) return;
    hand_back_arena(*arena);
    try {
      SpareArenas& spares = spare_arenas();
      std::lock_guard lock(spares.mutex);
      spares.arenas.push_back(*arena);
    } catch (...) {
    }
  }
};
thread_local OwnArena t_own_arena;

void return_thread_heap() noexcept {
  if (const std::optional<unsigned> arena = thread_arena()) hand_back_arena(*arena);
}

void keep_thread_heap_until_purged() noexcept {
  const Mallctl control = jemalloc_control();
  if (!control || t_own_arena.arena) return;
  std::optional<unsigned> arena;
  try {
    SpareArenas& spares = spare_arenas();
    std::lock_guard lock(spares.mutex);
    if (!spares.arenas.empty()) {
      arena = spares.arenas.back();
      spares.arenas.pop_back();
    }
  } catch (...) {
    return;
  }
  if (!arena) {
    unsigned created = 0;
    std::size_t size = sizeof created;
    if (control("arenas.create", &created, &size, nullptr, 0) != 0) return;
    char name[48];
    std::snprintf(name, sizeof name, "arena.%u.dirty_decay_ms", created);
    ssize_t never = -1;
    if (control(name, nullptr, nullptr, &never, sizeof never) != 0) return;  // a stray arena; the thread keeps its own
    arena = created;
  }
  if (control("thread.arena", nullptr, nullptr, &*arena, sizeof *arena) != 0) return;
  t_own_arena.arena = arena;
}

void note_large_answer() noexcept {
  try {
    // One per process, not per server: the C library's heap it trims is the process's.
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
