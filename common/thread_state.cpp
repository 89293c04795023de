/*
 * Gives each thread its own heap block through one process-wide key, created on the first call.
 */
#include "thread_state.h"

#include <pthread.h>
#include <stdlib.h>

namespace {

pthread_key_t gStateKey;
pthread_once_t gStateOnce = PTHREAD_ONCE_INIT;
bool gStateKeyMade = false;

void make_state_key() {
    // The key's destructor frees a thread's block at its exit; a failed creation is never retried.
    gStateKeyMade = pthread_key_create(&gStateKey, free) == 0;
}

} // namespace

ThreadState *thread_state(bool make) {
    pthread_once(&gStateOnce, make_state_key);
    if (!gStateKeyMade)
        return nullptr;
    ThreadState *state = (ThreadState *)pthread_getspecific(gStateKey);
    if (state == nullptr && make) {
        state = (ThreadState *)calloc(1, sizeof *state);
        // A block that was not stored would leak, as the destructor never sees it.
        if (state != nullptr && pthread_setspecific(gStateKey, state) != 0) {
            free(state);
            state = nullptr;
        }
    }
    return state;
}
