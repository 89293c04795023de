/* Calls in flight together on one thread, as fibers, for the transport
 * target (call_fibers.cpp). */
#ifndef VELTRA_FUZZ_CALL_FIBERS_H
#define VELTRA_FUZZ_CALL_FIBERS_H

constexpr int MAX_FIBERS = 4;

/* Runs fn(0, arg) .. fn(n - 1, arg) as fibers of the calling thread, each
 * until it waits, and returns when all have returned. */
void run_as_fibers(int n, void (*fn)(int index, void *arg), void *arg);

/* The fiber running now, or -1 outside run_as_fibers. */
int current_fiber();

/* Lets the other fibers that can run go first (nothing outside a fiber). */
void fiber_yield();

#endif
