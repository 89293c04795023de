/* Re-establishing an NFSv4.1 session that the array has forgotten, and
 * sending the request that found the loss once more.
 *
 * The session record names no client record; the one to use is found by
 * the session's server address, as a session start finds it. A new session
 * is tried under it first: when the array refuses that client ID too, the
 * record is evicted and the client registered again. A registration marks
 * the address from the look-up until its client ID is confirmed by its
 * first session and listed, so sessions that find the loss together
 * register once: the others wait for the mark, then find the new record. */
#include "session_recovery41.h"

#include <stdlib.h>
#include <string.h>

#include "lock_guard.h"
#include "nfs41_client.h"
#include "stage_stats.h"
#include "vaai_utils.h"

namespace {

bool is_loss_status(int32_t status) {
    switch (status) {
    case NFS4ERR_BADSESSION:
    case NFS4ERR_DEADSESSION:
    case NFS4ERR_STALE_CLIENTID:
    case NFS4ERR_EXPIRED:
    case NFS4ERR_SEQ_MISORDERED:
        return true;
    default:
        return false;
    }
}

/* CREATE_SESSION statuses that say the array no longer accepts the client
 * ID (as in the session start). */
bool client_id_refused(int32_t nfsStatus) {
    return nfsStatus == NFS4ERR_CLID_INUSE || nfsStatus == NFS4ERR_STALE_CLIENTID ||
           nfsStatus == NFS4ERR_SEQ_MISORDERED;
}

/* One recovery: its stage statistics and the client record it holds a
 * reference on. */
struct Recovery41 {
    exNasPluginSession *session;
    StageStats stats;
    clientInfo *client = nullptr;

    /* The new session under the record held; its slot starts at 1. */
    ret_code_t createSession() {
        session->sequence_id = 1;
        return CreateSession41(session->remoteIP, &client, session, &stats);
    }

    void release(Bool markStale, Bool isStaleOnServer) {
        DecrementAndCheckForCleanUpClient(client, markStale, isStaleOnServer, session->remoteIP);
        add_stage_stats(&stats, "decrement_check_client_cleanup");
        client = nullptr;
    }

    /* The record listed for the session's address, or a client registered
     * over the session's own RPC client, whose first session (this one)
     * confirms it before it is listed. Sessions that find the loss
     * together register once: the others wait for the registration's mark
     * and then find its record. Takes a reference; *created when the
     * session was made here. */
    ret_code_t findOrRegister(bool *created) {
        *created = false;
        LockDeadline deadline = lock_deadline_from_now();
        RegistrationMark mark;
        ClientLookup lookup = ClientLookup::TimedOut;
        {
            MutexLock list;
            list.waitWithRetries(&gClientInfoListLock, deadline);
            if (list.held())
                lookup = find_client_or_mark(session->remoteIP, false, deadline, &mark, &client);
        }
        if (lookup == ClientLookup::TimedOut) {
            Log("VeltraQZNasPlugin: [NFSv4.1] Could not acquire gClientInfoListLock lock when "
                "re-establishing session [%p] for server %s mount %s!\n",
                (void *)session, session->remoteIP, session->remoteMountPoint);
            return {0, NFS4ERR_DELAY, 0};
        }
        add_stage_stats(&stats, "find_existing_clnt");
        if (lookup == ClientLookup::Found)
            return {0, 0, 0};
        clientInfo *fresh = (clientInfo *)calloc(1, sizeof *fresh);
        if (fresh == nullptr)
            return {-1, 0, 0};
        Bool confirmed = FALSE;
        clientInfo *registered = fresh;
        ret_code_t rc =
            CreateClient41(&registered, session->clnt, session->remoteIP, &confirmed, &mark);
        add_stage_stats(&stats, "create_clnt_41");
        if (!ret_code_ok(rc)) {
            free(fresh); /* never filled nor listed */
            return rc;
        }
        client = registered; /* with the reference CreateClient41 took */
        if (confirmed)
            return {0, 0, 0};
        *created = true;
        rc = createSession();
        client = mark.publish();
        return rc;
    }
};

} // namespace

int32_t session_loss_status_41(const COMPOUND4args &args, const COMPOUND4res &res) {
    if (args.argarray.argarray_len == 0 ||
        wire_value(args.argarray.argarray_val[0].argop) != OP_SEQUENCE)
        return NFS4_OK;
    int32_t status = wire_value(res.status);
    if (!is_loss_status(status))
        return NFS4_OK;
    /* A SEQUENCE that succeeded shows the session alive, whatever a later
     * operation says. */
    const u_int results = res.resarray.resarray_len;
    if (results == 0)
        return status;
    const nfs_resop4 *first = compound_result(res, 0, OP_SEQUENCE);
    if (results == 1 && first != nullptr && compound_result_status(*first) == status)
        return status;
    return NFS4_OK;
}

ret_code_t RecoverSession41(exNasPluginSession *session, int32_t lost) {
    Recovery41 rec{session, {}};
    init_stage_stats(&rec.stats);

    /* A misordered slot: the array still has the old session; it goes. */
    if (lost == NFS4ERR_SEQ_MISORDERED) {
        DestroySession41(session);
        add_stage_stats(&rec.stats, "destroy_session41");
    }

    bool created = false;
    ret_code_t rc = rec.findOrRegister(&created);
    if (rec.client != nullptr && !created) {
        rc = rec.createSession();
        if (client_id_refused(rc.nfs_status)) {
            /* The array has forgotten the client as well. */
            rec.release(TRUE, rc.nfs_status == NFS4ERR_STALE_CLIENTID ? TRUE : FALSE);
            rc = rec.findOrRegister(&created);
            if (rec.client != nullptr && !created)
                rc = rec.createSession();
        }
    }
    clientid4 clientId = rec.client != nullptr ? rec.client->eir_clientid : clientid4{0, 0};
    if (rec.client != nullptr)
        rec.release(FALSE, FALSE);

    char log[STATS_LOG_SIZE];
    memset(log, 0, sizeof log);
    get_stage_stats_log(&rec.stats, log);
    if (ret_code_ok(rc)) {
        Log("VeltraQZNasPlugin: [NFSv4.1] session [%p] to server %s for datastore %s "
            "re-established under client id %d, server verifier %d in %ldms: %s\n",
            (void *)session, session->remoteIP, session->remoteMountPoint, (int)clientId.clientid,
            (int)clientId.server_verifier, (long)rec.stats.total_time_elapsed, log);
    } else {
        Warning("VeltraQZNasPlugin: [NFSv4.1] re-establishing session [%p] to server %s for "
                "datastore %s failed with status %d, NFS status %d, RPC status %d in %ldms: %s\n",
                (void *)session, session->remoteIP, session->remoteMountPoint, (int)rc.status,
                (int)rc.nfs_status, (int)rc.rpc_status, (long)rec.stats.total_time_elapsed, log);
    }
    return rc;
}

enum clnt_stat send_session_compound_41(exNasPluginSession *session, COMPOUND4args *args,
                                        COMPOUND4res *res, ret_code_t *recovery) {
    *recovery = {0, 0, 0};
    memset(res, 0, sizeof *res);
    enum clnt_stat rpc = nfsproc4_compound_4(args, res, session->clnt);
    if (rpc != RPC_SUCCESS)
        return rpc;
    int32_t lost = session_loss_status_41(*args, *res);
    if (lost == NFS4_OK) {
        note_session_connection(session);
        return rpc;
    }

    Warning("VeltraQZNasPlugin: [NFSv4.1] session [%p] to server %s for datastore %s lost with "
            "NFS status %d; re-establishing it\n",
            (void *)session, session->remoteIP, session->remoteMountPoint, (int)lost);
    ret_code_t rc = RecoverSession41(session, lost);
    if (!ret_code_ok(rc)) {
        *recovery = rc;
        return rpc;
    }
    /* The array ran nothing of the request: it goes again, with the new
     * session's SEQUENCE in place of the old one. */
    release_compound_res(session->clnt, res);
    int index = 0;
    populate_sequence_args(session, args, &index);
    memset(res, 0, sizeof *res);
    rpc = nfsproc4_compound_4(args, res, session->clnt);
    Log("VeltraQZNasPlugin: [NFSv4.1] request sent again on session [%p] to server %s for "
        "datastore %s\n",
        (void *)session, session->remoteIP, session->remoteMountPoint);
    return rpc;
}
