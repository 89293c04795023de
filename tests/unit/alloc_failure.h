/* Allocation failures on demand for the code linked into a test binary
 * (link it with -Wl,--wrap=malloc -Wl,--wrap=strdup -Wl,--wrap=calloc):
 * malloc, strdup and calloc called from that code fail once a budget of
 * successful calls is spent.
 * Allocations inside shared libraries are not affected. */
#ifndef VELTRA_TEST_ALLOC_FAILURE_H
#define VELTRA_TEST_ALLOC_FAILURE_H

/* The next `successes` calls succeed, every later one fails, until
 * allow_allocations(). */
void fail_allocations_after(int successes);
void allow_allocations();
/* Calls refused since the last fail_allocations_after. */
int refused_allocations();
/* Every calloc fails while on, whatever the budget. */
void fail_callocs(bool on);

#endif
