/*
 * Counts calls to authunix_create_default() down through a run to let pass and then a run to
 * refuse with null, and hands the others to the next definition in the library search order.
 */
#include "auth_shim.h"

#include <dlfcn.h>
#include <rpc/rpc.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex gMutex;
int gToSkip = 0;
int gToFail = 0;
std::atomic<int> gRefused{0};

using CreateFn = AUTH *(*)(void);

CreateFn realCreate() {
    // RTLD_NEXT skips this file's own definition, which a default lookup could find and call
    // endlessly.
    static CreateFn fn = (CreateFn)dlsym(RTLD_NEXT, "authunix_create_default");
    return fn;
}

} // namespace

extern "C" AUTH *authunix_create_default(void) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gToSkip > 0) {
            gToSkip--;
        } else if (gToFail > 0) {
            gToFail--;
            gRefused++;
            return nullptr;
        }
    }
    return realCreate()();
}

namespace auth_shim {

void failNext(int count, int skip) {
    std::lock_guard<std::mutex> lock(gMutex);
    gRefused = 0;
    gToSkip = skip;
    gToFail = count;
}

int refused() {
    return gRefused.load();
}

} // namespace auth_shim
