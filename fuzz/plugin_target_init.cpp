/* The start of every plug-in target: the plug-in's log lines go to a sink
 * that formats and drops them, so that each run goes through every format
 * the plug-in would hand to the host, arguments included. Retry waits
 * (between attempts at re-establishing a session, for instance) are not
 * waited out: sleep returns at once on the thread that runs the inputs,
 * and the attempts' own limit bounds each run. libFuzzer's own threads
 * (the one that watches the memory limit sleeps a second between looks)
 * sleep for real, or they would spin. */
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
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

} // namespace

extern "C" unsigned int sleep(unsigned int seconds) {
    if (!gInputThreadKnown || pthread_equal(pthread_self(), gInputThread))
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
