/* The NFSv4.1 client state's exchanges, run one at a time on a given RPC
 * client by the session-start target and the seed generator: EXCHANGE_ID
 * (registration), CREATE_SESSION with RECLAIM_COMPLETE, DESTROY_SESSION.
 * Each leaves the plug-in's client registry as it found it (empty). */
#ifndef VELTRA_FUZZ_NFS41_CLIENT_RUNS_H
#define VELTRA_FUZZ_NFS41_CLIENT_RUNS_H

#include <stdlib.h>

#include "nfs41_client.h"
#include "stage_stats.h"
#include "target_session.h"

/* Registers a client with EXCHANGE_ID under a registration mark; the new
 * record, pending under the mark and never listed, is released with the
 * mark. */
inline void run_exchange_id(CLIENT *clnt) {
    static const bool locks = (InitListLocks(), true);
    (void)locks;
    clientInfo *ci = (clientInfo *)calloc(1, sizeof *ci);
    if (ci == nullptr)
        return;
    RegistrationMark mark;
    pthread_mutex_lock(&gClientInfoListLock);
    mark.begin("127.0.0.2");
    pthread_mutex_unlock(&gClientInfoListLock);
    Bool confirmed = FALSE;
    ret_code_t r = CreateClient41(&ci, clnt, "127.0.0.2", &confirmed, &mark);
    if (!ret_code_ok(r)) {
        free(ci); /* not registered: still the caller's */
        return;
    }
    FreeClientInfoObject(ci); /* the registry is empty: never adopted */
}

/* CREATE_SESSION for a registered client record, then RECLAIM_COMPLETE. */
inline void run_create_session(CLIENT *clnt) {
    static clientInfo *ci = [] {
        clientInfo *c = (clientInfo *)calloc(1, sizeof *c);
        if (c != nullptr) {
            pthread_mutex_init(&c->clientInfoLock, nullptr);
            c->eir_clientid = {0x11, 0x22};
        }
        return c;
    }();
    if (ci == nullptr)
        return;
    ci->csa_sequence = 1;
    ci->reclaim_completed = FALSE;
    exNasPluginSession session = target_session("NFS41", clnt);
    StageStats stats;
    memset(&stats, 0, sizeof stats);
    init_stage_stats(&stats);
    clientInfo *current = ci;
    CreateSession41("127.0.0.2", &current, &session, &stats);
}

inline void run_destroy_session(CLIENT *clnt) {
    exNasPluginSession session = target_session("NFS41", clnt);
    DestroySession41(&session);
}

#endif
