/*
 * Turns one absolute realtime deadline into timed mutex waits and keeps a per-thread copy of it,
 * so lower layers can read the limit their dispatcher set without having it passed down.
 */
#include "lock_guard.h"

#include "host_identity.h"
#include "nas_log.h"
#include "thread_state.h"
#include "tunables.h"

LockDeadline lock_deadline_from_now(void) {
    LockDeadline deadline;
    clock_gettime(CLOCK_REALTIME, &deadline.at);
    deadline.at.tv_sec += LOCK_TIMEOUT_SECONDS;
    return deadline;
}

void set_thread_request_deadline(const LockDeadline *deadline) {
    ThreadState *state = thread_state(deadline != nullptr);
    if (state == nullptr)
        return; /* none set, or no memory: the default deadline applies */
    state->requestDeadlineSet = deadline != nullptr;
    if (deadline != nullptr)
        state->requestDeadline = deadline->at;
}

bool thread_request_deadline(LockDeadline *deadline) {
    const ThreadState *state = thread_state(false);
    if (state == nullptr || !state->requestDeadlineSet)
        return false;
    deadline->at = state->requestDeadline;
    return true;
}

bool MutexLock::waitUntil(pthread_mutex_t *mutex, const LockDeadline &deadline) {
    PLUGIN_ASSERT(mutex_ == nullptr);
    if (pthread_mutex_timedlock(mutex, &deadline.at) != 0)
        return false;
    mutex_ = mutex;
    return true;
}

int MutexLock::waitWithRetries(pthread_mutex_t *mutex, const LockDeadline &deadline) {
    int failed = 0;
    // All attempts share one absolute deadline, so RETRY_LIMIT does not multiply the waiting time.
    // A mutex gained on the third attempt returns 2.
    while (failed < RETRY_LIMIT && !waitUntil(mutex, deadline))
        failed++;
    return failed;
}

void MutexLock::unlock() {
    if (mutex_ != nullptr)
        pthread_mutex_unlock(mutex_);
    // Makes a second call, such as the destructor's after an explicit unlock, do nothing.
    mutex_ = nullptr;
}
