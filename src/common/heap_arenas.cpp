#include "common/heap_arenas.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zantrel {

Mallctl jemalloc_control() noexcept {
  static const Mallctl control = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  return control;
}

std::optional<unsigned> thread_arena() noexcept {
  const Mallctl control = jemalloc_control();
  unsigned arena = 0;
  std::size_t size = sizeof arena;
  if (!control || control("thread.arena", &arena, &size, nullptr, 0) != 0) return std::nullopt;
  return arena;
}

std::optional<unsigned> new_arena() noexcept {
  const Mallctl control = jemalloc_control();
  unsigned arena = 0;
  std::size_t size = sizeof arena;
  if (!control || control("arenas.create", &arena, &size, nullptr, 0) != 0) return std::nullopt;
  return arena;
}

void use_arena(unsigned arena) noexcept {
  const Mallctl control = jemalloc_control();
  if (control) control("thread.arena", nullptr, nullptr, &arena, sizeof arena);
}

std::optional<std::size_t> freed_bytes_of(unsigned arena) noexcept {
  const Mallctl control = jemalloc_control();
  if (!control) return std::nullopt;
  std::uint64_t epoch = 1;
  std::size_t epoch_size = sizeof epoch;
  char name[48];
  std::snprintf(name, sizeof name, "stats.arenas.%u.pdirty", arena);
  std::size_t pages = 0;
  std::size_t pages_size = sizeof pages;
  std::size_t page = 0;
  std::size_t page_size = sizeof page;
  if (control("epoch", &epoch, &epoch_size, &epoch, epoch_size) != 0 ||
      control(name, &pages, &pages_size, nullptr, 0) != 0 || control("arenas.page", &page, &page_size, nullptr, 0) != 0)
    return std::nullopt;
  return pages * page;
}

void hand_back_arena(unsigned arena) noexcept {
  const Mallctl control = jemalloc_control();
  if (!control) return;
  control("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  char name[40];
  std::snprintf(name, sizeof name, "arena.%u.purge", arena);
  control(name, nullptr, nullptr, nullptr, 0);
}

namespace {

// How long the hand-back thread waits for the allocator's background thread
// to end a hand-back of the same arena.
constexpr std::chrono::milliseconds kKeeperWait{250};

// hand_back_arena, until `arena`'s freed pages come below `most`, waiting
// out the allocator's background thread for at most `wait`.
void hand_back_arena_below(unsigned arena, std::size_t most, std::chrono::milliseconds wait) noexcept {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    hand_back_arena(arena);
    const std::optional<std::size_t> freed = freed_bytes_of(arena);
    if (!freed || *freed < most || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The thread that hands arenas' freed pages back (hand_back_arena_soon).
struct ArenaKeeper {
  std::mutex mutex;  // guards asked and busy
  std::condition_variable changed;
  std::vector<std::pair<unsigned, std::size_t>> asked;  // arena, most
  bool busy = false;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return !asked.empty(); });
      const auto [arena, most] = asked.front();
      asked.erase(asked.begin());
      busy = true;
      lock.unlock();
      // Without the allocator's statistics, as if its freed pages were many.
      if (freed_bytes_of(arena).value_or(most) >= most) hand_back_arena_below(arena, most, kKeeperWait);
      lock.lock();
      busy = false;
      changed.notify_all();
    }
  }
};

// Started on first use and never destroyed: the thread may still run while
// the process exits. Null if no thread could be started.
ArenaKeeper* keeper() noexcept {
  static ArenaKeeper* const started = []() -> ArenaKeeper* {
    auto* keeper = new ArenaKeeper;
    try {
      std::thread([keeper] { keeper->run(); }).detach();
    } catch (...) {
      delete keeper;
      return nullptr;
    }
    return keeper;
  }();
  return started;
}

}  // namespace

void hand_back_arena_soon(unsigned arena, std::size_t most) noexcept {
  const Mallctl control = jemalloc_control();
  if (!control) return;
  control("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  ArenaKeeper* const keeping = keeper();
  if (!keeping) {
    if (freed_bytes_of(arena).value_or(most) >= most) hand_back_arena(arena);
    return;
  }
  {
    std::lock_guard lock(keeping->mutex);
    const auto already = std::find_if(keeping->asked.begin(), keeping->asked.end(),
                                      [arena](const auto& ask) { return ask.first == arena; });
    if (already != keeping->asked.end()) {
      already->second = std::min(already->second, most);
      return;
    }
    try {
      keeping->asked.emplace_back(arena, most);
    } catch (...) {
      return;  // out of memory: the allocator's own timed hand-back remains
    }
  }
  keeping->changed.notify_all();
}

void wait_for_arena_hand_backs() noexcept {
  if (!jemalloc_control()) return;
  ArenaKeeper* const keeping = keeper();
  if (!keeping) return;
  std::unique_lock lock(keeping->mutex);
  keeping->changed.wait(lock, [keeping] { return keeping->asked.empty() && !keeping->busy; });
}

}  // namespace zantrel
