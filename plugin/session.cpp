/* Session records: initialisation, the registry of open sessions, release. */
#include <stdlib.h>
#include <string.h>

#include "list_links.h"
#include "lock_guard.h"
#include "pluginInt.h"
#include "rpc_client.h"
#include "stage_stats.h"

exNasPluginSession *gSessionHead = nullptr;
pthread_mutex_t gSessionListLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gClientInfoListLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gIPInfoListLock = PTHREAD_MUTEX_INITIALIZER;
const struct timeval exDefaultTimeout = {10, 0};

/* The list locks are destroyed by the last release; a later first
 * initialisation makes them anew. */
static bool gListLocksDestroyed = false;

void InitListLocks(void) {
    if (!gListLocksDestroyed)
        return;
    pthread_mutex_init(&gSessionListLock, nullptr);
    pthread_mutex_init(&gClientInfoListLock, nullptr);
    pthread_mutex_init(&gIPInfoListLock, nullptr);
    gListLocksDestroyed = false;
}

void DestroyListLocks(void) {
    pthread_mutex_destroy(&gSessionListLock);
    pthread_mutex_destroy(&gClientInfoListLock);
    pthread_mutex_destroy(&gIPInfoListLock);
    gListLocksDestroyed = true;
}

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
     * creation it tries: the texts of the last try are replaced, the lock
     * is made once. */
    if (session->magic != SESSION_MAGIC)
        pthread_mutex_init(&session->sessionLock, nullptr);
    free(session->fsType);
    free(session->remoteIP);
    free(session->localMountPoint);
    free(session->remoteMountPoint);
    session->magic = SESSION_MAGIC;
    session->sequence_id = sequenceId;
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

void InsertSession(exNasPluginSession *session, StageStats *stats) {
    add_stage_stats(stats, "insert_session_enter");
    MutexLock list(&gSessionListLock);
    add_stage_stats(stats, "insert_session_lock_wait");
    link_at_head(&gSessionHead, session);
}

void RemoveSession(exNasPluginSession *session) {
    MutexLock list(&gSessionListLock);
    unlink_node(&gSessionHead, session);
    session->next = session->prev = nullptr;
}

void FreeSession(exNasPluginSession *session) {
    CHECK_SESSION_MAGIC(session);
    DestroySession41(session);
    RemoveSession(session);
    CleanSessionObject(session);
}

void CleanSessionObject(exNasPluginSession *session) {
    if (session == nullptr)
        return;
    if (session->fsType != nullptr && strcmp(session->fsType, "NFS") == 0 &&
        session->rootFH.fhandle3_val != nullptr)
        free(session->rootFH.fhandle3_val);
    destroy_rpc_client(session->clnt, session->cin_sock);
    session->clnt = nullptr;
    session->cin_sock = 0;
    /* A record whose start failed before its initialisation has no lock. */
    bool initialised = session->magic == SESSION_MAGIC;
    free(session->fsType);
    free(session->remoteIP);
    free(session->remoteMountPoint);
    free(session->localMountPoint);
    if (initialised)
        pthread_mutex_destroy(&session->sessionLock);
    session->magic = 0;
    free(session);
}

void print_session_params(exNasPluginSession *session, int isDebug) {
    if (isDebug != 0 || session == nullptr)
        return;
    Log("VeltraQZNasPlugin: info for session %p: sequence id=%d, fsType=%s, remoteIP=%s, "
        "remoteMountPoint=%s, localMountPoint=%s, localMPLen=%d, "
        "session->sessionid.clientid.clientid=%d, "
        "session->sessionid.clientid.server_verifier=%d, sessid=%u\n",
        (void *)session, session->sequence_id, session->fsType, session->remoteIP,
        session->remoteMountPoint, session->localMountPoint, session->localMPLen,
        (int)session->sessionid.clientid.clientid, (int)session->sessionid.clientid.server_verifier,
        (unsigned)session->sessionid.sessionid);
}
