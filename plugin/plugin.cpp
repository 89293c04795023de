/* Plug-in lifecycle: the start and the release by the last user. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "lock_guard.h"
#include "nfs41_client.h"
#include "pluginInt.h"
#include "vaai_utils.h"

// Counts the plug-in's users, so that the first init sets up the process-wide state and the last
// release takes it down. Later inits only raise the count and ignore their arguments. The last
// release logs sessions still registered without ending them, then cleans up the clients before it
// destroys the list locks.
uint32_t gUseCount = 0;

extern "C" VixError VeltraQZNas_PluginInit(VixDiskLibGenericLogFunc log,
                                           VixDiskLibGenericLogFunc warn,
                                           VixDiskLibGenericLogFunc panic) noexcept {
    if (gUseCount != 0) {
        gUseCount++;
        return VIX_OK;
    }
    // Checked before anything is set up: a refused first call leaves the count at 0, so it must
    // not be paired with a release.
    if (warn == nullptr || panic == nullptr || log == nullptr)
        return VIX_E_INVALID_ARG;

    // Stored first, because the steps below already log.
    pluginLog = log;
    pluginWarning = warn;
    pluginPanic = panic;
    InitListLocks();

    Log("VeltraQZNasPlugin: Initializing plugin version %s", PLUGIN_VERSION);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = signal_segv;
    // A failure here is only logged; the plug-in works without the crash report.
    if (sigaction(SIGSEGV, &action, nullptr) != 0)
        Log("VeltraQZNasPlugin: Failed to set sigaction");

    G_CO_OWNER_ID = make_client_owner_id();
    G_CO_VERIFIER = getRandomNumber64();
    G_RELEASE_SECONDS = getSecondsFromDate(PLUGIN_RELEASE_DATE);

    gUseCount++;
    return VIX_OK;
}

extern "C" void VeltraQZNas_PluginDone(void) noexcept {
    if (gUseCount == 0)
        return; /* unbalanced release: nothing is initialised */
    gUseCount--;
    if (gUseCount != 0)
        return;

    {
        MutexLock list(&gSessionListLock);
        if (gSessionHead != nullptr) {
            for (exNasPluginSession *s = gSessionHead; s != nullptr; s = s->next)
                Log("VeltraQZNasPlugin: Session %p is active. \n", (void *)s);
            Log("VeltraQZNasPlugin: Some sessions are still active.");
        }
    }

    CleanUpClients();
    DestroyListLocks();

    free(G_CO_OWNER_ID);
    G_CO_OWNER_ID = nullptr;
    release_cached_host_address();
    release_compound_args_cache();
}
