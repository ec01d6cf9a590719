// Allocator settings, linked into the executable only when it is built with
// jemalloc (the default). glibc's heap keeps the memory of closed tunnels:
// Asio's per-socket records, which it pools for reuse, end up spread across
// nearly every page of the heap, so almost none of it can be given back.
// jemalloc keeps objects of one size together and returns pages that fall
// empty: one background thread gives back what stayed unused for a second.
// MALLOC_CONF in the environment still overrides these.
extern "C" {
__attribute__((visibility("default"), used)) const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
