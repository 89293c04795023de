#include "wait_shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex gMutex;
std::vector<unsigned> gWaits;
std::vector<unsigned> gLockWaits;
std::vector<unsigned> gConditionWaits;
std::atomic<int> gLockWaitCapMs{waits::kDefaultLockWaitCapMs};

// The deadline this thread's last capped wait treated as passed.
thread_local struct timespec tPassedDeadline = {-1, 0};

using TimedLockFn = int (*)(pthread_mutex_t *, const struct timespec *);

TimedLockFn realTimedLock() {
    static TimedLockFn fn = (TimedLockFn)dlsym(RTLD_NEXT, "pthread_mutex_timedlock");
    return fn;
}

int64_t ns_of(const struct timespec &ts) {
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

struct timespec timespec_of(int64_t ns) {
    struct timespec ts;
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    return ts;
}

using CondWaitFn = int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);

CondWaitFn realCondWait() {
    static CondWaitFn fn = (CondWaitFn)dlsym(RTLD_NEXT, "pthread_cond_timedwait");
    return fn;
}

// Whether the code at address lies in the plug-in (whose waits are
// skipped), not in the test or a library it uses.
bool in_plugin(const void *address) {
    Dl_info info;
    return dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
           strstr(info.dli_fname, "libveltraqznas") != nullptr;
}

// What is left of a plug-in wait's deadline from now (0 once it has
// passed, or once this thread was already let go at the same deadline),
// and the time now.
int64_t left_of(const struct timespec *deadline, struct timespec *now) {
    bool passed =
        deadline->tv_sec == tPassedDeadline.tv_sec && deadline->tv_nsec == tPassedDeadline.tv_nsec;
    clock_gettime(CLOCK_REALTIME, now);
    int64_t leftNs = passed ? 0 : ns_of(*deadline) - ns_of(*now);
    return leftNs < 0 ? 0 : leftNs;
}

// Waits with wait until the deadline, but at most the cap: a wait cut
// short at the cap counts as one that reached its deadline.
template <typename Wait>
int capped_wait(const struct timespec *deadline, const struct timespec &now, int64_t leftNs,
                Wait wait) {
    int64_t capNs = (int64_t)gLockWaitCapMs.load() * 1000000;
    bool capped = capNs < leftNs;
    struct timespec until = timespec_of(ns_of(now) + (capped ? capNs : leftNs));
    int rc = wait(&until);
    if (rc == ETIMEDOUT && capped)
        tPassedDeadline = *deadline;
    return rc;
}

void record_lock_wait(unsigned seconds) {
    std::lock_guard<std::mutex> lock(gMutex);
    gLockWaits.push_back(seconds);
}

} // namespace

extern "C" unsigned int sleep(unsigned int seconds) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gWaits.push_back(seconds);
    }
    // A token pause keeps a back-off loop from spinning hot.
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
    return 0;
}

extern "C" int pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *deadline) {
    int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY)
        return rc;

    struct timespec now;
    int64_t leftNs = left_of(deadline, &now);
    record_lock_wait((unsigned)((leftNs + 999999999) / 1000000000));
    if (leftNs == 0)
        return realTimedLock()(mutex, &now); // the deadline has passed: one more try
    return capped_wait(deadline, now, leftNs, [mutex](const struct timespec *until) {
        return realTimedLock()(mutex, until);
    });
}

extern "C" int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                      const struct timespec *deadline) {
    if (!in_plugin(__builtin_return_address(0)))
        return realCondWait()(cond, mutex, deadline);
    struct timespec now;
    int64_t leftNs = left_of(deadline, &now);
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gConditionWaits.push_back((unsigned)((leftNs + 999999999) / 1000000000));
    }
    if (leftNs == 0)
        return realCondWait()(cond, mutex, &now); // the deadline has passed
    return capped_wait(deadline, now, leftNs, [cond, mutex](const struct timespec *until) {
        return realCondWait()(cond, mutex, until);
    });
}

namespace waits {

std::vector<unsigned> recorded() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gWaits;
}

std::vector<unsigned> lockWaits() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLockWaits;
}

std::vector<unsigned> conditionWaits() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gConditionWaits;
}

void clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    gWaits.clear();
    gLockWaits.clear();
    gConditionWaits.clear();
    gLockWaitCapMs = kDefaultLockWaitCapMs;
}

void setLockWaitCapMs(int ms) {
    gLockWaitCapMs = ms;
}

} // namespace waits
