/*
 * Copies each formatted log line and its level into two parallel static arrays, so recording a
 * line takes no heap; only the readers build strings. start_fixed_log() empties the store and
 * points the plug-in's callbacks at three wrappers around keep(), which appends at gCount. One
 * mutex, taken through Held, covers arrays and count for writing, reading and clearing.
 */
#include "fixed_log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

#include "pluginInt.h"

namespace {

constexpr int kLines = 64;
constexpr int kLineSize = 512;

char gText[kLines][kLineSize];
FixedLogLevel gLevel[kLines];
int gCount = 0;
/* Lines may come from several threads at once (no allocation here). */
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;

struct Held {
    Held() { pthread_mutex_lock(&gLock); }
    ~Held() { pthread_mutex_unlock(&gLock); }
};

void keep(FixedLogLevel level, const char *fmt, va_list args) {
    Held held;
    // A full store drops new lines and keeps the first 64, so a test that logs more has to clear
    // in between.
    if (gCount == kLines)
        return;
    // A longer line is cut to 511 characters plus the terminator.
    vsnprintf(gText[gCount], kLineSize, fmt, args);
    gLevel[gCount++] = level;
}

void onLog(const char *fmt, va_list args) {
    keep(FixedLogLevel::Log, fmt, args);
}
void onWarning(const char *fmt, va_list args) {
    keep(FixedLogLevel::Warning, fmt, args);
}
void onPanic(const char *fmt, va_list args) {
    keep(FixedLogLevel::Panic, fmt, args);
}

} // namespace

void start_fixed_log() {
    clear_fixed_log();
    pluginLog = onLog;
    pluginWarning = onWarning;
    pluginPanic = onPanic;
}

void stop_fixed_log() {
    pluginLog = pluginWarning = pluginPanic = nullptr;
}

void clear_fixed_log() {
    Held held;
    gCount = 0;
}

std::vector<std::string> fixed_log_lines(FixedLogLevel level) {
    Held held;
    std::vector<std::string> lines;
    for (int i = 0; i < gCount; i++) {
        if (gLevel[i] == level)
            lines.emplace_back(gText[i]);
    }
    return lines;
}

std::vector<std::string> fixed_log_all() {
    Held held;
    std::vector<std::string> lines;
    for (int i = 0; i < gCount; i++) {
        const char *letter = gLevel[i] == FixedLogLevel::Log       ? "L "
                             : gLevel[i] == FixedLogLevel::Warning ? "W "
                                                                   : "P ";
        lines.push_back(letter + std::string(gText[i]));
    }
    return lines;
}
