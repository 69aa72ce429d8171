#pragma once
// Heap handed back to the system after large answers.
//
// A history page of 1,000 rows or an export builds tens of megabytes of
// records and text that are freed once the answer has gone; the C library
// keeps most of that heap (below its trim threshold, or in the arenas of
// other threads) for the process's later use, so an idle server would stay
// hundreds of megabytes above its working set. A route that has built such
// an answer calls note_large_answer(); about a second later, when the
// answer has been sent and freed, the freed heap of every arena is returned
// to the system (malloc_trim; with jemalloc in the process, as in the
// za-anpr-server program, a purge of all its arenas). Notes that arrive
// meanwhile share one trim. A thread that gives its kept memory back
// (common/kept_memory.h) also hands jemalloc's cache of that thread back.
//
// Thread-safe; the trimming runs on a thread of its own, started on the
// first note and kept for the life of the process (it touches nothing that
// is destroyed at exit).
#include <cstddef>

#include "common/heap_arenas.h"

namespace zantrel::server {

// jemalloc's control call (common/heap_arenas.h).
using zantrel::jemalloc_control;
using zantrel::Mallctl;

void note_large_answer() noexcept;

// What the calling thread has freed, back to the system now: with jemalloc
// in the process, the thread's cache flushed and its arena purged. A
// recognition worker's arena keeps what it frees until it is purged (see
// below), so a request that decoded an unusually large picture calls this
// once its buffers are freed, and the picture's memory is gone before its
// answer is sent. On the C library's heap, blocks of that size were mapped
// on their own and are gone already: nothing to do.
void return_thread_heap() noexcept;

// For the life of the calling thread, with jemalloc in the process: an
// arena of the thread's own that keeps what the thread frees, blocks of
// every size, until it is purged (no timed purge), for a thread that takes
// and frees the same large blocks over and over: a recognition worker, whose
// runtime takes tens of MiB for each detector run and frees them after it.
// jemalloc's own ways of giving memory back would cost a page fault for
// every page of every run: blocks over 8 MiB go to an arena that hands them
// back at once, and the timed purge counts only the growth of what is
// freed, so under a steady load it purges what is free at each moment (the
// runs' blocks between two runs). The worker's memory goes back when it has
// been idle a while (note_large_answer() purges every arena) and after a
// huge picture (return_thread_heap()). The arena is handed to the next such
// thread when this one ends. Nothing on the C library's heap.
void keep_thread_heap_until_purged() noexcept;

// Caps the C library's heap arenas at kHeapArenas for the rest of the
// process (the za-anpr-server program allocates through jemalloc, where the
// cap has nothing to act on; a process that serves on glibc keeps it). Every thread that allocates gets an arena of its own by default
// (up to eight per core), and malloc_trim() cannot hand back the top of an
// arena other than the main one: the dozens of request threads would each
// keep the last few megabytes they used (a history page keeps about 3.5 MB
// per thread). Small allocations stay thread-local in the C library's
// per-thread caches, and the recognition road allocates nothing per picture,
// so a few shared arenas cost no measurable time. Called by the server
// before its threads start. A cap the environment sets (MALLOC_ARENA_MAX)
// is left as it is.
void share_heap_arenas() noexcept;

inline constexpr int kHeapArenas = 2;

// Answers of at least this many records count as large.
inline constexpr std::size_t kLargeAnswerRows = 100;

}  // namespace zantrel::server
