/*
 * Interposes clock_gettime, poll and recv, finds the real functions with dlsym(RTLD_NEXT) and
 * bends their behaviour by thread-local state that a FastClock scope sets. The monotonic time
 * shown is real time plus tAheadNs plus what the open scope has gained so far. The destructor adds
 * that gain to tAheadNs, so the clock does not jump back when the scope ends.
 */
#include "fast_clock.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

namespace {

using ClockFn = int (*)(clockid_t, struct timespec *);
using PollFn = int (*)(struct pollfd *, nfds_t, int);
using RecvFn = ssize_t (*)(int, void *, size_t, int);

ClockFn realClock() {
    static ClockFn fn = (ClockFn)dlsym(RTLD_NEXT, "clock_gettime");
    return fn;
}

PollFn realPoll() {
    static PollFn fn = (PollFn)dlsym(RTLD_NEXT, "poll");
    return fn;
}

RecvFn realRecv() {
    static RecvFn fn = (RecvFn)dlsym(RTLD_NEXT, "recv");
    return fn;
}

thread_local int tFactor = 1;
thread_local int64_t tStartNs = 0; // real time the scope began
thread_local int64_t tAheadNs = 0; // how far earlier scopes moved the clock on

int64_t realMonotonicNs() {
    struct timespec ts;
    realClock()(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// With factor 10, 2 s of real time in a scope give 18 s extra, so 20 s seem to pass.
int64_t extraNs(int64_t real) {
    return tFactor > 1 ? (real - tStartNs) * (tFactor - 1) : 0;
}

} // namespace

FastClock::FastClock(int factor) {
    tStartNs = realMonotonicNs();
    tFactor = factor > 1 ? factor : 1;
}

FastClock::~FastClock() {
    tAheadNs += extraNs(realMonotonicNs());
    tFactor = 1;
}

int64_t FastClock::nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts) {
    int rc = realClock()(clock, ts);
    if (rc != 0 || clock != CLOCK_MONOTONIC || (tFactor == 1 && tAheadNs == 0))
        return rc;
    int64_t real = (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec;
    int64_t fast = real + tAheadNs + extraNs(real);
    ts->tv_sec = fast / 1000000000;
    ts->tv_nsec = fast % 1000000000;
    return 0;
}

extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout) {
    // Rounds up so that a positive time-out never becomes 0: 5 ms at factor 10 gives 1. Zero and
    // negative values pass unchanged.
    if (tFactor > 1 && timeout > 0)
        timeout = (timeout + tFactor - 1) / tFactor;
    return realPoll()(fds, n, timeout);
}

extern "C" ssize_t recv(int fd, void *buf, size_t n, int flags) {
    if (tFactor > 1)
        flags |= MSG_DONTWAIT;
    return realRecv()(fd, buf, n, flags);
}
