/* The clocks a measurement reads: wall time, this thread's CPU time and the
 * CPU time of the whole simulator process, in microseconds. */
#ifndef VELTRA_BENCH_CLOCKS_H
#define VELTRA_BENCH_CLOCKS_H

#include <sys/types.h>
#include <time.h>

inline double clock_us(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

inline double wall_us() {
    return clock_us(CLOCK_MONOTONIC);
}

inline double thread_cpu_us() {
    return clock_us(CLOCK_THREAD_CPUTIME_ID);
}

/* The CPU time of another process (every thread of it, ended ones
 * included), read through its CPU-time clock. */
class ProcessCpuClock {
  public:
    /* False when the kernel does not give this process's clock. */
    bool open(pid_t pid) { return clock_getcpuclockid(pid, &clock_) == 0 && read() >= 0; }
    double read() const {
        struct timespec ts;
        if (clock_gettime(clock_, &ts) != 0)
            return -1;
        return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
    }

  private:
    clockid_t clock_ = CLOCK_MONOTONIC;
};

#endif
