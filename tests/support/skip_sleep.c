/* Preloaded into a program whose retry waits must not be waited out (the
 * soak under valgrind): sleep() returns at once. At exit it says on
 * standard error how many waits it skipped and how long they were:
 *   skip_sleep: 12 sleeps, 183 s skipped */
#include <stdio.h>
#include <unistd.h>

static unsigned long skipped_calls;
static unsigned long skipped_seconds;

unsigned int sleep(unsigned int seconds) {
    __atomic_add_fetch(&skipped_calls, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&skipped_seconds, seconds, __ATOMIC_RELAXED);
    return 0;
}

__attribute__((destructor)) static void report_skipped(void) {
    fprintf(stderr, "skip_sleep: %lu sleeps, %lu s skipped\n", skipped_calls, skipped_seconds);
}
