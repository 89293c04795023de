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
#include "recovery41.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "lock_guard.h"
#include "nfs41_client.h"
#include "stage_stats.h"
#include "compound41.h"
#include "host_identity.h"
#include "nfs41_ops.h"
#include "tcp_transport.h"
#include "wait_seconds.h"

namespace {

/* The request's deadline on the monotonic clock of the transport. */
int64_t monotonic_deadline(const LockDeadline &deadline) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t leftMs = (int64_t)(deadline.at.tv_sec - now.tv_sec) * 1000 +
                     (deadline.at.tv_nsec - now.tv_nsec) / 1000000;
    return monotonic_ms() + (leftMs > 0 ? leftMs : 0);
}

/* Whether the realtime clock is still seconds or more before deadline. */
bool deadline_allows(const LockDeadline &deadline, long seconds) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += seconds;
    return now.tv_sec < deadline.at.tv_sec ||
           (now.tv_sec == deadline.at.tv_sec && now.tv_nsec < deadline.at.tv_nsec);
}

/* One recovery: its stage statistics and the client record it holds a
 * reference on. */
struct Recovery41 {
    exNasPluginSession *session;
    StageStats stats;
    const LockDeadline &deadline; /* the request's: every wait ends by it */
    clientInfo *client = nullptr;

    /* The new session under the record held; its slot starts at 1. */
    ret_code_t createSession() {
        session->sequence_id.reset(1);
        return CreateSession41(session->remoteIP, &client, session, &stats, &deadline);
    }

    void release(Bool markStale, Bool isStaleOnServer) {
        DecrementAndCheckForCleanUpClient(client, markStale, isStaleOnServer, session->remoteIP,
                                          client_request_deadline(session->clnt));
        add_stage_stats(&stats, "decrement_check_client_cleanup");
        client = nullptr;
    }

    /* The record listed for the session's address, or a client registered
     * over the session's own RPC client, whose first session (this one)
     * confirms it before it is listed. Sessions that find the loss
     * together register once: the others wait for the registration's mark
     * and then find its record. Takes a reference; *created when the
     * session was made here. */
    ret_code_t findOrRegister(bool *created, const LockDeadline &deadline) {
        *created = false;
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
    if (res.resarray.resarray_len == 0) {
        int32_t status = wire_value(res.status);
        return is_session_loss_status(status) ? status : NFS4_OK;
    }
    /* A SEQUENCE that succeeded shows the session alive, whatever a later
     * operation says; a refused one is the verdict on the session, whatever
     * the COMPOUND's status claims. */
    const nfs_resop4 *first = compound_result(res, 0, OP_SEQUENCE);
    if (first == nullptr)
        return NFS4_OK;
    int32_t status = compound_result_status(*first);
    return is_session_loss_status(status) ? status : NFS4_OK;
}

LockDeadline request_deadline_41(const exNasPluginSession * /*session*/) {
    LockDeadline deadline;
    if (thread_request_deadline(&deadline))
        return deadline;
    return lock_deadline_from_now();
}

ret_code_t RecoverSession41(exNasPluginSession *session, bool destroyOld,
                            const LockDeadline &deadline) {
    Recovery41 rec{session, {}, deadline};
    init_stage_stats(&rec.stats);

    /* A misordered slot, or one whose state is no longer known: the array
     * may still hold the old session; it goes. */
    if (destroyOld) {
        DestroySession41(session);
        add_stage_stats(&rec.stats, "destroy_session41");
    }

    bool created = false;
    ret_code_t rc = rec.findOrRegister(&created, deadline);
    if (rec.client != nullptr && !created) {
        rc = rec.createSession();
        if (client_id_refused(rc.nfs_status)) {
            /* The array has forgotten the client as well. */
            rec.release(TRUE, rc.nfs_status == NFS4ERR_STALE_CLIENTID ? TRUE : FALSE);
            rc = rec.findOrRegister(&created, deadline);
            if (rec.client != nullptr && !created)
                rc = rec.createSession();
        }
    }
    clientid4 clientId = rec.client != nullptr ? rec.client->eir_clientid : clientid4{0, 0};
    if (rec.client != nullptr)
        rec.release(FALSE, FALSE);

    char log[STATS_LOG_SIZE];
    log[0] = '\0';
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

ret_code_t ReestablishSession41(exNasPluginSession *session, int32_t lost, bool destroyOld,
                                const LockDeadline &deadline) {
    destroyOld = destroyOld || lost == NFS4ERR_SEQ_MISORDERED;
    /* Every exchange of the re-establishment (and of an eviction it makes)
     * ends with the request. */
    RequestDeadlineScope bounded(session->clnt, monotonic_deadline(deadline));
    for (int attempt = 1;; attempt++) {
        ret_code_t rc = RecoverSession41(session, destroyOld && attempt == 1, deadline);
        if (ret_code_ok(rc)) {
            __atomic_store_n(&session->needsNewSession, false, __ATOMIC_RELEASE);
            return rc;
        }
        if (attempt >= SESSION_RECOVERY_ATTEMPT_LIMIT || !deadline_allows(deadline, attempt)) {
            /* The session is gone: the next request makes one first, rather
             * than go out on what is left of this one. */
            __atomic_store_n(&session->needsNewSession, true, __ATOMIC_RELEASE);
            return rc;
        }
        wait_seconds((unsigned)attempt);
    }
}

namespace {

/* Whether this thread re-establishes session now: its own requests inside
 * the re-establishment go ahead. */
bool reestablished_by_this_thread(const exNasPluginSession *session) {
    return __atomic_load_n(&session->reestablishing, __ATOMIC_ACQUIRE) &&
           pthread_equal(__atomic_load_n(&session->reestablisher, __ATOMIC_RELAXED),
                         pthread_self());
}

} // namespace

ret_code_t take_slot_41(exNasPluginSession *session, const char *what, SlotTaken41 *slot) {
    const LockDeadline deadline = request_deadline_41(session);
    for (bool waited = false, late = false;; waited = true) {
        if (waited) {
            /* A session found to need a new one while this request waited
             * is made anew first (once for all), the slot taken on it. */
            ret_code_t rc = ensure_session_usable_41(session);
            if (!ret_code_ok(rc))
                return rc;
        }
        /* After a wait that reached the deadline, one last look. */
        SlotTable41::Outcome got = session->sequence_id.takeOrStepOut(late ? nullptr : &deadline.at,
                                                                      slot, session->sessionLock);
        if (got == SlotTable41::Outcome::Taken)
            return {0, 0, 0};
        if (got == SlotTable41::Outcome::TimedOut || !session->sessionLock.stepIn(deadline))
            break;
        late = got == SlotTable41::Outcome::SteppedOutLate;
    }
    Warning("VeltraQZNasPlugin: [NFSv4.1] %s: session [%p] to server %s for datastore %s still "
            "busy after %d s; nothing sent\n",
            what, (void *)session, session->remoteIP, session->remoteMountPoint,
            LOCK_TIMEOUT_SECONDS);
    return {RPC_TIMEDOUT, 0, 0};
}

ret_code_t reestablish_once_41(exNasPluginSession *session, uint32_t seen, int32_t lost,
                               bool destroyOld, const LockDeadline &deadline) {
    SessionGate &gate = session->sessionLock;
    gate.stepOut();
    if (!gate.takeTurn(deadline)) { /* after any re-establishment under way */
        Warning("VeltraQZNasPlugin: [NFSv4.1] session [%p] to server %s for datastore %s not "
                "re-established: requests on it still busy at the deadline\n",
                (void *)session, session->remoteIP, session->remoteMountPoint);
        gate.stepIn(deadline);
        return {RPC_TIMEDOUT, 0, 0};
    }
    ret_code_t rc;
    if (session->generation != seen) {
        rc = session->lastRecovery; /* another request found the same loss */
    } else if (!gate.drain(deadline)) {
        Warning("VeltraQZNasPlugin: [NFSv4.1] session [%p] to server %s for datastore %s not "
                "re-established: requests on it still busy at the deadline\n",
                (void *)session, session->remoteIP, session->remoteMountPoint);
        rc = {RPC_TIMEDOUT, 0, 0};
    } else {
        __atomic_store_n(&session->reestablisher, pthread_self(), __ATOMIC_RELAXED);
        __atomic_store_n(&session->reestablishing, true, __ATOMIC_RELEASE);
        rc = ReestablishSession41(session, lost, destroyOld, deadline);
        __atomic_store_n(&session->reestablishing, false, __ATOMIC_RELEASE);
        session->generation++;
        session->lastRecovery = rc;
    }
    gate.comeBack();
    return rc;
}

ret_code_t ensure_session_usable_41(exNasPluginSession *session) {
    if (reestablished_by_this_thread(session) ||
        !__atomic_load_n(&session->needsNewSession, __ATOMIC_ACQUIRE))
        return {0, 0, 0};
    Warning("VeltraQZNasPlugin: [NFSv4.1] session [%p] to server %s for datastore %s is "
            "re-established before its next request\n",
            (void *)session, session->remoteIP, session->remoteMountPoint);
    return reestablish_once_41(session, session->generation, NFS4_OK, true,
                               request_deadline_41(session));
}

enum clnt_stat send_session_compound_41(exNasPluginSession *session, COMPOUND4args *args,
                                        COMPOUND4res *res, ret_code_t *recovery,
                                        SlotTaken41 *slot, uint32_t *generation) {
    *recovery = {0, 0, 0};
    const LockDeadline deadline = request_deadline_41(session);
    RequestDeadlineScope bounded(session->clnt, monotonic_deadline(deadline));
    for (bool resent = false;; resent = true) {
        clear_compound_res(args, res);
        enum clnt_stat rpc = nfsproc4_compound_4(args, res, session->clnt);
        if (resent)
            Log("VeltraQZNasPlugin: [NFSv4.1] request sent again on session [%p] to server %s for "
                "datastore %s\n",
                (void *)session, session->remoteIP, session->remoteMountPoint);
        if (rpc != RPC_SUCCESS)
            return rpc;

        SequenceCheck check = check_sequence_result(*args, *res);
        if (check.verdict == SequenceVerdict::Contradicted) {
            /* Nothing of the reply is believed, and the slot's value, which
             * the array may have used, is not sent again: the request
             * fails, the slot is retired and the session replaced. */
            Warning("VeltraQZNasPlugin: [NFSv4.1] reply on session [%p] to server %s for "
                    "datastore %s contradicts its request (%s, status %d, %u results); the "
                    "request fails and the session is re-established\n",
                    (void *)session, session->remoteIP, session->remoteMountPoint, check.why,
                    (int)check.status, res->resarray.resarray_len);
            release_compound_res(session->clnt, res);
            memset(res, 0, sizeof *res);
            res->status = NFS4ERR_SERVERFAULT;
            *recovery = {0, NFS4ERR_SERVERFAULT, 0};
            if (slot->held())
                session->sequence_id.retire((uint32_t)slot->slot);
            session->sequence_id.release(slot);
            __atomic_store_n(&session->needsNewSession, true, __ATOMIC_RELEASE);
            reestablish_once_41(session, *generation, check.status, true, deadline);
            *generation = session->generation;
            return rpc;
        }
        /* A loss here is a consistent refusal: the array ran nothing. */
        int32_t lost = session_loss_status_41(*args, *res);
        const nfs_resop4 *sequence = compound_result(*res, 0, OP_SEQUENCE);
        if (sequence != nullptr && compound_result_status(*sequence) == NFS4_OK)
            note_session_connection(session); /* bound by the SEQUENCE on it */
        if (lost == NFS4_OK || resent)
            return rpc;
        /* Its connection ended before the reply and it went out again: the
         * first sending may have run before the array lost the session. */
        const bool mayHaveRun = transport_last_call_resent(session->clnt);

        Warning("VeltraQZNasPlugin: [NFSv4.1] session [%p] to server %s for datastore %s lost with "
                "NFS status %d; re-establishing it\n",
                (void *)session, session->remoteIP, session->remoteMountPoint, (int)lost);
        /* The old session's slot goes with it; the records are replaced
         * with no request using them. */
        session->sequence_id.release(slot);
        ret_code_t rc = reestablish_once_41(session, *generation, lost, false, deadline);
        *generation = session->generation;
        if (!ret_code_ok(rc)) {
            *recovery = rc;
            return rpc;
        }
        if (mayHaveRun) {
            Warning("VeltraQZNasPlugin: [NFSv4.1] request on session [%p] to server %s for "
                    "datastore %s not sent again: it may have run before the session was lost\n",
                    (void *)session, session->remoteIP, session->remoteMountPoint);
            *recovery = {0, lost, 0};
            return rpc;
        }
        if (!deadline_allows(deadline, 0)) {
            Warning("VeltraQZNasPlugin: [NFSv4.1] request on session [%p] to server %s for "
                    "datastore %s not sent again: its deadline has passed\n",
                    (void *)session, session->remoteIP, session->remoteMountPoint);
            *recovery = {RPC_TIMEDOUT, 0, 0};
            return rpc;
        }
        rc = take_slot_41(session, "request sent again", slot);
        *generation = session->generation;
        if (!ret_code_ok(rc)) {
            *recovery = rc;
            return rpc;
        }
        /* The array ran nothing of the request: it goes again, with the new
         * session's SEQUENCE in place of the old one. */
        release_compound_res(session->clnt, res);
        int index = 0;
        populate_sequence_args(session, args, &index, *slot);
    }
}
