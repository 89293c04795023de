/* Session records: initialisation, the registry of open sessions, release. */
#include <stdlib.h>
#include <string.h>

#include "list_links.h"
#include "nfs_version.h"
#include "lock_guard.h"
#include "pluginInt.h"
#include "nfs41_client.h"
#include "rpc_client.h"
#include "stage_stats.h"

// Keeps the open sessions in a doubly linked list under gSessionListLock and releases their
// records. FreeSession does the full teardown: it ends the requests, lets the NFS version end its
// session on the array, unlinks the record and frees it. The list locks can be made again after
// the last release, so the plug-in can be initialised more than once in a process.
exNasPluginSession *gSessionHead = nullptr;
pthread_mutex_t gSessionListLock = PTHREAD_MUTEX_INITIALIZER;

/* The list locks are destroyed by the last release; a later first
 * initialisation makes them anew. */
static bool gListLocksDestroyed = false;

void InitListLocks(void) {
    // On the first initialisation the static initialiser has already made the session lock, and
    // initialising a live mutex again is undefined.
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
    /* Requests still in flight on the session end first. */
    session->sessionLock.end();
    // Must come before CleanSessionObject, which destroys the RPC client this call may still use.
    // The version is null when none was chosen.
    if (session->version != nullptr && session->version->end != nullptr)
        session->version->end(session);
    RemoveSession(session);
    CleanSessionObject(session);
}

void CleanSessionObject(exNasPluginSession *session) {
    // Does not touch the list, so a listed record has to be unlinked first. Null is accepted and
    // ignored.
    if (session == nullptr)
        return;
    free(session->rootFH.fhandle3_val); /* NFSv3 only: zero otherwise */
    destroy_rpc_client(session->clnt, session->cin_sock);
    session->clnt = nullptr;
    session->cin_sock = 0;
    free(session->fsType);
    free(session->remoteIP);
    free(session->remoteMountPoint);
    free(session->localMountPoint);
    session->magic = 0;
    free(session);
}
