#include "stage_stats.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "host_identity.h"
#include "nas_log.h"
#include "tunables.h"

struct timeval stage_clock_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    struct timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
    return tv;
}

static int64_t now_milliseconds(void) {
    struct timeval tv = stage_clock_now();
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void init_stage_stats(StageStats *stats) {
    if (stats == nullptr)
        return;
    /* Only the counts: a stage's entry is written before it is read. */
    stats->start = now_milliseconds();
    stats->current_stage_start = stats->start;
    stats->current_stage_idx = 0;
    stats->total_time_elapsed = 0;
}

void add_stage_stats(StageStats *stats, const char *stage_name) {
    if (stats == nullptr || stage_name == nullptr)
        return;
    if (stats->current_stage_idx >= MAX_STAGES) {
        Warning("VeltraQZNasPlugin: Failed to add more stages, reached stage limit.\n");
        return;
    }
    int64_t now = now_milliseconds();
    Stage *stage = &stats->stage_list[stats->current_stage_idx];
    size_t len = strnlen(stage_name, sizeof stage->stage_name - 1);
    memcpy(stage->stage_name, stage_name, len);
    stage->stage_name[len] = '\0';
    stage->time_elapsed = now - stats->current_stage_start;
    stats->current_stage_idx++;
    stats->current_stage_start = now;
}

/* "%ld" of v into out (room for 21 characters); its length. */
static size_t decimal(int64_t v, char *out) {
    char digits[20];
    size_t n = 0;
    /* In unsigned arithmetic: the most negative value has no positive twin. */
    uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t len = 0;
    if (v < 0)
        out[len++] = '-';
    while (n > 0)
        out[len++] = digits[--n];
    return len;
}

/* Appends len characters to log as snprintf(log + used, STATS_LOG_SIZE -
 * used, ...) would: cut to what fits, and used counts them all. */
static void append(char *log, size_t *used, const char *text, size_t len) {
    if (*used < STATS_LOG_SIZE) {
        size_t room = STATS_LOG_SIZE - 1 - *used;
        size_t n = len < room ? len : room;
        memcpy(log + *used, text, n);
        log[*used + n] = '\0';
    }
    *used += len;
}

/* Each entry "name=milliseconds" (cut to STAGE_ENTRY_SIZE characters),
 * after a blank from the second on, written by hand: it is on the path of
 * every request. */
void get_stage_stats_log(StageStats *stats, char *log) {
    if (stats == nullptr) {
        strcpy(log, "No stats available");
        return;
    }
    size_t used = strlen(log);
    for (int i = 0; i < stats->current_stage_idx && i < MAX_STAGES; i++) {
        if (used + 1 >= STATS_LOG_SIZE)
            break;
        const Stage &stage = stats->stage_list[i];
        char entry[1 + STAGE_NAME_SIZE + 1 + 21];
        size_t len = 0;
        if (i > 0)
            entry[len++] = ' ';
        size_t name = strnlen(stage.stage_name, STAGE_NAME_SIZE - 1);
        memcpy(entry + len, stage.stage_name, name);
        len += name;
        entry[len++] = '=';
        len += decimal(stage.time_elapsed, entry + len);
        size_t cut = (i > 0 ? 1 : 0) + STAGE_ENTRY_SIZE;
        append(log, &used, entry, len < cut ? len : cut);
    }
    stats->total_time_elapsed = now_milliseconds() - stats->start;
}

int64_t get_elapsed_milliseconds(struct timeval start) {
    int64_t startMs = (int64_t)start.tv_sec * 1000 + start.tv_usec / 1000;
    int64_t stopMs = now_milliseconds();
    if (startMs > 0 && stopMs > 0 && startMs <= stopMs)
        return stopMs - startMs;
    return 0;
}
