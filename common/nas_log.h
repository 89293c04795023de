/* Logging through the host's three callbacks, and the checks that stop
 * the process whatever NDEBUG says. */
#ifndef NAS_LOG_H
#define NAS_LOG_H

#include "vixDiskLibNasPlugin.h"

#define PLUGIN_EXPORT __attribute__((visibility("default")))

#define PLUGIN_ASSERT(expr)                                                                        \
    do {                                                                                           \
        if (!(expr))                                                                               \
            plugin_assert_fail(#expr, __FILE__, __LINE__, __func__);                               \
    } while (0)

extern "C" [[noreturn]] void plugin_assert_fail(const char *expr, const char *file, int line,
                                                const char *func);

extern "C" {
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
}

/* The host's callbacks, set by the plug-in's start. */
extern VixDiskLibGenericLogFunc pluginLog, pluginWarning, pluginPanic;

#endif
