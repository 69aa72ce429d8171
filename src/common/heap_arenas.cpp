#include "common/heap_arenas.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>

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

}  // namespace zantrel
