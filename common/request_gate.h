/* The hold of requests on one session record. Requests on a session run
 * side by side: each holds the session while it runs, and uses the record
 * (its session ID, slot table, connection) while it holds it. What must
 * not change under a request changes only while one holder has the record
 * alone: a request that re-establishes the session. The session's end
 * waits for every request to leave.
 *
 *  - enter/leave: a request's hold, from before its first look at the
 *    record to after its last. Entering waits only while someone has the
 *    record alone, with up to RETRY_LIMIT timed waits on the request's
 *    one deadline (waits for the mutex the sole holder keeps). A request
 *    that only reads what never changes (a clone's other session: its
 *    texts) holds the session without using the record (use false), and
 *    so never keeps a sole holder waiting.
 *  - Inside a request that uses the record: stepOut (no longer using it),
 *    takeTurn (the sole holder's mutex, after any other sole holder, by
 *    the request's deadline), then
 *    either drain (until deadline: every other request stepped out; the
 *    record is the caller's alone until comeBack) or comeBack at once
 *    (using the record again, the turn given up).
 *  - A request that waits (for a slot) steps out for the wait and back in
 *    with stepIn, which waits, as entering does, while someone has the
 *    record alone: a wait of a request never holds up a drain.
 *  - end: the session's end waits for every request to leave (stepped out
 *    or not) and for every one waiting to enter to give up; requests that
 *    come later are refused.
 *
 * Zero-filled it is a free gate. */
#ifndef REQUEST_GATE_H
#define REQUEST_GATE_H

#include <pthread.h>

#include "lock_guard.h"

class SessionGate {
  public:
    /* How many timed waits failed before the hold was had; RETRY_LIMIT:
     * none succeeded (or the session is ending), nothing held. */
    int enter(const LockDeadline &deadline, bool use = true);
    void leave(bool use = true);

    void stepOut();
    /* Using the record again after stepOut, once nobody has it alone (up
     * to RETRY_LIMIT timed waits on deadline). False when the wait failed:
     * counted as using it all the same (its leave balances that); the
     * caller does not touch the record and leaves. */
    bool stepIn(const LockDeadline &deadline);
    /* False when the turn did not come by deadline: nothing held, the
     * caller steps in again (stepIn) instead of coming back. */
    bool takeTurn(const LockDeadline &deadline);
    /* True: every other request has stepped out, the record is the
     * caller's alone. False: they did not by deadline. */
    bool drain(const LockDeadline &deadline);
    void comeBack();

    void end();

    /* Requests that hold the session now, and of those the ones using the
     * record (for tests). */
    int requests() const;
    int using_now() const;

  private:
    pthread_mutex_t alone_; /* kept by the sole holder's turn */
    mutable pthread_mutex_t lock_;
    pthread_cond_t changed_;
    int requests_; /* that entered and have not left */
    int using_;    /* of those, the ones using the record now */
    int waiting_;  /* waiting to enter behind a sole holder */
    bool closed_;  /* the turn's holder drains or has the record alone */
    bool ending_;
};

#endif
