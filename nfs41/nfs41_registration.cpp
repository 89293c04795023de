/* NFSv4.1 clients: finding a client record by server address or
 * registering one with EXCHANGE_ID and confirming it by its first session.
 *
 * gClientInfoListLock is held only for the look-ups and the listing, never
 * across an exchange with an array: a registration marks its address
 * (RegistrationMark) and talks to the array without the lock, so that one
 * silent array holds up only the starts towards that array. Those wait for
 * the mark to go and then find the new record; a new client ID is listed
 * only once its first session has confirmed it. */
#include <stdlib.h>
#include <string.h>

#include "lock_guard.h"
#include "nfs41_client.h"
#include "request41.h"
#include "rpc_client.h"
#include "stage_stats.h"
#include "compound41.h"
#include "host_identity.h"
#include "nfs41_ops.h"

namespace {

/* The implementation ID sent in EXCHANGE_ID. */
const char kImplDomain[] = "veltraqz.example";
const char kImplName[] = "NAS_plugin";

utf8string static_text(const char *text, size_t len) {
    utf8string s;
    s.utf8string_len = (u_int)len;
    s.utf8string_val = const_cast<char *>(text);
    return s;
}

void fill_exchange_id(EXCHANGE_ID4args *ex) {
    ex->eia_clientowner.co_verifier = (verifier4)G_CO_VERIFIER;
    size_t len = G_CO_OWNER_ID != nullptr ? strlen(G_CO_OWNER_ID) : 0;
    if (len > NFS41_TEXT_SIZE - 1)
        len = NFS41_TEXT_SIZE - 1;
    if (len > 0)
        memcpy(ex->eia_clientowner.co_ownerid.co_ownerid_val, G_CO_OWNER_ID, len);
    ex->eia_clientowner.co_ownerid.co_ownerid_val[len] = '\0';
    ex->eia_clientowner.co_ownerid.co_ownerid_len = (u_int)len;
    ex->eia_flags = 0;
    ex->eia_state_protect.spa_how = SP4_NONE;
    ex->eia_client_impl_id.eia_client_impl_id_len = 1;
    nfs_impl_id4 &impl = ex->eia_client_impl_id.eia_client_impl_id_val[0];
    /* The texts are this file's constants: the kit does not release them. */
    impl.nii_domain = static_text(kImplDomain, sizeof kImplDomain - 1);
    impl.nii_name = static_text(kImplName, sizeof kImplName - 1);
    impl.nii_date.seconds = G_RELEASE_SECONDS;
    impl.nii_date.nseconds = 0;
}

/* Fills a registered record from the EXCHANGE_ID that produced it. */
void fill_client_info(clientInfo *ci, const EXCHANGE_ID4args &sent,
                      const EXCHANGE_ID4resok &reply) {
    ci->eia_clientowner = sent.eia_clientowner;
    ci->server_owner = reply.eir_server_owner;
    ci->eir_server_scope = reply.eir_server_scope;
    ci->eir_clientid = reply.eir_clientid;
    ci->csa_sequence = reply.eir_sequenceid;
    pthread_mutex_init(&ci->clientInfoLock, nullptr);
    pthread_mutex_init(&ci->sessionCreateLock, nullptr);
    ci->reclaim_completed = FALSE;
    ci->isStale = FALSE;
    ci->refCount = 0;
}

/* A record just filled from EXCHANGE_ID: when an equal record is listed
 * (another address of the same array), that one takes the reply's
 * sequence (when it still counts), gains an address record and a
 * reference, and fresh goes;
 * otherwise fresh is kept pending under the registration, with the
 * registrant's reference. A registration of the same identity through
 * another address that is still under way is waited for first, so that
 * one client ID is confirmed once. */
clientInfo *adopt_or_hold(clientInfo *fresh, const char *remoteIP, RegistrationMark *mark,
                          bool confirmedByServer, Bool *isClientConfirmed) {
    LockDeadline deadline = lock_deadline_from_now();
    MutexLock list(&gClientInfoListLock);
    /* The reply's sequence is the next CREATE_SESSION's only for a client
     * ID the server has not confirmed yet (RFC 5661 18.35.3), and not once
     * another registration's session has used it. */
    bool takeSequence = !confirmedByServer;
    for (;;) {
        for (clientInfo *listed = gClientInfoHead; listed != nullptr; listed = listed->next) {
            if (!isClientInfoObjectEqual(listed, fresh))
                continue;
            {
                MutexLock record(&listed->clientInfoLock);
                if (takeSequence)
                    listed->csa_sequence = fresh->csa_sequence;
                listed->refCount++;
            }
            ipInfo *entry = NewIPInfoObject(remoteIP, listed);
            if (entry != nullptr)
                InsertIPInfo(entry);
            FreeClientInfoObject(fresh);
            *isClientConfirmed = TRUE;
            return listed;
        }
        if (FindRegistrationOfIdentity(fresh, mark->registration()) == nullptr ||
            !WaitForRegistration(deadline))
            break;
        takeSequence = false;
    }
    fresh->refCount = 1;
    mark->hold(fresh);
    return fresh;
}

/* The session's RPC client from now on. A second pass of the start comes
 * here again: the client of the first pass goes, with its socket. */
void give_client_to_session(RpcClientOwner *rpc, exNasPluginSession *session) {
    destroy_rpc_client(session->clnt, session->cin_sock);
    rpc->handTo(&session->clnt, &session->cin_sock);
    allow_session_connections(session->clnt);
}

} // namespace

/* ---- registration ---- */

ClientLookup find_client_or_mark(const char *remoteIP, bool isCreate, const LockDeadline &deadline,
                                 RegistrationMark *mark, clientInfo **found) {
    /* A re-registration skips the record listed for the address (the one
     * whose client ID was refused), but only until it has waited for
     * another start's registration of the address: that one registered
     * after the refusal, so its record is taken rather than a second
     * EXCHANGE_ID sent. */
    bool takeListed = !isCreate;
    for (;;) {
        if (takeListed) {
            clientInfo *listed = FindClientInfoByIP(remoteIP);
            if (listed != nullptr) {
                IncrementClientInfoReference(&listed);
                *found = listed;
                return ClientLookup::Found;
            }
        }
        if (FindRegistrationByIP(remoteIP) == nullptr) {
            mark->begin(remoteIP);
            return ClientLookup::Register;
        }
        if (!WaitForRegistration(deadline))
            return ClientLookup::TimedOut;
        takeListed = true;
    }
}

ret_code_t CreateClient41(clientInfo **currentClientInfo, CLIENT *clnt, const char *remoteIP,
                          Bool *isClientConfirmed, RegistrationMark *mark) {
    Request41 rq(clnt);
    if (!rq.beginSingle(OP_EXCHANGE_ID, "CreateClient41"))
        return {-1, 0, 0};
    EXCHANGE_ID4args &ex = rq.single().nfs_argop4_u.opexchange_id;
    fill_exchange_id(&ex);

    ret_code_t result = {0, 0, 0};
    const nfs_resop4 *r = nullptr;
    int32_t status = 0;
    enum clnt_stat rpc;
    if (!rq.sendSingle(&rpc, &status, &r))
        return {-1, 0, 0};
    if (rpc != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin: EXCHANGE_ID for remoteIP %s failed with RPC status %d\n",
                remoteIP, (int)rpc);
        result = {(int32_t)rpc, 0, (int32_t)rpc};
    } else if (status != NFS4_OK) {
        Warning("VeltraQZNasPlugin: EXCHANGE_ID for remoteIP %s failed with NFS status %d\n",
                remoteIP, (int)status);
        result = {0, status, 0};
    } else {
        const EXCHANGE_ID4resok &ok = r->nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4;
        Log("VeltraQZNasPlugin: EXCHANGE_ID for remoteIP %s returned clientId %d,\tserver verifier "
            "%d,\tso_major_id %s,\t so_major_id_len %d, \tserver_scope_val %s,\tsequence id %d\n",
            remoteIP, (int)ok.eir_clientid.clientid, (int)ok.eir_clientid.server_verifier,
            ok.eir_server_owner.so_major_id.so_major_id_val,
            (int)ok.eir_server_owner.so_major_id.so_major_id_len,
            ok.eir_server_scope.eir_server_scope_val, (int)ok.eir_sequenceid);
        fill_client_info(*currentClientInfo, ex, ok);
        bool confirmedByServer = (ok.eir_flags & EXCHGID4_FLAG_CONFIRMED_R) != 0;
        *currentClientInfo =
            adopt_or_hold(*currentClientInfo, remoteIP, mark, confirmedByServer, isClientConfirmed);
    }
    return result;
}

VixError getClientInfo(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                       const VixDiskLibNasPluginSessionParams *sessionParams,
                       clientInfo **currentClientInfoRef, exNasPluginSession *session,
                       StageStats *stats, Bool isCreate, Bool *isClientConfirmationPending,
                       const LockDeadline &deadline, RegistrationMark *mark) {
    const char *remoteIP = nasConfigData->remoteIP;
    clientInfo *found = nullptr;
    {
        MutexLock list;
        if (!list.waitUntil(&gClientInfoListLock, deadline))
            return VIX_E_FAIL;
        ClientLookup lookup = find_client_or_mark(remoteIP, isCreate, deadline, mark, &found);
        if (lookup == ClientLookup::TimedOut)
            return VIX_E_FAIL;
    }
    if (found != nullptr) {
        *currentClientInfoRef = found;
        *isClientConfirmationPending = FALSE;
    }
    add_stage_stats(stats, "find_existing_clnt");

    /* Every failure below destroys the client and closes its socket; the
     * reference taken on a record found goes back. */
    RpcClientOwner rpc;
    struct timeval timeout = exDefaultTimeout;
    if (sessionParams != nullptr)
        timeout = {(time_t)(sessionParams->timeoutMS / 1000),
                   (suseconds_t)(sessionParams->timeoutMS % 1000) * 1000};
    bool created = rpc.create(remoteIP, NFS4_PROGRAM, NFS_V4, 1, 0, attempt_ms_of(timeout));
    add_stage_stats(stats, "create_clnt");
    if (!created)
        Warning("VeltraQZNasPlugin: Could not create client \n");
    if (!created || !use_unix_auth_or_warn(rpc.client())) {
        if (found != nullptr)
            DropClientInfoReference(found);
        *currentClientInfoRef = nullptr;
        *isClientConfirmationPending = TRUE;
        return VIX_E_FAIL;
    }
    if (found != nullptr) {
        print_client_info(found);
        give_client_to_session(&rpc, session);
        return VIX_OK;
    }

    Bool confirmed = FALSE;
    clientInfo *fresh = (clientInfo *)calloc(1, sizeof *fresh);
    *currentClientInfoRef = fresh;
    ret_code_t r = fresh != nullptr ? CreateClient41(currentClientInfoRef, rpc.client(), remoteIP,
                                                     &confirmed, mark)
                                    : ret_code_t{-1, 0, 0};
    add_stage_stats(stats, "create_clnt_41");
    if (!ret_code_ok(r)) {
        /* A record that failed to register was never filled nor listed. */
        free(fresh);
        *currentClientInfoRef = nullptr;
        *isClientConfirmationPending = TRUE;
        return VIX_E_FAIL;
    }
    *isClientConfirmationPending = confirmed ? FALSE : TRUE;
    print_client_info(*currentClientInfoRef);
    give_client_to_session(&rpc, session);
    return VIX_OK;
}

ret_code_t CreateClientAndConfirmSession(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                                         const VixDiskLibNasPluginSessionParams *sessionParams,
                                         clientInfo **currentClientInfoRef,
                                         exNasPluginSession *session, StageStats *stats,
                                         Bool isRecreateClient, Bool *isSesionCreated) {
    LockDeadline deadline = lock_deadline_from_now();
    for (int attempt = 0; attempt < RETRY_LIMIT; attempt++) {
        Bool pending = FALSE;
        RegistrationMark mark;
        if (getClientInfo(nasConfigData, sessionParams, currentClientInfoRef, session, stats,
                          isRecreateClient, &pending, deadline, &mark) != VIX_OK)
            continue;
        if (*currentClientInfoRef == nullptr)
            return {-1, 0, 0};
        if (!pending)
            return {0, 0, 0};
        /* The new client ID is confirmed before any other start can find
         * it; the record is listed whatever the confirmation gave, as the
         * start tries the session again under it. */
        *isSesionCreated = TRUE;
        ret_code_t rc = CreateEstablishSession41(currentClientInfoRef, session->clnt, session,
                                                 nasConfigData, sessionParams, stats);
        *currentClientInfoRef = mark.publish();
        return rc;
    }
    Log("VeltraQZNasPlugin: Could not acquire gClientInfoListLock lock in "
        "CreateClientAndConfirmSession when creating session for server %s mount %s in attempt "
        "%d!\n",
        nasConfigData->remoteIP, nasConfigData->remoteMountPoint, RETRY_LIMIT);
    return {0, NFS4ERR_DELAY, 0};
}
