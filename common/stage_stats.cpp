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
    stats->start = now_milliseconds();
    stats->current_stage_start = stats->start;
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
    snprintf(stage->stage_name, sizeof stage->stage_name, "%s", stage_name);
    stage->time_elapsed = now - stats->current_stage_start;
    stats->current_stage_idx++;
    stats->current_stage_start = now;
}

void get_stage_stats_log(StageStats *stats, char *log) {
    if (stats == nullptr) {
        strcpy(log, "No stats available");
        return;
    }
    size_t used = strlen(log);
    for (int i = 0; i < stats->current_stage_idx && i < MAX_STAGES; i++) {
        if (used + 1 >= STATS_LOG_SIZE)
            break;
        char entry[STAGE_ENTRY_SIZE + 1];
        snprintf(entry, sizeof entry, "%s=%ld", stats->stage_list[i].stage_name,
                 (long)stats->stage_list[i].time_elapsed);
        used += snprintf(log + used, STATS_LOG_SIZE - used, "%s%s", i > 0 ? " " : "", entry);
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
