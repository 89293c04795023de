/* Mutexes held for a scope, and the timed waits of the NFSv4.1 client
 * state: every wait of one operation shares one absolute deadline on the
 * realtime clock, LOCK_TIMEOUT_SECONDS after the operation began. Once it
 * has passed, a wait still gets a free mutex at once and fails at once
 * on a held one. */
#ifndef LOCK_GUARD_H
#define LOCK_GUARD_H

#include <pthread.h>
#include <time.h>

struct LockDeadline {
    struct timespec at;
};

/* The realtime clock now plus LOCK_TIMEOUT_SECONDS. */
LockDeadline lock_deadline_from_now(void);

/* The deadline of the host request this thread runs: set by the request's
 * dispatcher for its length (null: none any more), read by the layers
 * below, which end their waits, re-establishments and resends by it.
 * Per thread, since requests on one session run side by side. */
void set_thread_request_deadline(const LockDeadline *deadline);
/* False when this thread runs no request with a deadline. */
bool thread_request_deadline(LockDeadline *deadline);

/* Holds at most one mutex and releases it when the guard ends. */
class MutexLock {
  public:
    MutexLock() = default;
    /* Waits for the mutex without a deadline. */
    explicit MutexLock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex); }
    ~MutexLock() { unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    /* One timed wait for mutex (the guard holding nothing): true when it
     * is held now. */
    bool waitUntil(pthread_mutex_t *mutex, const LockDeadline &deadline);
    /* Up to RETRY_LIMIT timed waits; returns how many failed before the
     * one that got the mutex, or RETRY_LIMIT when none did. */
    int waitWithRetries(pthread_mutex_t *mutex, const LockDeadline &deadline);

    bool held() const { return mutex_ != nullptr; }
    void unlock();

  private:
    pthread_mutex_t *mutex_ = nullptr;
};

#endif
