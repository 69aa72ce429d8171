#pragma once
// The allocator's arenas, when the process runs on jemalloc (the
// za-anpr-server program links it; everything else runs on the C library's
// heap, where each call here does nothing): the calling thread's arena, the
// freed pages an arena keeps, and handing those back to the system, at
// once or soon, on a thread of their own.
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

// A new arena, with the allocator's usual rules for what it keeps (none off
// jemalloc); and the calling thread taking its memory from `arena` from now
// on: threads of one kind that free what others of them took then reuse it
// in one arena, whose freed pages one arena's rule bounds, rather than
// keeping them in an arena each.
std::optional<unsigned> new_arena() noexcept;
void use_arena(unsigned arena) noexcept;

// What `arena`'s freed pages, kept for what is taken next, come to (as of
// now: the allocator's statistics are refreshed first). None when the
// allocator keeps no statistics.
std::optional<std::size_t> freed_bytes_of(unsigned arena) noexcept;

// The calling thread's cache of freed blocks back to the arenas, and the
// freed pages of `arena` back to the system.
void hand_back_arena(unsigned arena) noexcept;

// Soon, on a thread of its own: if `arena`'s freed pages come to `most`,
// they are handed back (until they come below it: while the allocator's
// background thread hands back some of them, a few milliseconds for tens
// of MiB, another hand-back of the arena does nothing, so that thread
// waits for it, a millisecond at a time, a quarter of a second at most, and
// hands back what it left). The caller goes on at once: a
// hand-back costs tens of milliseconds for tens of MiB while the process's
// other threads run (each page handed back is unmapped for all of them),
// and hundreds on a loaded machine. Asks for an arena not yet looked at
// are one. The calling thread's cache of freed blocks goes back to the
// arenas first.
void hand_back_arena_soon(unsigned arena, std::size_t most) noexcept;

// Returns once every hand-back asked for so far has been done.
void wait_for_arena_hand_backs() noexcept;

}  // namespace zantrel
