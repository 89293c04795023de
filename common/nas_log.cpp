/* Logging through the host: each line's format and arguments go to the
 * callback the host gave at start, unchanged. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "nas_log.h"

VixDiskLibGenericLogFunc pluginLog = nullptr;
VixDiskLibGenericLogFunc pluginWarning = nullptr;
VixDiskLibGenericLogFunc pluginPanic = nullptr;

static void forward(VixDiskLibGenericLogFunc sink, const char *fmt, va_list args) {
    // While the host's callback is null, lines are dropped silently. The callback consumes args,
    // so each caller starts and ends its own list for one forward.
    if (sink != nullptr)
        sink(fmt, args);
}

extern "C" void Log(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    forward(pluginLog, fmt, args);
    va_end(args);
}

extern "C" void Warning(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    forward(pluginWarning, fmt, args);
    va_end(args);
}

// Returns to its caller whenever the callback does; it is plugin_assert_fail that never returns.
extern "C" void Panic(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    forward(pluginPanic, fmt, args);
    va_end(args);
}

// Writes to stderr itself, so the message does not depend on a callback being set.
extern "C" void plugin_assert_fail(const char *expr, const char *file, int line, const char *func) {
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
    abort();
}
