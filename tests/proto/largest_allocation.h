/* The largest single allocation the process makes between two points, for
 * tests that check that a decoder allocates nothing for a length it has
 * not got the bytes of.
 *
 *   LargestAllocation watch;
 *   ... decode ...
 *   EXPECT_LT(watch.largest(), 65536u);
 *
 * Under a sanitizer the allocator's hooks report every allocation; without
 * one the test binary interposes malloc, calloc and realloc (glibc's own
 * stay underneath), which the RPC library's allocations go through too.
 * Include it in one file of a test binary only. */
#ifndef VELTRA_TEST_LARGEST_ALLOCATION_H
#define VELTRA_TEST_LARGEST_ALLOCATION_H

#include <stddef.h>

#include <atomic>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELTRA_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTRA_SANITIZER_ALLOCATOR 1
#endif

inline std::atomic<size_t> gLargestAllocation{0};

inline void noteAllocation(size_t size) {
    size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
    while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size))
        ;
}

#ifdef VELTRA_SANITIZER_ALLOCATOR
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t), void (*free_hook)(const volatile void *));

inline void sanitizerMallocHook(const volatile void *, size_t size) {
    noteAllocation(size);
}
inline void sanitizerFreeHook(const volatile void *) {}
#else
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

extern "C" void *malloc(size_t size) {
    noteAllocation(size);
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
    noteAllocation(size != 0 && count > (size_t)-1 / size ? (size_t)-1 : count * size);
    return __libc_calloc(count, size);
}
extern "C" void *realloc(void *p, size_t size) {
    noteAllocation(size);
    return __libc_realloc(p, size);
}
#endif

class LargestAllocation {
  public:
    LargestAllocation() {
#ifdef VELTRA_SANITIZER_ALLOCATOR
        static const bool installed =
            __sanitizer_install_malloc_and_free_hooks(sanitizerMallocHook, sanitizerFreeHook) != 0;
        (void)installed;
#endif
        gLargestAllocation.store(0);
    }
    size_t largest() const { return gLargestAllocation.load(); }
};

#endif
