/*
 * Stands between the test binary's code and its allocator: the linker's wrap option sends malloc,
 * strdup and calloc to the __wrap_ functions, which return null or pass the call to the __real_
 * ones. A shared budget decides, and a separate switch refuses calloc alone. The state is atomic,
 * so threads can allocate at the same time.
 */
#include "alloc_failure.h"

#include <stddef.h>

#include <atomic>

extern "C" void *__real_malloc(size_t size);
extern "C" char *__real_strdup(const char *text);
extern "C" void *__real_calloc(size_t count, size_t size);

namespace {

std::atomic<int> gBudget{-1}; /* -1: no failures */
std::atomic<int> gRefused{0};
std::atomic<bool> gCallocsFail{false};

bool may_allocate() {
    int budget = gBudget.load();
    // Takes one unit, trying again with the reloaded value when another thread came first. The
    // local copy keeps the value before the decrement, so taking the last unit leaves 1 here and
    // succeeds, and the next call sees 0. A negative budget skips the loop.
    while (budget > 0 && !gBudget.compare_exchange_weak(budget, budget - 1)) {
    }
    if (budget == 0) {
        gRefused++;
        return false;
    }
    return true;
}

} // namespace

extern "C" void *__wrap_malloc(size_t size) {
    return may_allocate() ? __real_malloc(size) : nullptr;
}

extern "C" char *__wrap_strdup(const char *text) {
    return may_allocate() ? __real_strdup(text) : nullptr;
}

extern "C" void *__wrap_calloc(size_t count, size_t size) {
    // Comes before the budget, so a calloc refused here uses none of it.
    if (gCallocsFail.load()) {
        gRefused++;
        return nullptr;
    }
    return may_allocate() ? __real_calloc(count, size) : nullptr;
}

void fail_callocs(bool on) {
    gCallocsFail = on;
}

void fail_allocations_after(int successes) {
    gRefused = 0;
    gBudget = successes;
}

// Leaves the refusal count readable, and the calloc switch as it is.
void allow_allocations() {
    gBudget = -1;
}

int refused_allocations() {
    return gRefused.load();
}
