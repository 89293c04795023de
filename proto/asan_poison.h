/* AddressSanitizer's poisoning of memory a program hands out itself (from
 * its interface; not every compiler installs its header), a no-op in
 * other builds. */
#ifndef ASAN_POISON_H
#define ASAN_POISON_H

#include <stddef.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTRA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELTRA_ASAN 1
#endif

#ifdef VELTRA_ASAN
#ifdef __cplusplus
extern "C" {
#endif
void __asan_poison_memory_region(void const volatile *addr, size_t size);
void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#ifdef __cplusplus
}
#endif
#define POISON_MEMORY(addr, size) __asan_poison_memory_region((addr), (size))
#define UNPOISON_MEMORY(addr, size) __asan_unpoison_memory_region((addr), (size))
#else
#define POISON_MEMORY(addr, size) ((void)(addr), (void)(size))
#define UNPOISON_MEMORY(addr, size) ((void)(addr), (void)(size))
#endif

#endif
