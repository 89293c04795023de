/*
 * Lets requests share a session record, lets one request at a time have it alone, and lets the
 * session's end wait for them all. lock_ guards the counts and flags, while alone_ is held for a
 * whole turn. A request that wants the record alone must step out of its own use before it drains
 * the others, having taken the turn, and comeBack then counts it in again.
 */
#include "request_gate.h"

#include <errno.h>

#include "tunables.h"

int SessionGate::enter(const LockDeadline &deadline, bool use) {
    {
        MutexLock held(&lock_);
        if (ending_)
            return RETRY_LIMIT;
        if (!closed_) {
            requests_++;
            using_ += use ? 1 : 0;
            return 0;
        }
        /* Counted before it blocks: the session's end waits for it too. */
        waiting_++;
    }
    /* Someone has the record alone: wait for the end of its turn, then
     * come in behind it. */
    int failed;
    {
        MutexLock alone;
        failed = alone.waitWithRetries(&alone_, deadline);
        MutexLock held(&lock_);
        if (!alone.held() || ending_) {
            failed = RETRY_LIMIT;
        } else {
            requests_++;
            using_ += use ? 1 : 0;
        }
        alone.unlock(); /* before the end can find this waiter gone */
        waiting_--;
        pthread_cond_broadcast(&changed_);
    }
    return failed;
}

void SessionGate::leave(bool use) {
    MutexLock held(&lock_);
    requests_--;
    using_ -= use ? 1 : 0;
    pthread_cond_broadcast(&changed_);
}

void SessionGate::stepOut() {
    MutexLock held(&lock_);
    using_--;
    pthread_cond_broadcast(&changed_);
}

bool SessionGate::stepIn(const LockDeadline &deadline) {
    MutexLock alone;
    for (;;) {
        {
            MutexLock held(&lock_);
            if (!closed_ || alone.held()) {
                using_++;
                return true;
            }
        }
        alone.waitWithRetries(&alone_, deadline);
        if (!alone.held()) {
            // Counted in on failure too, so a later leave(true) still finds a use to take off.
            MutexLock held(&lock_);
            using_++;
            return false;
        }
    }
}

bool SessionGate::takeTurn(const LockDeadline &deadline) {
    /* Kept until comeBack, so not a scoped guard's. */
    for (int attempt = 0; attempt < RETRY_LIMIT; attempt++)
        if (pthread_mutex_timedlock(&alone_, &deadline.at) == 0)
            return true;
    return false;
}

bool SessionGate::drain(const LockDeadline &deadline) {
    MutexLock held(&lock_);
    closed_ = true;
    while (using_ > 0) {
        // A last user leaving just as the time runs out still counts as success, hence the second
        // look at using_.
        if (pthread_cond_timedwait(&changed_, &lock_, &deadline.at) == ETIMEDOUT && using_ > 0) {
            closed_ = false;
            return false;
        }
    }
    return true;
}

void SessionGate::comeBack() {
    {
        // Reopened before alone_ is released; the other way round, the next turn's drain could
        // close the gate and have it opened again here.
        MutexLock held(&lock_);
        closed_ = false;
        using_++;
    }
    pthread_mutex_unlock(&alone_);
}

void SessionGate::end() {
    MutexLock held(&lock_);
    ending_ = true;
    // The wait releases lock_, so requests can leave and blocked ones can wake, see ending_ and
    // give up.
    while (requests_ > 0 || waiting_ > 0)
        pthread_cond_wait(&changed_, &lock_);
}

int SessionGate::requests() const {
    MutexLock held(&lock_);
    return requests_;
}

int SessionGate::using_now() const {
    MutexLock held(&lock_);
    return using_;
}
