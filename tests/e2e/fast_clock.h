// Time-outs of 25 s without waiting 25 s: inside a FastClock scope the
// calling thread's monotonic clock runs `factor` times faster and its poll()
// time-outs are `factor` times shorter, so the plug-in's call deadlines
// (taken on that clock, waited for with poll) pass in a fraction of the
// time while the simulator keeps real time. Its receives do not wait
// there: a socket's own receive time-out runs in real time, so the wait
// goes on in a poll. The executable exports clock_gettime, poll and recv,
// which the loaded plug-in binds to (as with sleep in wait_shim.h). Other
// threads and code outside the scope see real time.
#pragma once

#include <stdint.h>

class FastClock {
  public:
    explicit FastClock(int factor);
    ~FastClock();
    FastClock(const FastClock &) = delete;
    FastClock &operator=(const FastClock &) = delete;

    // Milliseconds of this thread's monotonic clock (fast inside a scope).
    static int64_t nowMs();
};
