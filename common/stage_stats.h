/* Stage timing of one call: named steps with their milliseconds. Times
 * come from the monotonic clock, so that a step of the time of day (an
 * NTP correction, an administrator's date) never shows in a figure. */
#ifndef STAGE_STATS_H
#define STAGE_STATS_H

#include <stdint.h>
#include <sys/time.h>

#define MAX_STAGES 20
#define STAGE_NAME_SIZE 256
#define STAGE_ENTRY_SIZE 275

struct Stage {
    char stage_name[STAGE_NAME_SIZE];
    int64_t time_elapsed;
};

struct StageStats {
    int64_t start;
    int64_t current_stage_start;
    int current_stage_idx;
    int64_t total_time_elapsed;
    Stage stage_list[MAX_STAGES];
};

/* Starts the clock with no stage yet; the entries need no clearing. */
void init_stage_stats(StageStats *stats);
void add_stage_stats(StageStats *stats, const char *stage_name);
void get_stage_stats_log(StageStats *stats, char *log);
/* The clock of the stages now, as a timeval for get_elapsed_milliseconds. */
struct timeval stage_clock_now(void);
/* Milliseconds from start (taken with stage_clock_now) to now; 0 for a
 * zero start or one ahead of now. */
int64_t get_elapsed_milliseconds(struct timeval start);

#endif
