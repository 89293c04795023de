/* The host's heap as glibc sets it up by default: free() gives memory at
 * the top of the main heap back to the system once more than the trim
 * threshold is free there. The benchmark must not run with that turned
 * off (M_TRIM_THRESHOLD, M_TOP_PAD or M_MMAP_THRESHOLD through the
 * environment or tunables; this program calls no mallopt), or it hides
 * what the plug-in's allocation pattern costs a host. */
#ifndef VELTRA_BENCH_HEAP_POLICY_H
#define VELTRA_BENCH_HEAP_POLICY_H

#include <string>

/* "" when the heap is glibc's default, else the settings that change it. */
std::string heap_settings();

#endif
