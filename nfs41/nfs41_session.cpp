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
#include "wait_seconds.h"

#define NFS41_CB_PROGRAM 4

namespace {

/* How the RECLAIM_COMPLETE exchange went: sent (or not) and its decisive
 * status. */
struct ReclaimOutcome {
    bool answered; /* false: an RPC or allocation failure */
    int32_t status;
};

/* RECLAIM_COMPLETE on the new session, behind the session's SEQUENCE. It
 * is part of making the session, so it goes as a request of the client
 * state (never re-established); its SEQUENCE result is checked as every
 * request's is: a refused or contradicting SEQUENCE decides, whatever the
 * RECLAIM_COMPLETE result beside it says. */
ReclaimOutcome ReclaimComplete41(exNasPluginSession *session) {
    Request41 rq(session->clnt);
    if (!rq.beginSingle(OP_SEQUENCE, "ReclaimComplete41"))
        return {false, 0};
    rq.index = 0;
    populate_sequence_args(session, rq.args(), &rq.index);
    const bool sequenced = rq.index == 1;
    if (sequenced) {
        nfs_argop4 &op = rq.args()->argarray.argarray_val[rq.index++];
        op.argop = OP_RECLAIM_COMPLETE;
        op.nfs_argop4_u.opreclaim_complete.rca_one_fs = FALSE;
    }
    enum clnt_stat rpc;
    int32_t status = 0;
    if (!rq.sendSingle(&rpc, &status)) {
        /* Nothing went out under the slot's value. */
        if (sequenced) {
            const SEQUENCE4args &seq = rq.single().nfs_argop4_u.opsequence;
            session->sequence_id.giveBack(seq.sa_slotid, seq.sa_sequenceid);
        }
        return {false, 0};
    }
    if (rpc != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin: RECLAIM_COMPLETE failed with RPC status %d\n", (int)rpc);
        return {false, 0};
    }
    const COMPOUND4res &res = rq.reply();
    settle_sequence(session, rq.args(), res, transport_last_call_resent(session->clnt));
    SequenceCheck check = check_sequence_result(*rq.args(), res);
    if (check.verdict == SequenceVerdict::Contradicted) {
        Warning("VeltraQZNasPlugin: [NFSv4.1] RECLAIM_COMPLETE reply on session [%p] contradicts "
                "its request (%s, status %d, %u results)\n",
                (void *)session, check.why, (int)check.status, res.resarray.resarray_len);
        return {true, NFS4ERR_SERVERFAULT};
    }
    if (check.verdict == SequenceVerdict::Refused || check.status != NFS4_OK) {
        Warning("VeltraQZNasPlugin: SEQUENCE op failed with %d\n", (int)check.status);
        return {true, check.status};
    }
    /* A reply without the RECLAIM_COMPLETE result is no completion. */
    const nfs_resop4 *reclaim = compound_result(res, 1, OP_RECLAIM_COMPLETE);
    int32_t reclaimStatus = reclaim != nullptr            ? compound_result_status(*reclaim)
                            : rq.replyStatus() != NFS4_OK ? rq.replyStatus()
                                                          : NFS4ERR_SERVERFAULT;
    if (reclaimStatus != NFS4_OK && reclaimStatus != NFS4ERR_COMPLETE_ALREADY)
        Warning("VeltraQZNasPlugin: RECLAIM_COMPLETE op failed with %d\n", (int)reclaimStatus);
    return {true, reclaimStatus};
}

} // namespace

bool client_id_refused(int32_t nfsStatus) {
    return nfsStatus == NFS4ERR_CLID_INUSE || nfsStatus == NFS4ERR_STALE_CLIENTID ||
           nfsStatus == NFS4ERR_SEQ_MISORDERED;
}

channel_attrs4 *getChannel(void) {
    channel_attrs4 *channel = (channel_attrs4 *)calloc(1, sizeof *channel);
    if (channel == nullptr) {
        wait_seconds(ALLOC_RETRY_DELAY);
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
                           exNasPluginSession *session, StageStats *stats,
                           const LockDeadline *until) {
    clientInfo *ci = *currentClientInfo;
    const LockDeadline deadline = until != nullptr ? *until : lock_deadline_from_now();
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
