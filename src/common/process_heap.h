#pragma once
// The process's heap: every call the server makes to its allocator, and the
// one thread that hands freed memory back to the system.
//
// The za-anpr-server program runs on jemalloc (linked into the program and
// the benches that measure it, with its settings in
// server/app/heap_config.cpp); everything else (the libraries and their
// tests) runs on the C library's heap, and in the sanitizer build the
// sanitizer's allocator serves in front of jemalloc: there the calls below
// that name jemalloc do nothing. jemalloc is looked up once, at run time
// (its control call, and whether its malloc is the process's), so that
// nothing needs a link to it.
//
// What the module keeps for the life of the process:
//   - for each arena, what body blocks taken from it and let go have held
//     since its freed pages were last looked at (blocks_let_go);
//   - the arenas of recognition workers that have ended, for the next
//     (keep_thread_heap_until_purged);
//   - the memory-return thread (thread name "memory-return"), started on
//     first use: it looks at arenas' freed pages and hands them back
//     (blocks_let_go), and a second after a large answer trims the whole
//     heap (return_freed_soon). In a process not on jemalloc only the trim
//     can start it (there are no arenas to look at); a process that does
//     neither never has it. It touches nothing that is destroyed at
//     exit.
//
// Thread-safe.
#include <cstddef>
#include <optional>
#include <string>

namespace zantrel::heap {

// Whether the process runs on jemalloc (jemalloc loaded with another
// allocator serving in front of it does not count).
bool on_jemalloc() noexcept;

// ---------------------------------------------------------------- body blocks
//
// Request bodies are kept in blocks (server/http/block_text.h), and each
// body notes the arena its blocks come from. jemalloc keeps freed pages for
// a few seconds for what is taken next, but does not cut a run of freed
// pages more than 64 times a slab's size into slabs again: when many bodies
// end at once their blocks join into such runs, and the bodies that take
// their place are given fresh pages while the freed ones are still held. So
// every kLookEvery let go from an arena, the memory-return thread looks at
// the arena's freed pages and, if they come to kMostFreed, hands them back
// (until they come below it: while jemalloc's background thread hands back
// some of them, a few milliseconds for tens of MiB, another hand-back of the
// arena does nothing, so the memory-return thread waits for it, a
// millisecond at a time, a quarter of a second at most, and hands back what
// it left). The thread letting go only asks: a hand-back costs tens of
// milliseconds for tens of MiB while the process's other threads run (each
// page handed back is unmapped for all of them), and hundreds on a loaded
// machine. Asks for an arena not yet looked at are one.
inline constexpr std::size_t kLookEvery = 8u << 20;
inline constexpr std::size_t kMostFreed = 24u << 20;

// An allocator arena that blocks were taken from; none off jemalloc.
class Arena {
 public:
  constexpr Arena() = default;
  constexpr bool none() const { return index_ == kNone; }
  constexpr unsigned index() const { return index_; }
  constexpr bool operator==(const Arena&) const = default;

 private:
  friend Arena thread_arena() noexcept;
  friend Arena new_arena() noexcept;
  static constexpr unsigned kNone = ~0u;
  unsigned index_ = kNone;
};

// The arena the calling thread takes blocks from (none for an arena beyond
// the ones the module counts for).
Arena thread_arena() noexcept;

// A new arena, with jemalloc's usual rules for what it keeps (none off
// jemalloc, or beyond the arenas the module counts for); and the calling
// thread taking its memory from `arena` from now on (nothing for none):
// threads of one kind that free what others of them took (the fetch
// loops', server/http/url_fetches.h) then reuse it in one arena, whose
// freed pages one arena's look bounds, rather than keeping them in an
// arena each.
Arena new_arena() noexcept;
void use_arena(Arena arena) noexcept;

// `bytes` of blocks taken from `arena` were let go (by any thread): the
// look every kLookEvery described above. The calling thread's cache of
// freed blocks goes back to the arenas when it asks for a look. Nothing for
// none.
void blocks_let_go(Arena arena, std::size_t bytes) noexcept;

// The same while the calling thread joins a large text and lets its blocks
// go one after the other: every `every` bytes let go from the arena, its
// freed pages go back to the system at once, on the calling thread, so that
// joining the text takes little more than its size.
void blocks_let_go_at_once(Arena arena, std::size_t bytes, std::size_t every) noexcept;

// `arena`'s freed pages (and the calling thread's cache of freed blocks)
// back to the system at once, on the calling thread; its count of blocks
// let go starts again. Nothing for none.
void hand_back_at_once(Arena arena) noexcept;

// ---------------------------------------------------------- large answers
//
// A history page of 1,000 rows or an export builds tens of megabytes of
// records and text that are freed once the answer has gone; the heap keeps
// most of that (the C library below its trim threshold or in the arenas of
// other threads, jemalloc for its timed purge) for the process's later use,
// so an idle server would stay hundreds of megabytes above its working set.

// Soon (a second later, on the memory-return thread, when the answer has
// been sent and freed) the freed heap of every arena goes back to the
// system: malloc_trim, and on jemalloc a purge of all its arenas. Calls that
// arrive meanwhile share one trim. Called when a large answer has been
// made, and by a recognition worker that has been idle a while.
void return_freed_soon() noexcept;

// ----------------------------------------------------------------- threads

// What the calling thread has freed, back to the system now: on jemalloc,
// the thread's cache flushed and its arena purged. A recognition worker's
// arena keeps what it frees until it is purged (below), so a request that
// decoded an unusually large picture calls this once its buffers are freed,
// and the picture's memory is gone before its answer is sent. On the C
// library's heap, blocks of that size were mapped on their own and are gone
// already: nothing to do.
void return_thread_heap() noexcept;

// The calling thread's cache of freed blocks (jemalloc keeps one per
// thread) back to the arenas, so that a purge can return it. Run at the end
// of release_kept_memory() (common/kept_memory.h).
void flush_thread_cache() noexcept;

// For the life of the calling thread, on jemalloc: an arena of the thread's
// own that keeps what the thread frees, blocks of every size, until it is
// purged (no timed purge), for a thread that takes and frees the same large
// blocks over and over: a recognition worker, whose runtime takes tens of
// MiB for each detector run and frees them after it. jemalloc's own ways of
// giving memory back would cost a page fault for every page of every run:
// blocks over 8 MiB go to an arena that hands them back at once, and the
// timed purge counts only the growth of what is freed, so under a steady
// load it purges what is free at each moment (the runs' blocks between two
// runs). The worker's memory goes back when it has been idle a while
// (return_freed_soon() purges every arena) and after a huge picture
// (return_thread_heap()). The arena is handed to the next such thread when
// this one ends. Nothing on the C library's heap.
void keep_thread_heap_until_purged() noexcept;

// ------------------------------------------------------- the C library's heap

// Caps the C library's heap arenas at kHeapArenas for the rest of the
// process (on jemalloc the cap has nothing to act on; a process that serves
// on the C library's heap keeps it). Every thread that allocates gets an
// arena of its own by default (up to eight per core), and malloc_trim()
// cannot hand back the top of an arena other than the main one: the dozens
// of request threads would each keep the last few megabytes they used (a
// history page keeps about 3.5 MB per thread). Small allocations stay
// thread-local in the C library's per-thread caches, and the recognition
// road allocates nothing per picture, so a few shared arenas cost no
// measurable time. Called by the server before its threads start. A cap
// the environment sets (MALLOC_ARENA_MAX) is left as it is.
void share_heap_arenas() noexcept;
inline constexpr int kHeapArenas = 2;

// ---------------------------------------------------- what the heap is and holds

// The memory the allocator gave the block at `block` (its size class).
std::size_t memory_of_block(const void* block) noexcept;

// The heap in force, one line: "jemalloc <version>, background_thread:...,
// dirty_decay_ms:..., muzzy_decay_ms:..., tcache_max:...,
// oversize_threshold:..., narenas:..." (its settings as it started with
// them), or "C library, arenas at most <cap>".
std::string description();

// What jemalloc has given out and what it holds resident, as of now (its
// statistics are refreshed first). None off jemalloc.
struct Usage {
  std::size_t allocated = 0;
  std::size_t resident = 0;
};
std::optional<Usage> usage() noexcept;

// Returns once every hand-back asked for so far (blocks_let_go's looks and
// return_freed_soon's trim) has been done. For probes and tests.
void wait_for_hand_backs() noexcept;

// The name of the memory-return thread, as the system shows it.
inline constexpr const char* kThreadName = "memory-return";

}  // namespace zantrel::heap
