// The server program runs on jemalloc (linked into the program only, and into
// the benches that measure it as it runs): each thread allocates from a cache
// of its own and from one of many arenas, so the 64 request threads building
// JSON answers at once do not queue on a heap lock, and a background thread
// returns freed memory to the system after five seconds unused. The thread
// caches keep blocks of up to 1 KiB only: larger ones, kept in each of the
// many request threads, held the idle server 1.8x its size after a burst
// (docs/performance.md, "Heap and memory after a burst"). The recognition
// workers take arenas of their own that keep what they free until they are
// idle (common/process_heap.h). MALLOC_CONF still overrides any of these.
extern "C" {
__attribute__((visibility("default"))) const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0,tcache_max:1024";
}
