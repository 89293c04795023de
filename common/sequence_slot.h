/* The sequence values of an NFSv4.1 session's slot. Only this type takes a
 * value for a request, gives back a value that never reached the array,
 * and marks one used; the session record holds one (slot 0: one request at
 * a time, under the session's lock). A plain value, so that the record
 * stays zero-fillable: it reads and is set as the next value to send. */
#ifndef SEQUENCE_SLOT_H
#define SEQUENCE_SLOT_H

#include <stdint.h>

class SequenceSlot41 {
  public:
    /* A new session's slot: first is the value its first request sends. */
    void reset(int first) { next_ = first; }
    /* The value of the next request, consumed from now on. */
    uint32_t take() { return (uint32_t)next_++; }
    /* A request built with value that the array never ran: when it is the
     * latest value taken, the slot takes it again. False otherwise. */
    bool giveBack(uint32_t value) {
        if ((uint32_t)next_ != value + 1u)
            return false;
        next_ = (int)value;
        return true;
    }
    /* The array has run (or may have run) the request of value: it is not
     * taken again. Taking it already moved the slot on; a table of slots
     * records it here. */
    void markUsed(uint32_t /*value*/) {}
    /* The next value to send. */
    int next() const { return next_; }

    operator int() const { return next_; }
    SequenceSlot41 &operator=(int value) {
        next_ = value;
        return *this;
    }

  private:
    int next_;
};

#endif
