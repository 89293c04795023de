/* The start of every plug-in target: the plug-in's log lines go to a sink
 * that formats and drops them, so that each run goes through every format
 * the plug-in would hand to the host, arguments included. Retry waits
 * (between attempts at re-establishing a session, for instance) are not
 * waited out: sleep returns at once, and the attempts' own limit bounds
 * each run. */
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "pluginInt.h"

namespace {

void format_and_drop(const char *fmt, va_list args) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, args);
}

} // namespace

extern "C" unsigned int sleep(unsigned int) {
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pluginLog = format_and_drop;
    pluginWarning = format_and_drop;
    pluginPanic = format_and_drop;
    return 0;
}
