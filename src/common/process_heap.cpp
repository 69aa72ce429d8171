#include "common/process_heap.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zantrel::heap {
namespace {

using Clock = std::chrono::steady_clock;

// How long the memory-return thread waits for jemalloc's background thread
// to end its own hand-back of an arena it was asked to look at.
constexpr std::chrono::milliseconds kBackgroundWait{250};
// The pause between asking for a trim and the trim: the answer is sent
// (and its buffers freed) meanwhile, and a burst of large answers costs
// one trim.
constexpr std::chrono::seconds kSettle{1};

// ------------------------------------------------------------ jemalloc's controls

// The names of the jemalloc controls used here (mallctl(3)).
namespace control {
constexpr const char* kEpoch = "epoch";  // written: the statistics refreshed
constexpr const char* kVersion = "version";
constexpr const char* kPageSize = "arenas.page";
constexpr const char* kCreateArena = "arenas.create";
constexpr const char* kThreadArena = "thread.arena";
constexpr const char* kFlushThreadCache = "thread.tcache.flush";
constexpr const char* kAllocated = "stats.allocated";
constexpr const char* kResident = "stats.resident";
// The arena number that names every arena (MALLCTL_ARENAS_ALL).
constexpr unsigned kAllArenas = 4096;
}  // namespace control

// The name of a control of one arena ("arena.<n>.purge").
class ArenaControl {
 public:
  static ArenaControl purge(unsigned arena) noexcept { return {"arena", arena, "purge"}; }
  // Written: how long the arena keeps freed pages, -1 for until purged.
  static ArenaControl dirty_decay_ms(unsigned arena) noexcept { return {"arena", arena, "dirty_decay_ms"}; }
  // The arena's freed pages, kept for what is taken next (a statistic).
  static ArenaControl freed_pages(unsigned arena) noexcept { return {"stats.arenas", arena, "pdirty"}; }
  const char* name() const noexcept { return name_; }

 private:
  ArenaControl(const char* group, unsigned arena, const char* leaf) noexcept {
    std::snprintf(name_, sizeof name_, "%s.%u.%s", group, arena, leaf);
  }
  char name_[48];
};

// jemalloc's control call (mallctl), typed.
class Jemalloc {
 public:
  using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  explicit Jemalloc(Mallctl call) : call_(call) {}

  template <typename T>
  std::optional<T> read(const char* name) const noexcept {
    T value{};
    std::size_t size = sizeof value;
    if (call_(name, &value, &size, nullptr, 0) != 0) return std::nullopt;
    return value;
  }
  template <typename T>
  bool write(const char* name, T value) const noexcept {
    return call_(name, nullptr, nullptr, &value, sizeof value) == 0;
  }
  bool run(const char* name) const noexcept { return call_(name, nullptr, nullptr, nullptr, 0) == 0; }
  bool run(const ArenaControl& control) const noexcept { return run(control.name()); }
  bool refresh_statistics() const noexcept {
    std::uint64_t epoch = 1;
    std::size_t size = sizeof epoch;
    return call_(control::kEpoch, &epoch, &size, &epoch, size) == 0;
  }

 private:
  Mallctl call_;
};

// jemalloc's control call, when jemalloc is the process's malloc. A
// library may have jemalloc loaded without it serving: a sanitizer's
// allocator, or one preloaded, takes malloc's place in front of it (the
// server program in the sanitizer build), and its controls would act on an
// allocator nobody uses (and start its threads).
Jemalloc::Mallctl serving_jemalloc() noexcept {
  void* const control = dlsym(RTLD_DEFAULT, "mallctl");
  Dl_info where{};
  if (!control || !dladdr(control, &where) || !where.dli_fname) return nullptr;
  void* const library = dlopen(where.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!library) return nullptr;
  void* const its_malloc = dlsym(library, "malloc");
  dlclose(library);
  if (!its_malloc || its_malloc != dlsym(RTLD_DEFAULT, "malloc")) return nullptr;
  return reinterpret_cast<Jemalloc::Mallctl>(control);
}

// The process's jemalloc, or null off it.
const Jemalloc* jemalloc() noexcept {
  static const Jemalloc::Mallctl call = serving_jemalloc();
  static const Jemalloc found(call);
  return call ? &found : nullptr;
}

// What `arena`'s freed pages come to, as of now; none without statistics.
std::optional<std::size_t> freed_bytes_of(const Jemalloc& jm, unsigned arena) noexcept {
  if (!jm.refresh_statistics()) return std::nullopt;
  const std::optional<std::size_t> pages = jm.read<std::size_t>(ArenaControl::freed_pages(arena).name());
  const std::optional<std::size_t> page = jm.read<std::size_t>(control::kPageSize);
  if (!pages || !page) return std::nullopt;
  return *pages * *page;
}

// The calling thread's cache of freed blocks back to the arenas, and the
// freed pages of `arena` back to the system.
void hand_back_arena(const Jemalloc& jm, unsigned arena) noexcept {
  jm.run(control::kFlushThreadCache);
  jm.run(ArenaControl::purge(arena));
}

// hand_back_arena, until `arena`'s freed pages come below `most`, waiting
// out jemalloc's background thread for at most kBackgroundWait.
void hand_back_arena_below(const Jemalloc& jm, unsigned arena, std::size_t most) noexcept {
  const auto until = Clock::now() + kBackgroundWait;
  for (;;) {
    hand_back_arena(jm, arena);
    const std::optional<std::size_t> freed = freed_bytes_of(jm, arena);
    if (!freed || *freed < most || Clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The freed heap of every arena back to the system: the C library's, and
// jemalloc's where it serves.
void trim_heap() noexcept {
  malloc_trim(0);
  if (const Jemalloc* jm = jemalloc()) jm->run(ArenaControl::purge(control::kAllArenas));
}

// ------------------------------------------------------- the memory-return thread

// The one thread that hands freed memory back: arenas looked at (in the
// order asked), and the trim once its time has come (ahead of the looks
// then, so that a stream of looks cannot put it off).
class MemoryReturn {
 public:
  // Started on first use and never destroyed: the thread may still run
  // while the process exits. Null if no thread could be started.
  static MemoryReturn* get() noexcept {
    static MemoryReturn* const started = start();
    return started;
  }
  // Null if nothing has started it.
  static MemoryReturn* if_started() noexcept { return started_.load(std::memory_order_acquire); }

  // Asks for an arena not yet looked at are one.
  void look_at(unsigned arena, std::size_t most) noexcept {
    {
      std::lock_guard lock(mutex_);
      const auto already =
          std::find_if(looks_.begin(), looks_.end(), [arena](const Look& look) { return look.arena == arena; });
      if (already != looks_.end()) {
        already->most = std::min(already->most, most);
        return;
      }
      try {
        looks_.push_back({arena, most});
      } catch (...) {
        return;  // out of memory: the allocator's own timed hand-back remains
      }
    }
    changed_.notify_all();
  }

  void trim_soon() noexcept {
    {
      std::lock_guard lock(mutex_);
      if (trim_at_) return;
      trim_at_ = Clock::now() + kSettle;
    }
    changed_.notify_all();
  }

  void wait_idle() noexcept {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return looks_.empty() && !trim_at_ && !busy_; });
  }

 private:
  struct Look {
    unsigned arena;
    std::size_t most;
  };

  static MemoryReturn* start() noexcept {
    MemoryReturn* created = nullptr;
    try {
      created = new MemoryReturn;
      std::thread([created] { created->run(); }).detach();
    } catch (...) {
      delete created;
      return nullptr;
    }
    started_.store(created, std::memory_order_release);
    return created;
  }

  void run() noexcept {
    pthread_setname_np(pthread_self(), kThreadName);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !looks_.empty() || trim_at_; });
      if (trim_at_ && Clock::now() >= *trim_at_) {
        trim_at_.reset();  // asks from now on ask for another trim
        work(lock, trim_heap);
      } else if (!looks_.empty()) {
        const Look look = looks_.front();
        looks_.erase(looks_.begin());
        work(lock, [look] {
          const Jemalloc* jm = jemalloc();
          // Without the allocator's statistics, as if its freed pages were many.
          if (jm && freed_bytes_of(*jm, look.arena).value_or(look.most) >= look.most)
            hand_back_arena_below(*jm, look.arena, look.most);
        });
      } else {
        const Clock::time_point at = *trim_at_;
        changed_.wait_until(lock, at, [this] { return !looks_.empty(); });
      }
    }
  }

  // `job` with the lock let go, the thread busy meanwhile.
  template <typename Job>
  void work(std::unique_lock<std::mutex>& lock, Job job) noexcept {
    busy_ = true;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }

  static inline std::atomic<MemoryReturn*> started_{nullptr};

  std::mutex mutex_;  // guards looks_, trim_at_ and busy_
  std::condition_variable changed_;
  std::vector<Look> looks_;
  std::optional<Clock::time_point> trim_at_;  // when the trim asked for is due
  bool busy_ = false;
};

// -------------------------------------------------------------- body blocks

// jemalloc numbers its arenas below this.
constexpr unsigned kArenaSlots = 4096;

// For each arena, what blocks taken from it and let go have held since its
// freed pages were last looked at.
std::array<std::atomic<std::size_t>, kArenaSlots> g_let_go{};

// Counts `bytes` let go from `arena`; true when they make `every` since the
// last time (of threads letting go at the same moment, one is told).
bool counted_to(Arena arena, std::size_t bytes, std::size_t every) noexcept {
  std::atomic<std::size_t>& count = g_let_go[arena.index()];
  if (count.fetch_add(bytes, std::memory_order_relaxed) + bytes < every) return false;
  return count.exchange(0, std::memory_order_relaxed) >= every;
}

// ------------------------------------------------------- the workers' arenas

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
    if (const Jemalloc* jm = jemalloc()) hand_back_arena(*jm, *arena);
    try {
      SpareArenas& spares = spare_arenas();
      std::lock_guard lock(spares.mutex);
      spares.arenas.push_back(*arena);
    } catch (...) {
    }
  }
};
thread_local OwnArena t_own_arena;

// The text of a value jemalloc gives, "?" when it gives none.
template <typename T>
std::string text_of(const std::optional<T>& value) {
  if (!value) return "?";
  if constexpr (std::is_same_v<T, bool>) return *value ? "true" : "false";
  if constexpr (std::is_same_v<T, const char*>) return *value ? *value : "?";
  else return std::to_string(*value);
}

// ", <name>:<value>" for one of jemalloc's settings as it started with them
// (the program's malloc_conf, then MALLOC_CONF): the control "opt.<name>".
template <typename T>
std::string setting(const Jemalloc& jm, const std::string& name) {
  return ", " + name + ":" + text_of(jm.read<T>(("opt." + name).c_str()));
}

}  // namespace

bool on_jemalloc() noexcept { return jemalloc() != nullptr; }

Arena thread_arena() noexcept {
  Arena arena;
  const Jemalloc* jm = jemalloc();
  if (!jm) return arena;
  const std::optional<unsigned> index = jm->read<unsigned>(control::kThreadArena);
  if (index && *index < kArenaSlots) arena.index_ = *index;
  return arena;
}

Arena new_arena() noexcept {
  Arena arena;
  const Jemalloc* jm = jemalloc();
  if (!jm) return arena;
  const std::optional<unsigned> index = jm->read<unsigned>(control::kCreateArena);
  if (index && *index < kArenaSlots) arena.index_ = *index;
  return arena;
}

void use_arena(Arena arena) noexcept {
  const Jemalloc* jm = jemalloc();
  if (jm && !arena.none()) jm->write<unsigned>(control::kThreadArena, arena.index());
}

void blocks_let_go(Arena arena, std::size_t bytes) noexcept {
  const Jemalloc* jm = jemalloc();
  if (!jm || arena.none() || !counted_to(arena, bytes, kLookEvery)) return;
  jm->run(control::kFlushThreadCache);
  MemoryReturn* const thread = MemoryReturn::get();
  if (!thread) {
    if (freed_bytes_of(*jm, arena.index()).value_or(kMostFreed) >= kMostFreed) hand_back_arena(*jm, arena.index());
    return;
  }
  thread->look_at(arena.index(), kMostFreed);
}

void blocks_let_go_at_once(Arena arena, std::size_t bytes, std::size_t every) noexcept {
  const Jemalloc* jm = jemalloc();
  if (!jm || arena.none() || !counted_to(arena, bytes, every)) return;
  hand_back_arena(*jm, arena.index());
}

void hand_back_at_once(Arena arena) noexcept {
  const Jemalloc* jm = jemalloc();
  if (!jm || arena.none()) return;
  g_let_go[arena.index()].store(0, std::memory_order_relaxed);
  hand_back_arena(*jm, arena.index());
}

void return_freed_soon() noexcept {
  // One per process, not per server: the heap it trims is the process's.
  // No thread to be had: the heap stays with the process.
  if (MemoryReturn* const thread = MemoryReturn::get()) thread->trim_soon();
}

void return_thread_heap() noexcept {
  const Jemalloc* jm = jemalloc();
  if (!jm) return;
  if (const std::optional<unsigned> arena = jm->read<unsigned>(control::kThreadArena)) hand_back_arena(*jm, *arena);
}

void flush_thread_cache() noexcept {
  if (const Jemalloc* jm = jemalloc()) jm->run(control::kFlushThreadCache);
}

void keep_thread_heap_until_purged() noexcept {
  const Jemalloc* jm = jemalloc();
  if (!jm || t_own_arena.arena) return;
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
    arena = jm->read<unsigned>(control::kCreateArena);
    if (!arena) return;
    // A stray arena if this fails; the thread keeps its own.
    if (!jm->write<ssize_t>(ArenaControl::dirty_decay_ms(*arena).name(), -1)) return;
  }
  if (!jm->write<unsigned>(control::kThreadArena, *arena)) return;
  t_own_arena.arena = arena;
}

void share_heap_arenas() noexcept {
  // The C library has read the variable already; a cap set there stays.
  const char* asked = std::getenv("MALLOC_ARENA_MAX");
  if (asked && *asked) return;
  mallopt(M_ARENA_MAX, kHeapArenas);
}

std::string description() {
  const Jemalloc* jm = jemalloc();
  if (!jm) {
    const char* asked = std::getenv("MALLOC_ARENA_MAX");
    return std::string("C library, arenas at most ") + (asked && *asked ? asked : std::to_string(kHeapArenas));
  }
  return "jemalloc " + text_of(jm->read<const char*>(control::kVersion)) + setting<bool>(*jm, "background_thread") +
         setting<ssize_t>(*jm, "dirty_decay_ms") + setting<ssize_t>(*jm, "muzzy_decay_ms") +
         setting<std::size_t>(*jm, "tcache_max") + setting<std::size_t>(*jm, "oversize_threshold") +
         setting<unsigned>(*jm, "narenas");
}

std::size_t memory_of_block(const void* block) noexcept { return malloc_usable_size(const_cast<void*>(block)); }

std::optional<Usage> usage() noexcept {
  const Jemalloc* jm = jemalloc();
  if (!jm || !jm->refresh_statistics()) return std::nullopt;
  const std::optional<std::size_t> allocated = jm->read<std::size_t>(control::kAllocated);
  const std::optional<std::size_t> resident = jm->read<std::size_t>(control::kResident);
  if (!allocated || !resident) return std::nullopt;
  return Usage{*allocated, *resident};
}

void wait_for_hand_backs() noexcept {
  if (MemoryReturn* const thread = MemoryReturn::if_started()) thread->wait_idle();
}

}  // namespace zantrel::heap
