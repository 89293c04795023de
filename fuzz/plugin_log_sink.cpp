/*
 * Installs one shared formatter as the plug-in's three log hooks.
 */
#include "plugin_log_sink.h"

#include <stdarg.h>
#include <stdio.h>

#include "pluginInt.h"

namespace {

void format_and_drop(const char *fmt, va_list args) {
    char line[1024];
    // Past 1023 characters the text is cut, yet later arguments are still formatted.
    vsnprintf(line, sizeof line, fmt, args);
}

} // namespace

void capture_plugin_log() {
    pluginLog = format_and_drop;
    pluginWarning = format_and_drop;
    pluginPanic = format_and_drop;
}
