/* Bytes the process holds on the heap right now, for tests that check
 * that a release gives back everything a decoder allocated.
 *
 * Without a sanitizer the count comes from glibc, which counts the chunks
 * of its per-thread cache of freed blocks as in use; it is exact only with
 * that cache off (GLIBC_TUNABLES=glibc.malloc.tcache_count=0, which ctest
 * sets for these tests). Otherwise it reports 0, and the checks hold
 * trivially. */
#ifndef VELTRA_TEST_HEAP_IN_USE_H
#define VELTRA_TEST_HEAP_IN_USE_H

#include <malloc.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELTRA_SANITIZER_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTRA_SANITIZER_HEAP 1
#endif

#ifdef VELTRA_SANITIZER_HEAP
/* From the sanitizers' allocator interface (not every compiler installs
 * its header). */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

inline size_t heapInUse() {
#ifdef VELTRA_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    static const bool exact = [] {
        const char *t = getenv("GLIBC_TUNABLES");
        return t != nullptr && strstr(t, "glibc.malloc.tcache_count=0") != nullptr;
    }();
    if (!exact)
        return 0;
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

#endif
