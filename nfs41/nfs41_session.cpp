/* Opening an NFSv4.1 session under a client record: CREATE_SESSION with
 * the record's next csa_sequence, under the record's session-creation lock
 * so that the sessions sharing a client never race for a value, then
 * RECLAIM_COMPLETE once per client ID. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lock_guard.h"
#include "nfs41_client.h"
#include "request41.h"
#include "stage_stats.h"
#include "compound41.h"
#include "host_identity.h"
#include "nfs41_ops.h"

#define NFS41_CB_PROGRAM 4

namespace {

/* How the RECLAIM_COMPLETE exchange went: sent (or not) and its decisive
 * status. */
struct ReclaimOutcome {
    bool answered; /* false: an RPC or allocation failure */
    int32_t status;
};

ReclaimOutcome ReclaimComplete41(exNasPluginSession *session) {
    COMPOUND4args *args = alloc_compound_args();
    if (args == nullptr) {
        Panic("VeltraQZNasPlugin: OoM in populate_compound_args in ReclaimComplete41\n");
        return {false, 0};
    }
    populate_compound_args(args);
    int index = 0;
    populate_sequence_args(session, args, &index);
    if (index == 1) {
        nfs_argop4 *op = &args->argarray.argarray_val[index++];
        op->argop = OP_RECLAIM_COMPLETE;
        op->nfs_argop4_u.opreclaim_complete.rca_one_fs = FALSE;
    }
    if (!finish_compound_args(args, index)) {
        abandon_compound_args(session, args);
        return {false, 0};
    }

    COMPOUND4res res;
    memset(&res, 0, sizeof res);
    enum clnt_stat rpc = nfsproc4_compound_4(args, &res, session->clnt);
    ReclaimOutcome outcome = {false, 0};
    if (rpc != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin: RECLAIM_COMPLETE failed with RPC status %d\n", (int)rpc);
    } else {
        outcome = {true, NFS4_OK};
        u_int results = res.resarray.resarray_len;
        if (results >= 1 && res.resarray.resarray_val[0] != nullptr) {
            outcome.status = resop_status(*res.resarray.resarray_val[0]);
            if (outcome.status != NFS4_OK)
                Warning("VeltraQZNasPlugin: SEQUENCE op failed with %d\n", outcome.status);
        }
        if (results >= 2 && res.resarray.resarray_val[1] != nullptr) {
            outcome.status = resop_status(*res.resarray.resarray_val[1]);
            if (outcome.status != NFS4_OK && outcome.status != NFS4ERR_COMPLETE_ALREADY)
                Warning("VeltraQZNasPlugin: RECLAIM_COMPLETE op failed with %d\n", outcome.status);
        }
    }
    release_compound_res(session->clnt, &res);
    cleanup_compound_args(args);
    return outcome;
}

} // namespace

channel_attrs4 *getChannel(void) {
    channel_attrs4 *channel = (channel_attrs4 *)calloc(1, sizeof *channel);
    if (channel == nullptr) {
        sleep(ALLOC_RETRY_DELAY);
        channel = (channel_attrs4 *)calloc(1, sizeof *channel);
    }
    if (channel == nullptr) {
        Log("VeltraQZNasPlugin:OoM in getChannel\n");
        return nullptr;
    }
    channel->ca_headerpadsize = 0;
    channel->ca_maxrequestsize = 1048576;
    channel->ca_maxresponsesize = 1048576;
    channel->ca_maxresponsesize_cached = 4096;
    channel->ca_maxoperations = 128;
    channel->ca_maxrequests = 32;
    channel->ca_rdma_ird.ca_rdma_ird_len = 0;
    channel->ca_rdma_ird.ca_rdma_ird_val = nullptr;
    return channel;
}

ret_code_t CreateSession41(const char *remoteIP, clientInfo **currentClientInfo,
                           exNasPluginSession *session, StageStats *stats) {
    clientInfo *ci = *currentClientInfo;
    LockDeadline deadline = lock_deadline_from_now();
    add_stage_stats(stats, "create_session_entry");

    /* The record's session creations one at a time; its fields under its
     * own lock, taken only for a moment. */
    MutexLock record;
    int failedWaits = 0;
    while (failedWaits < RETRY_LIMIT) {
        bool held = record.waitUntil(&ci->sessionCreateLock, deadline);
        print_client_info(ci);
        if (held)
            break;
        failedWaits++;
    }
    if (!record.held()) {
        Warning("VeltraQZNasPlugin: CREATE_SESSION41 for server %s, for client with client id %d, "
                "server verifier %d, failed; could not acquire lock on clientinfo object\n",
                remoteIP, (int)ci->eir_clientid.clientid, (int)ci->eir_clientid.server_verifier);
        bool stale = __atomic_load_n(&ci->isStale, __ATOMIC_ACQUIRE);
        return {-1, stale ? NFS4ERR_STALE_CLIENTID : 0, 0};
    }
    add_stage_stats(stats, "create_session_lock_wait");
    sequenceid4 sequence;
    Bool reclaimCompleted;
    {
        MutexLock fields(&ci->clientInfoLock);
        if (ci->isStale)
            return {0, NFS4ERR_STALE_CLIENTID, 0};
        sequence = ci->csa_sequence;
        ci->csa_sequence = sequence + 1;
        reclaimCompleted = ci->reclaim_completed;
    }
    /* Nothing went out under the value: the next CREATE_SESSION sends it. */
    auto giveBack = [ci, sequence] {
        MutexLock fields(&ci->clientInfoLock);
        ci->csa_sequence = sequence;
    };
    Log("VeltraQZNasPlugin: CREATE_SESSION41 [%p] for server %s, for client with client id %d, "
        "so_major_id_val=%s, eir_server_scope_val=%s, server verifier %d, sequence %d in attempt "
        "%d\n",
        (void *)session, remoteIP, (int)ci->eir_clientid.clientid,
        ci->server_owner.so_major_id.so_major_id_val, ci->eir_server_scope.eir_server_scope_val,
        (int)ci->eir_clientid.server_verifier, (int)sequence, failedWaits);

    channel_attrs4 *fore = getChannel();
    channel_attrs4 *back = fore != nullptr ? getChannel() : nullptr;
    if (fore == nullptr || back == nullptr) {
        print_client_info(ci);
        giveBack(); /* nothing was sent under it */
        free(fore);
        return {-1, 0, 0};
    }
    callback_sec_parms4 security;
    memset(&security, 0, sizeof security);
    security.cb_secflavor = 0; /* AUTH_NONE */

    ret_code_t result = {-1, 0, 0};
    Request41 rq(session->clnt);
    if (!rq.beginSingle(OP_CREATE_SESSION, "CreateSession41")) {
        giveBack();
    } else {
        CREATE_SESSION4args &create = rq.single().nfs_argop4_u.opcreate_session;
        create.csa_clientid = ci->eir_clientid;
        create.csa_sequence = sequence;
        create.csa_flags = 0;
        create.csa_fore_chan_attrs = *fore;
        create.csa_back_chan_attrs = *back;
        create.csa_cb_program = NFS41_CB_PROGRAM;
        create.csa_sec_parms.csa_sec_parms_len = 1;
        create.csa_sec_parms.csa_sec_parms_val = &security;
        const nfs_resop4 *r = nullptr;
        int32_t status = 0;
        enum clnt_stat rpc;
        if (!rq.sendSingle(&rpc, &status, &r)) {
            giveBack();
        } else {
            add_stage_stats(stats, "create_session41");
            if (rpc != RPC_SUCCESS) {
                Warning("VeltraQZNasPlugin: CREATE_SESSION41 for server %s, for following client "
                        "with client id %d, so_major_id_val=%s, eir_server_scope_val=%s, server "
                        "verifier %d, sequence %d, failed with RPC status %d\n",
                        remoteIP, (int)ci->eir_clientid.clientid,
                        ci->server_owner.so_major_id.so_major_id_val,
                        ci->eir_server_scope.eir_server_scope_val,
                        (int)ci->eir_clientid.server_verifier, (int)sequence, (int)rpc);
                giveBack(); /* the next one sends it again */
                result = {(int32_t)rpc, 0, (int32_t)rpc};
            } else if (status != NFS4_OK) {
                Warning("VeltraQZNasPlugin: CREATE_SESSION41 for server %s, for client with client "
                        "id %d, server verifier %d, sequence %d, failed with NFS status %d\n",
                        remoteIP, (int)ci->eir_clientid.clientid,
                        (int)ci->eir_clientid.server_verifier, (int)sequence, (int)status);
                result = {0, status, 0};
            } else {
                const CREATE_SESSION4resok &ok =
                    r->nfs_resop4_u.opcreate_session.CREATE_SESSION4res_u.csr_resok4;
                session->sessionid = ok.csr_sessionid;
                note_session_connection(session);
                /* What the array granted, not what was asked, bounds the
                 * requests on the session. */
                session->granted = {ok.csr_fore_chan_attrs.ca_maxoperations,
                                    ok.csr_fore_chan_attrs.ca_maxrequests,
                                    ok.csr_fore_chan_attrs.ca_maxrequestsize,
                                    ok.csr_fore_chan_attrs.ca_maxresponsesize};
                /* The session's slots: as many as were granted. */
                session->sequence_id.setGranted(ok.csr_fore_chan_attrs.ca_maxrequests);
                print_session_params(session, 1);
                result = {0, 0, 0};
                if (!reclaimCompleted) {
                    ReclaimOutcome reclaim = ReclaimComplete41(session);
                    if (reclaim.answered &&
                        (reclaim.status == NFS4_OK || reclaim.status == NFS4ERR_COMPLETE_ALREADY)) {
                        MutexLock fields(&ci->clientInfoLock);
                        ci->reclaim_completed = TRUE;
                    } else if (reclaim.answered) {
                        /* The start tries another session: this one must not
                         * stay on the array (nor keep its client busy). */
                        DestroySession41(session);
                        result = {0, reclaim.status, 0};
                    }
                }
            }
        }
        /* The kit releases only its own texts: the channel attributes and
         * the security entry are this function's. */
        create.csa_sec_parms.csa_sec_parms_len = 0;
        create.csa_sec_parms.csa_sec_parms_val = nullptr;
    }

    print_client_info(ci);
    record.unlock();
    free(fore);
    free(back);
    return result;
}

ret_code_t CreateEstablishSession41(clientInfo **currentClientInfo, CLIENT * /*clnt*/,
                                    exNasPluginSession *session,
                                    const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                                    const VixDiskLibNasPluginSessionParams *sessionParams,
                                    StageStats *stats) {
    if (CreateSessionObject(session, nasConfigData, sessionParams) != VIX_OK)
        return {-1, 0, 0};
    return CreateSession41(nasConfigData->remoteIP, currentClientInfo, session, stats);
}
