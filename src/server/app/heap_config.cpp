// The server program runs on jemalloc (linked into the program only, and into
// the benches that measure it as it runs): each thread allocates from a cache
// of its own and from one of many arenas, so the 64 request threads building
// JSON answers at once do not queue on a heap lock, and a background thread
// returns freed memory to the system after five seconds unused. The thread
// caches keep blocks of up to 1 KiB only: larger ones, kept in each of the
// many request threads, held the idle server 1.8x its size after a burst
// (docs/performance.md, "Heap and memory after a burst"). Blocks of every
// size stay in those arenas (oversize_threshold:0): jemalloc's default sends
// blocks over 8 MiB to an arena of their own that hands them back to the
// system at once, and the runtime's memory for one detector run (tens of
// MiB, taken and freed per run without its own arena) then cost thousands
// of fresh pages per picture. A request that decoded an unusually large
// picture gives its memory back when it ends (server/core/memory_return.h).
// MALLOC_CONF still overrides any of these.
extern "C" {
__attribute__((visibility("default"))) const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0,tcache_max:1024,oversize_threshold:0";
}
