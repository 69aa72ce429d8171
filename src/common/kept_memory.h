#pragma once
// Memory that threads keep from one call to the next, and how a thread
// gives its own back.
//
// Code that runs many times on the same threads (decoding pictures, making
// model inputs) keeps its buffers in thread-local storage, grown to the
// largest size met so far, so that a call costs no fresh memory once the
// sizes are met. A thread that will be idle for a while (a recognition
// worker after a burst) calls release_kept_memory() to free what it keeps;
// the next call on it takes memory afresh.
//
// Each place that keeps such buffers registers one function, once for the
// process (a static object of its source file does it when the library
// loads), that frees the calling thread's buffers of that place:
//
//   thread_local Scratch t_scratch;
//   void release_scratch() { t_scratch = Scratch{}; }
//   const bool kReleasable = register_kept_memory(&release_scratch);
//
// Thread-safe. A release function runs on the thread whose buffers it frees,
// so it needs no lock; it must not throw.
namespace zantrel {

using KeptMemoryRelease = void (*)();

// Adds `release` to the functions release_kept_memory() runs. Returns true
// (for use in a static initialiser); the same function twice runs once.
bool register_kept_memory(KeptMemoryRelease release) noexcept;

// Runs every registered function on the calling thread, in the order they
// were registered; then the calling thread's cache of freed blocks in the
// allocator goes back to its arenas (heap::flush_thread_cache), where a
// purge can return it to the system.
void release_kept_memory() noexcept;

}  // namespace zantrel
