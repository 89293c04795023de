/* The NFSv4.1 start of a datastore session: a client record and an RPC
 * client, then the session under that client, in at most two passes. The
 * second pass cures what waiting or a fresh registration can cure: the
 * server asking to wait (NFS4ERR_DELAY), or a client ID it no longer
 * accepts, whose record is then evicted. The flow holds one reference on
 * its client record while it works and gives it back before it returns. */
#include <string.h>
#include <unistd.h>

#include "nfs41_client.h"
#include "pluginInt.h"
#include "stage_stats.h"
#include "wait_seconds.h"

namespace {

struct StartFlow41 {
    const VixDiskLibNasPluginDataStoreParams *nasConfigData;
    StageStats *stats;
    clientInfo *currentClientInfo = nullptr;
    bool referenceHeld = false;

    void release(Bool markStale, Bool isStaleOnServer) {
        DecrementAndCheckForCleanUpClient(currentClientInfo, markStale, isStaleOnServer,
                                          nasConfigData->remoteIP);
        add_stage_stats(stats, "decrement_check_client_cleanup");
        referenceHeld = false;
    }
};

} // namespace

VixError CreateSessionFlow41(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                             const VixDiskLibNasPluginSessionParams *sessionParams,
                             exNasPluginSession *session, StageStats *stats) {
    if (session == nullptr)
        return VIX_E_OUT_OF_MEMORY;

    StartFlow41 flow{nasConfigData, stats};
    int attempts = 0;
    ret_code_t rc = {0, 0, 0};
    Bool isSessionCreated = FALSE;
    Bool recreateClient = FALSE;
    bool retryOnlySessionCreation = false;

    for (;;) {
        attempts++;
        bool sessionStep = true;
        if (!retryOnlySessionCreation) {
            if (flow.referenceHeld)
                flow.release(FALSE, FALSE);
            flow.currentClientInfo = nullptr;
            isSessionCreated = FALSE;
            rc =
                CreateClientAndConfirmSession(nasConfigData, sessionParams, &flow.currentClientInfo,
                                              session, stats, recreateClient, &isSessionCreated);
            if (ret_code_ok(rc)) {
                flow.referenceHeld = true;
            } else if (isSessionCreated) {
                /* Registered, but its first session failed: try that again
                 * at once, under the reference the client step took. */
                flow.referenceHeld = true;
                isSessionCreated = FALSE;
            } else {
                if (rc.status == 0 && rc.nfs_status == NFS4ERR_DELAY && rc.rpc_status == 0)
                    wait_seconds(REQUEST_RETRY_DELAY);
                sessionStep = false;
            }
        }

        if (sessionStep) {
            if (isSessionCreated)
                break;
            rc = CreateEstablishSession41(&flow.currentClientInfo, session->clnt, session,
                                          nasConfigData, sessionParams, stats);
            /* A local failure, or an RPC failure (which carries its RPC
             * status as its status too): no second pass. */
            if (rc.status != 0) {
                flow.release(FALSE, FALSE);
                return VIX_E_FAIL;
            }
            if (rc.nfs_status == NFS4_OK)
                break;
            if (client_id_refused(rc.nfs_status)) {
                flow.release(TRUE, rc.nfs_status == NFS4ERR_STALE_CLIENTID ? TRUE : FALSE);
                recreateClient = TRUE;
            } else if (rc.nfs_status == NFS4ERR_DELAY) {
                wait_seconds(REQUEST_RETRY_DELAY);
                retryOnlySessionCreation = true;
            }
            /* Any other status: the reference stays until the next pass. */
        }
        if (attempts >= RETRY_WITH_ERROR)
            break;
    }

    if (flow.referenceHeld)
        flow.release(FALSE, FALSE);
    if (rc.status != 0)
        return VIX_E_FAIL;
    return MakeVixError(rc.rpc_status, rc.nfs_status, 0, nasConfigData->fsType);
}
