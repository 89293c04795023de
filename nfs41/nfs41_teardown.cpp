/* Taking NFSv4.1 state down on the array: DESTROY_SESSION when a session
 * ends (on a connection bound to the session), eviction and
 * DESTROY_CLIENTID when the server no longer accepts a client ID, and all
 * clients at shutdown, in parallel and within one bound. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "list_links.h"
#include "lock_guard.h"
#include "nfs41_client.h"
#include "request41.h"
#include "rpc_client.h"
#include "tcp_transport.h"
#include "compound41.h"
#include "host_identity.h"
#include "nfs41_ops.h"
#include "tunables.h"
#include "wait_seconds.h"


namespace {

/* BIND_CONN_TO_SESSION of the connection session->clnt uses now, fore
 * channel only (the plug-in has no back channel). */
bool bind_connection(exNasPluginSession *session) {
    Request41 rq(session->clnt);
    if (!rq.beginSingle(OP_BIND_CONN_TO_SESSION, nullptr))
        return false;
    BIND_CONN_TO_SESSION4args &bind = rq.single().nfs_argop4_u.opbind_conn_to_session;
    bind.bctsa_sessid = session->sessionid;
    bind.bctsa_dir = CDFC4_FORE;
    bind.bctsa_use_conn_in_rdma_mode = FALSE;
    enum clnt_stat rpc;
    int32_t status = 0;
    if (!rq.sendSingle(&rpc, &status))
        return false;
    bool bound = rpc == RPC_SUCCESS && status == NFS4_OK;
    if (!bound)
        Warning("VeltraQZNasPlugin: [NFSv4.1] BIND_CONN_TO_SESSION for session [%p] to server "
                "%s failed with RPC status %d, NFS status %d\n",
                (void *)session, session->remoteIP, (int)rpc, (int)status);
    else
        note_session_connection(session);
    return bound;
}

/* A control request of the session's client, false when the client has
 * no such control (one that is not this plug-in's transport). */
bool session_control(exNasPluginSession *session, u_int request, void *info) {
    CLIENT *clnt = session->clnt;
    return clnt != nullptr && clnt->cl_ops != nullptr && clnt->cl_ops->cl_control != nullptr &&
           clnt_control(clnt, request, (char *)info);
}

/* The connection the next call on the session will use, made ready now;
 * 0 when none can be had (the call then fails on its own). */
unsigned ready_connection(exNasPluginSession *session) {
    transport_ready ready = {RPC_CALL_TIMEOUT_SECONDS * 1000, 0};
    if (!session_control(session, CLSET_READY_CONNECTION, &ready))
        return 0;
    return ready.connection;
}

} // namespace

void note_session_connection(exNasPluginSession *session) {
    unsigned connection = 0;
    if (session_control(session, CLGET_CONNECTION_ID, &connection))
        __atomic_store_n(&session->boundConnection, connection, __ATOMIC_RELAXED);
}

void DestroySession41(exNasPluginSession *session) {
    CHECK_SESSION_MAGIC(session);
    if (session->clnt == nullptr)
        return;
    Request41 rq(session->clnt);
    if (!rq.beginSingle(OP_DESTROY_SESSION, "DestroySession41"))
        return;
    rq.single().nfs_argop4_u.opdestroy_session.dsa_sessionid = session->sessionid;
    /* Without a SEQUENCE in front, DESTROY_SESSION is refused on a
     * connection that is not bound to the session: one made after the
     * array dropped the session's, say. */
    unsigned connection = ready_connection(session);
    if (connection != 0 && connection != __atomic_load_n(&session->boundConnection, __ATOMIC_RELAXED))
        bind_connection(session);
    enum clnt_stat rpc;
    int32_t status = 0;
    if (!rq.sendSingle(&rpc, &status))
        return;
    if (rpc == RPC_SUCCESS && status == NFS4ERR_CONN_NOT_BOUND_TO_SESSION &&
        bind_connection(session))
        rq.sendSingle(&rpc, &status); /* reconnected in between */
    if (rpc != RPC_SUCCESS || status != NFS4_OK)
        Warning("VeltraQZNasPlugin: [NFSv4.1] DESTROY_SESSION for session [%p] to server %s "
                "failed with RPC status %d, NFS status %d\n",
                (void *)session, session->remoteIP, (int)rpc, (int)status);
}

ret_code_t Destroy41Client(clientInfo *currentClientInfo, const char *remoteIP,
                           int64_t deadlineMs) {
    if (currentClientInfo == nullptr || remoteIP == nullptr)
        return {0, 0, 0};
    RpcClientOwner rpc;
    if (!rpc.create(remoteIP, NFS4_PROGRAM, NFS_V4, 1, deadlineMs, attempt_ms_of(exDefaultTimeout)))
        return {-1, 0, 0};
    if (!use_unix_auth(rpc.client()))
        return {-1, 0, 0};

    Request41 rq(rpc.client());
    if (!rq.beginSingle(OP_DESTROY_CLIENTID, "Destroy41Client"))
        return {-1, 0, 0};
    rq.single().nfs_argop4_u.opdestroy_clientid.dca_clientid = currentClientInfo->eir_clientid;
    ret_code_t result = {-1, 0, 0};
    enum clnt_stat rpcStatus;
    int32_t status = 0;
    if (rq.sendSingle(&rpcStatus, &status))
        result = rpcStatus != RPC_SUCCESS ? ret_code_t{(int32_t)rpcStatus, 0, 0}
                                          : ret_code_t{0, status, 0};
    return result;
}

void Destroy41ClientWithRetries(clientInfo *currentClientInfo, const char *remoteIP,
                                int64_t deadlineMs) {
    ret_code_t r = {0, 0, 0};
    for (unsigned k = 0; k < DESTROY_CLIENT_RETRY_LIMIT; k++) {
        if (k > 0 && deadlineMs != 0 && deadlineMs - monotonic_ms() < (int64_t)k * 1000)
            break;
        wait_seconds(k);
        r = Destroy41Client(currentClientInfo, remoteIP, deadlineMs);
        if (r.status != 0 || r.nfs_status != NFS4ERR_CLIENTID_BUSY)
            break;
    }
    if (currentClientInfo != nullptr && remoteIP != nullptr && !ret_code_ok(r))
        Warning("VeltraQZNasPlugin: [NFSv4.1] DESTROY_CLIENTID of client id %d, server verifier %d "
                "on server %s failed with status %d, NFS status %d\n",
                (int)currentClientInfo->eir_clientid.clientid,
                (int)currentClientInfo->eir_clientid.server_verifier, remoteIP, (int)r.status,
                (int)r.nfs_status);
}

void DecrementAndCheckForCleanUpClient(clientInfo *currentClientInfo, Bool markStale,
                                       Bool isStaleOnServer, const char *ip, int64_t deadlineMs) {
    clientInfo *ci = currentClientInfo;
    LockDeadline deadline = lock_deadline_from_now();
    if (markStale) {
        MutexLock list;
        int failedWaits = list.waitWithRetries(&gClientInfoListLock, deadline);
        if (!list.held()) {
            Log("VeltraQZNasPlugin: Could not acquire global clientInfo list lock when evicting "
                "eir_clientid.clientid=%d, so_major_id_val=%s, eir_server_scope_val=%s \n",
                (int)ci->eir_clientid.clientid, ci->server_owner.so_major_id.so_major_id_val,
                ci->eir_server_scope.eir_server_scope_val);
        } else {
            MutexLock record(&ci->clientInfoLock);
            if (!ci->isStale) {
                Log("VeltraQZNasPlugin: Evicting client info [%p] with eir_clientid.clientid=%d, "
                    "so_major_id_val=%s, eir_server_scope_val=%s in attempt %d \n",
                    (void *)ci, (int)ci->eir_clientid.clientid,
                    ci->server_owner.so_major_id.so_major_id_val,
                    ci->eir_server_scope.eir_server_scope_val, failedWaits);
                UnlinkEvictedClientInfo(ci);
                record.unlock();
                list.unlock();
                printClientInfoList();
                /* Outside every lock; the reference still held keeps ci. */
                if (!isStaleOnServer)
                    Destroy41ClientWithRetries(ci, ip, deadlineMs);
            }
        }
    }
    DropClientInfoReference(ci);
}

/* ---- shutdown ---- */

namespace {

/* One client's DESTROY_CLIENTID at shutdown, on a thread of its own so
 * that one silent array does not hold up the others. */
struct ShutdownDestroy {
    int64_t deadlineMs;
    clientInfo *ci;
    char *ip; /* a copy: the address records go before the threads end */
    pthread_t thread;
    bool started;
    bool done; /* with gShutdownLock */
};

pthread_mutex_t gShutdownLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gShutdownDone;

void *destroy_at_shutdown(void *arg) {
    ShutdownDestroy *job = (ShutdownDestroy *)arg;
    Destroy41ClientWithRetries(job->ci, job->ip, job->deadlineMs);
    MutexLock lock(&gShutdownLock);
    job->done = true;
    pthread_cond_broadcast(&gShutdownDone);
    return nullptr;
}

/* Waits for every job until the bound on the monotonic clock; the jobs
 * still running are left to finish on their own threads. */
void wait_for_jobs(ShutdownDestroy *jobs, size_t count, int64_t deadlineMs) {
    /* A moment beyond the jobs' own deadline, which bounds their work. */
    int64_t at = deadlineMs + SHUTDOWN_JOB_GRACE_MS;
    struct timespec until = {(time_t)(at / 1000), (long)(at % 1000) * 1000000};
    MutexLock lock(&gShutdownLock);
    for (size_t i = 0; i < count; i++)
        while (jobs[i].started && !jobs[i].done &&
               pthread_cond_clockwait(&gShutdownDone, &gShutdownLock, CLOCK_MONOTONIC, &until) == 0)
            ;
}

/* A record that a start still holds goes all the same, said so. */
void warn_if_referenced(clientInfo *ci) {
    if (ci->refCount > 0)
        Warning("VeltraQZNasPlugin: Freeing client info with eir_clientid.clientid=%d, "
                "so_major_id_val=%s, eir_server_scope_val=%s with non-zero refCount=%d \n",
                (int)ci->eir_clientid.clientid, ci->server_owner.so_major_id.so_major_id_val,
                ci->eir_server_scope.eir_server_scope_val, (int)ci->refCount);
}

/* The shutdown condition waits on the monotonic clock. */
void init_shutdown_signal() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&gShutdownDone, &attr);
        pthread_condattr_destroy(&attr);
    });
}

} // namespace

void CleanUpClients(void) {
    init_shutdown_signal();
    const int64_t deadlineMs = monotonic_ms() + SHUTDOWN_DESTROY_SECONDS * 1000;
    ShutdownDestroy *jobs = nullptr;
    size_t count = 0;
    {
        MutexLock list(&gClientInfoListLock);
        for (clientInfo *ci = gClientInfoHead; ci != nullptr; ci = ci->next)
            count++;
        jobs = count > 0 ? (ShutdownDestroy *)calloc(count, sizeof *jobs) : nullptr;
        size_t i = 0;
        clientInfo *ci = gClientInfoHead;
        while (ci != nullptr) {
            clientInfo *next = ci->next;
            {
                MutexLock record(&ci->clientInfoLock);
                __atomic_store_n(&ci->isStale, TRUE, __ATOMIC_RELEASE);
                Log("VeltraQZNasPlugin: Evicting client info [%p] at shutdown with "
                    "eir_clientid.clientid=%d, so_major_id_val=%s, eir_server_scope_val=%s \n",
                    (void *)ci, (int)ci->eir_clientid.clientid,
                    ci->server_owner.so_major_id.so_major_id_val,
                    ci->eir_server_scope.eir_server_scope_val);
                unlink_node(&gClientInfoHead, ci);
            }
            if (jobs != nullptr) {
                jobs[i].deadlineMs = deadlineMs;
                jobs[i].ci = ci;
                jobs[i].ip = strdup(getFirstIPForClient(ci));
                i++;
                ForgetClientInfoAddresses(ci);
            } else {
                /* No memory for the jobs: one after the other, here. */
                Destroy41ClientWithRetries(ci, getFirstIPForClient(ci), deadlineMs);
                ForgetClientInfoAddresses(ci);
                warn_if_referenced(ci);
                FreeClientInfoObject(ci);
            }
            ci = next;
        }
        gClientInfoHead = nullptr;
    }

    /* Outside the list lock: a start at shutdown is a host error, but an
     * eviction still under way must not wait for the arrays. */
    for (size_t i = 0; i < count && jobs != nullptr; i++)
        jobs[i].started =
            jobs[i].ip != nullptr &&
            pthread_create(&jobs[i].thread, nullptr, destroy_at_shutdown, &jobs[i]) == 0;
    if (jobs != nullptr) {
        for (size_t i = 0; i < count; i++)
            if (!jobs[i].started)
                Destroy41ClientWithRetries(jobs[i].ci, jobs[i].ip != nullptr ? jobs[i].ip : "",
                                           deadlineMs);
        wait_for_jobs(jobs, count, deadlineMs);
    }
    bool abandoned = false;
    for (size_t i = 0; i < count && jobs != nullptr; i++) {
        clientInfo *ci = jobs[i].ci;
        bool done;
        {
            MutexLock lock(&gShutdownLock);
            done = !jobs[i].started || jobs[i].done;
        }
        if (!done) {
            Warning("VeltraQZNasPlugin: [NFSv4.1] gave up destroying client id %d on server %s at "
                    "shutdown after %d s\n",
                    (int)ci->eir_clientid.clientid, jobs[i].ip, SHUTDOWN_DESTROY_SECONDS);
            pthread_detach(jobs[i].thread);
            abandoned = true;
            continue; /* its thread still reads the record and the address */
        }
        if (jobs[i].started)
            pthread_join(jobs[i].thread, nullptr);
        warn_if_referenced(ci);
        FreeClientInfoObject(ci);
        free(jobs[i].ip);
    }
    if (!abandoned)
        free(jobs);

    MutexLock list(&gClientInfoListLock);
    MutexLock addresses(&gIPInfoListLock);
    ipInfo *entry = gIPInfoHead;
    while (entry != nullptr) {
        ipInfo *next = entry->next;
        Log("VeltraQZNasPlugin: Freeing info for IP %s\n", entry->remoteIP);
        FreeIPInfoObject(entry);
        entry = next;
    }
    gIPInfoHead = nullptr;
}
