/* The session record: its initialisation from the host's records and
 * what it shows of itself in the log. */
#include <stdlib.h>
#include <string.h>

#include "nas_session.h"

const struct timeval exDefaultTimeout = {DEFAULT_RPC_TIMEOUT_SECONDS, 0};

static void set_timeout(exNasPluginSession *session,
                        const VixDiskLibNasPluginSessionParams *sessionParams) {
    session->timeout = exDefaultTimeout;
    if (sessionParams != nullptr) {
        session->timeout.tv_sec = (time_t)(sessionParams->timeoutMS / 1000);
        session->timeout.tv_usec = (suseconds_t)((sessionParams->timeoutMS % 1000) * 1000);
    }
}

/* Copies the first component of an exported path: /vol1/ds gives vol1. */
static char *first_component(const char *path) {
    while (*path == '/')
        path++;
    return strndup(path, strcspn(path, "/"));
}

/* The steps both NFS versions share; they differ in the exported path kept
 * (NFSv4.1: its first component) and the first sequence number. */
static VixError init_session_object(exNasPluginSession *session,
                                    const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                                    const VixDiskLibNasPluginSessionParams *sessionParams,
                                    bool wholeExportPath, int sequenceId) {
    /* The NFSv4.1 start initialises the record again for each session
     * creation it tries: the texts of the last try are replaced. The gate
     * and the slot table's locks are ready zero-filled. */
    free(session->fsType);
    free(session->remoteIP);
    free(session->localMountPoint);
    free(session->remoteMountPoint);
    session->magic = SESSION_MAGIC;
    session->sequence_id.reset(sequenceId);
    session->next = session->prev = nullptr;
    set_timeout(session, sessionParams);
    session->fsType = strdup(nasConfigData->fsType);
    session->remoteIP = strdup(nasConfigData->remoteIP);
    session->localMountPoint = strdup(nasConfigData->localMountPoint);
    session->remoteMountPoint = wholeExportPath ? strdup(nasConfigData->remoteMountPoint)
                                                : first_component(nasConfigData->remoteMountPoint);
    if (session->fsType == nullptr || session->remoteIP == nullptr ||
        session->localMountPoint == nullptr || session->remoteMountPoint == nullptr)
        return VIX_E_OUT_OF_MEMORY;
    session->localMPLen = (int)strlen(session->localMountPoint);
    return VIX_OK;
}

VixError CreateSessionObject(exNasPluginSession *session,
                             const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                             const VixDiskLibNasPluginSessionParams *sessionParams) {
    if (session == nullptr)
        return VIX_E_OUT_OF_MEMORY;
    return init_session_object(session, nasConfigData, sessionParams, false, 1);
}

VixError InitSessionObject3(exNasPluginSession *session,
                            const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                            const VixDiskLibNasPluginSessionParams *sessionParams) {
    return init_session_object(session, nasConfigData, sessionParams, true, 0);
}

void print_session_params(exNasPluginSession *session, int isDebug) {
    if (isDebug != 0 || session == nullptr)
        return;
    Log("VeltraQZNasPlugin: info for session %p: sequence id=%d, fsType=%s, remoteIP=%s, "
        "remoteMountPoint=%s, localMountPoint=%s, localMPLen=%d, "
        "session->sessionid.clientid.clientid=%d, "
        "session->sessionid.clientid.server_verifier=%d, sessid=%u\n",
        (void *)session, session->sequence_id.next(), session->fsType, session->remoteIP,
        session->remoteMountPoint, session->localMountPoint, session->localMPLen,
        (int)session->sessionid.clientid.clientid, (int)session->sessionid.clientid.server_verifier,
        (unsigned)session->sessionid.sessionid);
}
