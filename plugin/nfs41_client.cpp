/* NFSv4.1 client state. The NFSv4.1 path is not offered yet: sessions of
 * that version fail to start cleanly, so there is no client record to
 * tear down. */
#include <string.h>

#include "pluginInt.h"

void DestroySession41(exNasPluginSession *session) {
    CHECK_SESSION_MAGIC(session);
    if (session->fsType == nullptr || strcmp(session->fsType, "NFS41") != 0)
        return;
    /* No NFSv4.1 session can have been created. */
}

void CleanUpClients(void) {}

VixError CreateSessionFlow41(const VixDiskLibNasPluginDataStoreParams *,
                             const VixDiskLibNasPluginSessionParams *, exNasPluginSession *,
                             StageStats *) {
    return VIX_E_NOT_SUPPORTED;
}
