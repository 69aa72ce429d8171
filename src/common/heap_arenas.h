#pragma once
// The allocator's arenas, when the process runs on jemalloc (the
// za-anpr-server program links it; everything else runs on the C library's
// heap, where each call here does nothing): the calling thread's arena, the
// freed pages an arena keeps, and handing those back to the system.
//
// jemalloc is looked up once, at run time, so that nothing needs a link to
// it. Thread-safe.
#include <cstddef>
#include <optional>

namespace zantrel {

// jemalloc's control call (mallctl), or null off jemalloc.
using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
Mallctl jemalloc_control() noexcept;

// The calling thread's arena.
std::optional<unsigned> thread_arena() noexcept;

// What `arena`'s freed pages, kept for what is taken next, come to (as of
// now: the allocator's statistics are refreshed first). None when the
// allocator keeps no statistics.
std::optional<std::size_t> freed_bytes_of(unsigned arena) noexcept;

// The calling thread's cache of freed blocks back to the arenas, and the
// freed pages of `arena` back to the system.
void hand_back_arena(unsigned arena) noexcept;

}  // namespace zantrel
