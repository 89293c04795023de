#include "alloc_failure.h"

#include <stddef.h>

#include <atomic>

extern "C" void *__real_malloc(size_t size);
extern "C" char *__real_strdup(const char *text);

namespace {

std::atomic<int> gBudget{-1}; /* -1: no failures */
std::atomic<int> gRefused{0};

bool may_allocate() {
    int budget = gBudget.load();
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

void fail_allocations_after(int successes) {
    gRefused = 0;
    gBudget = successes;
}

void allow_allocations() {
    gBudget = -1;
}

int refused_allocations() {
    return gRefused.load();
}
