/* The slot table of an NFSv4.1 session: up to 32 slots, each with its own
 * sequence values. Only this type hands out a slot to a request, takes a
 * value on it, gives back a value that never reached the array, marks one
 * used and frees the slot when the request ends.
 *
 * Its size is what CREATE_SESSION granted (ca_maxrequests, at most the 32
 * asked for; 1 while nothing is known); the array may ask for fewer slots
 * in use with each reply's target highest slot, and for more again, never
 * beyond the grant. A request takes the lowest free slot below that count,
 * waiting for one until its deadline.
 *
 * Zero-filled it is a table of one slot whose next value is 0, so that the
 * session record stays zero-fillable; its lock and condition are ready
 * that way too. A copy is made only of a table nobody uses (a test's
 * session record). */
#ifndef SEQUENCE_SLOT_H
#define SEQUENCE_SLOT_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

class SessionGate;

#define SLOT_TABLE_MAX_SLOTS 32
#define SLOT_FIRST_VALUE 1 /* of a slot the array has just made */

/* A slot handed to a request: its number, and the highest slot in use
 * when it was taken (the request's sa_highest_slotid). */
struct SlotTaken41 {
    int slot = -1; /* -1: none held */
    uint32_t highest = 0;

    bool held() const { return slot >= 0; }
};

class SlotTable41 {
  public:
    /* A new session's table: every slot's first value first, granted slots
     * (0: not known, one slot; more than 32: 32), all usable and free. */
    void reset(int first, uint32_t granted = 1);
    /* What CREATE_SESSION granted: the table's size from now on (values
     * kept), all of it usable. */
    void setGranted(uint32_t granted);

    /* The lowest free usable slot, taken for a request; waits for one until
     * deadline (realtime clock). False, and nothing held, when none came
     * free in time. */
    bool take(const struct timespec &deadline, SlotTaken41 *taken);
    /* The same for a request that holds gate: when no slot is free, it
     * steps out of gate for one wait (until a slot is freed, the table
     * changes or deadline) and the result is SteppedOut, or
     * SteppedOutLate when the wait reached the deadline; nothing held:
     * the caller steps back in and asks again (after SteppedOutLate with
     * no deadline: no more waiting). TimedOut: none free and no time left,
     * still in gate, nothing held. */
    enum class Outcome { Taken, SteppedOut, SteppedOutLate, TimedOut };
    Outcome takeOrStepOut(const struct timespec *deadline, SlotTaken41 *taken, SessionGate &gate);
    /* Frees the request's slot (which it no longer uses) and wakes a
     * waiter; taken holds nothing afterwards. */
    void release(SlotTaken41 *taken);

    /* The value of the next request on slot, consumed from now on. */
    uint32_t takeValue(uint32_t slot);
    /* A request built with value on slot that the array never ran: when it
     * is the latest value taken on that slot, the slot takes it again.
     * False otherwise. */
    bool giveBack(uint32_t slot, uint32_t value);
    /* The array has run (or may have run) the request of value on slot: it
     * is not taken again (taking it already moved the slot on). */
    void markUsed(uint32_t slot, uint32_t value);
    /* A reply that cannot be believed left the array's state of slot
     * unknown: the slot is not handed out again by this table. */
    void retire(uint32_t slot);
    /* The request on slot got no reply (timed out, its connection gone):
     * whether the array ran its value is unknown, so the next value may be
     * out of order there. The slot is handed out again only when every
     * other usable slot is interrupted too (then as before, its next
     * value); a new session's table has none. */
    void interrupt(uint32_t slot);

    /* The array's wish from a reply: slots up to targetHighest in use
     * (and none above highest, the last it accepts), within the grant.
     * The array may forget the slots above highest: each of them that no
     * request holds, and each one freed while it stays above, starts
     * again at a slot's first value. */
    void setTarget(uint32_t targetHighest, uint32_t highest);
    /* The array does not have slot (it answered NFS4ERR_BADSLOT): the slots
     * in use end below it until a reply raises them again (setTarget), and
     * when it has the slot again, it starts at a slot's first value. */
    void forget(uint32_t slot);

    /* What the table is now (for logs and tests). */
    uint32_t granted() const;
    uint32_t usable() const;
    uint32_t inUse() const; /* slots held by requests */
    int next(uint32_t slot = 0) const;

    /* Slot 0's next value, as a plain number; assigning one starts every
     * slot there (size kept). */
    operator int() const { return next(0); }
    SlotTable41 &operator=(int value);

  private:
    uint32_t grantedLocked() const { return granted_ == 0 ? 1 : granted_; }
    bool takeLocked(SlotTaken41 *taken);
    uint32_t usableLocked() const;

    mutable pthread_mutex_t lock_;
    pthread_cond_t freed_;
    uint32_t granted_;     /* 0: not known (one slot) */
    uint32_t target_;      /* slots the array wants in use; 0: as granted */
    uint32_t held_;        /* bit per slot held by a request */
    uint32_t retired_;     /* bit per slot no longer handed out */
    uint32_t interrupted_; /* bit per slot whose last request got no reply */
    uint32_t accepted_;    /* slots the array accepts (its highest + 1); 0: all */
    int next_[SLOT_TABLE_MAX_SLOTS];
};

#endif
