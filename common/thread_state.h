/* What a host thread's request keeps while it runs: its deadline and the
 * session it re-establishes. Kept in thread-specific data, not in
 * thread-local variables: a library loaded with dlopen reaches those
 * through __tls_get_addr, whose bookkeeping in the leak checker of the
 * sanitizer builds can make the check at exit fault, depending on the
 * process's memory layout. */
#ifndef THREAD_STATE_H
#define THREAD_STATE_H

#include <time.h>

struct ThreadState {
    bool requestDeadlineSet;
    struct timespec requestDeadline;
    const void *reestablishing; /* the session this thread re-establishes */
};

/* This thread's state; made on first use when make is set (zero-filled),
 * null when it does not exist or cannot be made. */
ThreadState *thread_state(bool make);

#endif
