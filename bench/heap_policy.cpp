/*
 * Collects the glibc malloc settings found in the environment into one text of NAME=value items
 * parted by spaces, empty when there are none.
 */
#include "heap_policy.h"

#include <stdlib.h>
#include <string.h>

std::string heap_settings() {
    std::string out;
    for (const char *name : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_THRESHOLD_",
                             "MALLOC_MMAP_MAX_", "MALLOC_ARENA_MAX", "MALLOC_ARENA_TEST"}) {
        const char *v = getenv(name);
        if (v != nullptr)
            out += std::string(out.empty() ? "" : " ") + name + "=" + v;
    }
    // GLIBC_TUNABLES also steers other parts of glibc, so it counts only when it names a
    // glibc.malloc. setting.
    const char *tunables = getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && strstr(tunables, "glibc.malloc.") != nullptr)
        out += std::string(out.empty() ? "" : " ") + "GLIBC_TUNABLES=" + tunables;
    return out;
}
