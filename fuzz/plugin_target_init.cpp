/* The start of every plug-in target: the plug-in's log lines go to a sink
 * that formats and drops them, so that each run goes through every format
 * the plug-in would hand to the host, arguments included. Retry waits
 * (between attempts at re-establishing a session, for instance) are not
 * waited out: sleep returns at once, and the attempts' own limit bounds
 * each run. libFuzzer's own threads (the one that watches the memory limit
 * sleeps a second between looks) sleep for real, or they would spin: they
 * are std::threads, started from the C++ library, where the plug-in's
 * threads are started by the plug-in itself. */
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "pluginInt.h"

namespace {

void format_and_drop(const char *fmt, va_list args) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, args);
}

pthread_t gInputThread;
bool gInputThreadKnown = false;

/* Whether this thread was started from the C++ library (a std::thread):
 * one of its frames lies there. Looked at once per thread. */
bool started_by_cxx_library() {
    static thread_local int known = 0; /* 1 yes, 2 no */
    if (known == 0) {
        void *frames[64];
        int n = backtrace(frames, 64);
        known = 2;
        for (int i = 0; i < n && known == 2; i++) {
            Dl_info info;
            if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
                strstr(info.dli_fname, "libstdc++") != nullptr)
                known = 1;
        }
    }
    return known == 1;
}

} // namespace

extern "C" unsigned int sleep(unsigned int seconds) {
    if (!gInputThreadKnown || pthread_equal(pthread_self(), gInputThread) ||
        !started_by_cxx_library())
        return 0;
    struct timespec left = {(time_t)seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gInputThread = pthread_self();
    gInputThreadKnown = true;
    pluginLog = format_and_drop;
    pluginWarning = format_and_drop;
    pluginPanic = format_and_drop;
    return 0;
}
