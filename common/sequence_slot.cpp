#include "sequence_slot.h"

#include <errno.h>

#include "lock_guard.h"
#include "request_gate.h"

namespace {

uint32_t bit(uint32_t slot) {
    return 1u << slot;
}

uint32_t capped(uint32_t granted) {
    return granted > SLOT_TABLE_MAX_SLOTS ? SLOT_TABLE_MAX_SLOTS : granted;
}

} // namespace

uint32_t SlotTable41::usableLocked() const {
    uint32_t usable = grantedLocked();
    if (target_ != 0 && target_ < usable)
        usable = target_;
    return usable;
}

void SlotTable41::reset(int first, uint32_t granted) {
    MutexLock held(&lock_);
    granted_ = capped(granted);
    target_ = 0;
    held_ = 0;
    retired_ = 0;
    interrupted_ = 0;
    accepted_ = 0;
    for (int &value : next_)
        value = first;
    pthread_cond_broadcast(&freed_);
}

void SlotTable41::setGranted(uint32_t granted) {
    MutexLock held(&lock_);
    granted_ = capped(granted);
    target_ = 0;
    accepted_ = 0;
    pthread_cond_broadcast(&freed_);
}

bool SlotTable41::takeLocked(SlotTaken41 *taken) {
    const uint32_t usable = usableLocked();
    const uint32_t inTable = usable >= SLOT_TABLE_MAX_SLOTS ? ~0u : bit(usable) - 1u;
    const uint32_t serving = inTable & ~retired_;
    /* Slots whose last request went unanswered only when no other slot
     * serves: a value there may be out of order at the array. */
    const uint32_t candidates = (serving & ~interrupted_) != 0 ? serving & ~interrupted_ : serving;
    const uint32_t free = candidates & ~held_;
    if (free == 0)
        return false;
    const uint32_t s = (uint32_t)__builtin_ctz(free);
    held_ |= bit(s);
    interrupted_ &= ~bit(s);
    taken->slot = (int)s;
    taken->highest = 31u - (uint32_t)__builtin_clz(held_);
    return true;
}

bool SlotTable41::take(const struct timespec &deadline, SlotTaken41 *taken) {
    MutexLock held(&lock_);
    taken->slot = -1;
    for (bool timedOut = false;;) {
        if (takeLocked(taken))
            return true;
        /* A slot freed just as the time ran out was looked for above. */
        if (timedOut)
            return false;
        /* The condition gives the lock up while it waits. */
        timedOut = pthread_cond_timedwait(&freed_, &lock_, &deadline) == ETIMEDOUT;
    }
}

SlotTable41::Outcome SlotTable41::takeOrStepOut(const struct timespec *deadline, SlotTaken41 *taken,
                                                SessionGate &gate) {
    MutexLock held(&lock_);
    taken->slot = -1;
    if (takeLocked(taken))
        return Outcome::Taken;
    if (deadline == nullptr)
        return Outcome::TimedOut;
    /* Stepped out under the table's lock: a slot freed from now on wakes
     * this wait. A re-establishment that needs every request out (and
     * would restore the slot waited for) is not held up by it. */
    gate.stepOut();
    if (pthread_cond_timedwait(&freed_, &lock_, deadline) == ETIMEDOUT)
        return Outcome::SteppedOutLate;
    return Outcome::SteppedOut;
}

void SlotTable41::release(SlotTaken41 *taken) {
    if (!taken->held())
        return;
    MutexLock held(&lock_);
    const uint32_t slot = (uint32_t)taken->slot;
    held_ &= ~bit(slot);
    if (accepted_ != 0 && slot >= accepted_)
        next_[slot] = SLOT_FIRST_VALUE; /* the array may have forgotten it */
    pthread_cond_broadcast(&freed_);
    taken->slot = -1;
}

uint32_t SlotTable41::takeValue(uint32_t slot) {
    MutexLock held(&lock_);
    return (uint32_t)next_[slot % SLOT_TABLE_MAX_SLOTS]++;
}

bool SlotTable41::giveBack(uint32_t slot, uint32_t value) {
    if (slot >= SLOT_TABLE_MAX_SLOTS)
        return false;
    MutexLock held(&lock_);
    if ((uint32_t)next_[slot] != value + 1u)
        return false;
    next_[slot] = (int)value;
    return true;
}

void SlotTable41::markUsed(uint32_t /*slot*/, uint32_t /*value*/) {
    /* Taking the value moved the slot on already: nothing gives it back. */
}

void SlotTable41::retire(uint32_t slot) {
    if (slot >= SLOT_TABLE_MAX_SLOTS)
        return;
    MutexLock held(&lock_);
    retired_ |= bit(slot);
}

void SlotTable41::forget(uint32_t slot) {
    if (slot >= SLOT_TABLE_MAX_SLOTS)
        return;
    MutexLock held(&lock_);
    next_[slot] = SLOT_FIRST_VALUE;
    interrupted_ &= ~bit(slot); /* a new slot to the array */
    /* Its table ends below the slot: neither it nor those above it serve
     * until a reply the array ran names them again (setTarget). */
    if (slot > 0 && slot < usableLocked())
        target_ = slot;
}

void SlotTable41::interrupt(uint32_t slot) {
    if (slot >= SLOT_TABLE_MAX_SLOTS)
        return;
    MutexLock held(&lock_);
    interrupted_ |= bit(slot);
}

void SlotTable41::setTarget(uint32_t targetHighest, uint32_t highest) {
    uint32_t wanted = (targetHighest < highest ? targetHighest : highest) + 1u;
    if (wanted == 0 || wanted > SLOT_TABLE_MAX_SLOTS) /* 0: wrapped */
        wanted = SLOT_TABLE_MAX_SLOTS;
    const uint32_t accepted = highest < SLOT_TABLE_MAX_SLOTS ? highest + 1u : 0;
    MutexLock held(&lock_);
    const bool more = wanted > usableLocked();
    target_ = wanted;
    accepted_ = accepted;
    for (uint32_t s = accepted; accepted != 0 && s < SLOT_TABLE_MAX_SLOTS; s++)
        if (!(held_ & bit(s)))
            next_[s] = SLOT_FIRST_VALUE;
    if (more)
        pthread_cond_broadcast(&freed_);
}

uint32_t SlotTable41::granted() const {
    MutexLock held(&lock_);
    return grantedLocked();
}

uint32_t SlotTable41::usable() const {
    MutexLock held(&lock_);
    return usableLocked();
}

uint32_t SlotTable41::inUse() const {
    MutexLock held(&lock_);
    return (uint32_t)__builtin_popcount(held_);
}

int SlotTable41::next(uint32_t slot) const {
    MutexLock held(&lock_);
    return next_[slot % SLOT_TABLE_MAX_SLOTS];
}

SlotTable41 &SlotTable41::operator=(int value) {
    MutexLock held(&lock_);
    for (int &v : next_)
        v = value;
    return *this;
}
