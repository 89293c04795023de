/* NFSv4.1 clients: finding a client record by server address or
 * registering one with EXCHANGE_ID (and confirming it by its first
 * session while no other start can see it), then taking clients down:
 * DESTROY_SESSION when a session ends, eviction and DESTROY_CLIENTID when
 * the server no longer accepts a client ID, and all of them at shutdown. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "list_links.h"
#include "lock_guard.h"
#include "nfs41_client.h"
#include "rpc_client.h"
#include "stage_stats.h"
#include "vaai_utils.h"

// The ONC RPC program number of NFS; together with the version below it selects the service for
// each connection made here.
#define NFS_PROG 100003
#define NFS_VERS4 4
// Counts attempts in total, the first one included, not the repeats after it.
#define DESTROY_CLIENT_RETRY_LIMIT 2

namespace {

/* The implementation ID sent in EXCHANGE_ID. */
const char kImplDomain[] = "veltraqz.example";
const char kImplName[] = "NAS_plugin";

// Wraps the text without copying it. The const_cast is only there because the generated type has a
// plain char pointer; the result must be treated as read-only and the text must outlive the
// request.
utf8string static_text(const char *text, size_t len) {
    utf8string s;
    s.utf8string_len = (u_int)len;
    s.utf8string_val = const_cast<char *>(text);
    return s;
}

// Fills the arguments in place inside the request. The server recognises a returning client by its
// owner ID and verifier, so both come from the plug-in's globals and are the same for each
// registration made with unchanged globals.
void fill_exchange_id(EXCHANGE_ID4args *ex) {
    ex->eia_clientowner.co_verifier = (verifier4)G_CO_VERIFIER;
    // A missing owner ID is sent as an empty one, which keeps strlen and memcpy away from a null
    // pointer.
    size_t len = G_CO_OWNER_ID != nullptr ? strlen(G_CO_OWNER_ID) : 0;
    // One byte is kept back for the terminator written below, so the longest owner ID that passes
    // uncut has NFS41_TEXT_SIZE - 1 characters.
    if (len > NFS41_TEXT_SIZE - 1)
        len = NFS41_TEXT_SIZE - 1;
    if (len > 0)
        memcpy(ex->eia_clientowner.co_ownerid.co_ownerid_val, G_CO_OWNER_ID, len);
    ex->eia_clientowner.co_ownerid.co_ownerid_val[len] = '\0';
    // The length leaves out the terminator, which is there for local readers of the text and is
    // not part of the ID sent.
    ex->eia_clientowner.co_ownerid.co_ownerid_len = (u_int)len;
    ex->eia_flags = 0;
    // Asks for no state protection, so later operations on this client ID need no special
    // credentials agreed here.
    ex->eia_state_protect.spa_how = SP4_NONE;
    ex->eia_client_impl_id.eia_client_impl_id_len = 1;
    nfs_impl_id4 &impl = ex->eia_client_impl_id.eia_client_impl_id_val[0];
    /* The texts are this file's constants: the kit does not release them. */
    impl.nii_domain = static_text(kImplDomain, sizeof kImplDomain - 1);
    // sizeof counts the terminating null, which does not belong on the wire: "NAS_plugin" occupies
    // 11 bytes and is sent as 10.
    impl.nii_name = static_text(kImplName, sizeof kImplName - 1);
    impl.nii_date.seconds = G_RELEASE_SECONDS;
    impl.nii_date.nseconds = 0;
}

/* Fills a registered record from the EXCHANGE_ID that produced it. */
void fill_client_info(clientInfo *ci, const EXCHANGE_ID4args &sent,
                      const EXCHANGE_ID4resok &reply) {
    // The owner is kept as it was sent, while the server's owner, scope, client ID and sequence
    // come from its reply.
    ci->eia_clientowner = sent.eia_clientowner;
    ci->server_owner = reply.eir_server_owner;
    ci->eir_server_scope = reply.eir_server_scope;
    ci->eir_clientid = reply.eir_clientid;
    // The reply's sequence ID is the one the first CREATE_SESSION for this client ID has to carry.
    ci->csa_sequence = reply.eir_sequenceid;
    // Must happen before the record is listed, because eviction and shutdown lock this mutex on
    // records they find in the list.
    pthread_mutex_init(&ci->clientInfoLock, nullptr);
    ci->reclaim_completed = FALSE;
    ci->isStale = FALSE;
    // Listing a record does not count as a reference; CreateClientAndConfirmSession takes one for
    // each start that uses it.
    ci->refCount = 0;
}

/* The session's RPC client from now on. A second pass of the start comes
 * here again: the client of the first pass goes, with its socket. */
void give_client_to_session(RpcClientOwner *rpc, exNasPluginSession *session) {
    destroy_rpc_client(session->clnt, session->cin_sock);
    // Ownership moves to the session here, so the owner's clean-up at the end of getClientInfo no
    // longer closes this connection.
    rpc->handTo(&session->clnt, &session->cin_sock);
}

} // namespace

/* ---- registration ---- */

ret_code_t CreateClient41(clientInfo **currentClientInfo, CLIENT *clnt, const char *remoteIP,
                          Bool *isClientConfirmed) {
    // Registers the client with EXCHANGE_ID and lists the resulting record. The caller passes a
    // zeroed record in *currentClientInfo and, as getClientInfo does, holds the client list lock.
    // On success the pointer may have been changed to a record that was already listed; on failure
    // it is untouched and the caller still has to free it.
    COMPOUND4args *args = new_single_op_args(OP_EXCHANGE_ID);
    if (args == nullptr) {
        Panic("VeltraQZNasPlugin: OoM in populate_compound_args in CreateClient41\n");
        return {-1, 0, 0};
    }
    EXCHANGE_ID4args &ex = args->argarray.argarray_val[0].nfs_argop4_u.opexchange_id;
    fill_exchange_id(&ex);
    // After a failure here nothing has been sent, so there is a request to clean up but no reply
    // to release.
    if (!finish_compound_args(args, 1)) {
        cleanup_compound_args(args);
        return {-1, 0, 0};
    }

    COMPOUND4res res;
    ret_code_t result = {0, 0, 0};
    // Points into res, so it may be used only until release_compound_res.
    const nfs_resop4 *r = nullptr;
    int32_t status = 0;
    enum clnt_stat rpc = send_single_op(clnt, args, &res, &r, &status);
    if (rpc != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin: EXCHANGE_ID for remoteIP %s failed with RPC status %d\n",
                remoteIP, (int)rpc);
        // The RPC status goes into both status and rpc_status, so a caller that tests either field
        // sees the failure.
        result = {(int32_t)rpc, 0, (int32_t)rpc};
    } else if (status != NFS4_OK) {
        Warning("VeltraQZNasPlugin: EXCHANGE_ID for remoteIP %s failed with NFS status %d\n",
                remoteIP, (int)status);
        // The call itself went through, so only nfs_status is set; a caller that looked at status
        // alone would take this for success.
        result = {0, status, 0};
    } else {
        const EXCHANGE_ID4resok &ok = r->nfs_resop4_u.opexchange_id.EXCHANGE_ID4res_u.eir_resok4;
        Log("VeltraQZNasPlugin: EXCHANGE_ID for remoteIP %s returned clientId %d,\tserver verifier "
            "%d,\tso_major_id %s,\t so_major_id_len %d, \tserver_scope_val %s,\tsequence id %d\n",
            remoteIP, (int)ok.eir_clientid.clientid, (int)ok.eir_clientid.server_verifier,
            ok.eir_server_owner.so_major_id.so_major_id_val,
            (int)ok.eir_server_owner.so_major_id.so_major_id_len,
            ok.eir_server_scope.eir_server_scope_val, (int)ok.eir_sequenceid);
        clientInfo *fresh = *currentClientInfo;
        fill_client_info(fresh, ex, ok);
        // The insertion hands back the record that now stands in the list. If that is an earlier
        // one, the new record is dropped and the client counts as confirmed, which spares the
        // caller the confirming session.
        clientInfo *listed = InsertClientInfo(currentClientInfo);
        if (listed != fresh) {
            FreeClientInfoObject(fresh);
            *currentClientInfo = listed;
            *isClientConfirmed = TRUE;
        }
        /* Without its address record the client is still listed; a later
         * start to the address registers again and is matched to it. */
        ipInfo *entry = NewIPInfoObject(remoteIP, *currentClientInfo);
        if (entry != nullptr)
            InsertIPInfo(entry);
    }
    // Comes last because the reply's fields were still being read while the record was filled.
    release_compound_res(clnt, &res);
    cleanup_compound_args(args);
    return result;
}

// Produces a client record and gives the session a connection of its own. The result is VIX_OK
// only when both are in place. CreateClientAndConfirmSession calls it with the client list lock
// held, so that no other start can look up or register the same server in between.
VixError getClientInfo(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                       const VixDiskLibNasPluginSessionParams * /*sessionParams*/,
                       clientInfo **currentClientInfoRef, exNasPluginSession *session,
                       StageStats *stats, Bool isCreate, Bool *isClientConfirmationPending) {
    Bool confirmed = FALSE;
    bool found = false;
    // A forced creation skips the look-up; otherwise the record that the caller wants replaced
    // could simply be found again by its address.
    if (!isCreate) {
        clientInfo *listed = FindClientInfoByIP(nasConfigData->remoteIP);
        if (listed != nullptr) {
            *currentClientInfoRef = listed;
            *isClientConfirmationPending = FALSE;
            // No early return: a known client saves the registration, but the session still needs
            // its own connection.
            found = true;
        }
    }
    add_stage_stats(stats, "find_existing_clnt");

    /* Every failure below destroys the client and closes its socket. */
    RpcClientOwner rpc;
    // Made before any registration, because EXCHANGE_ID travels over the same connection that the
    // session later keeps.
    bool created = rpc.create(nasConfigData->remoteIP, NFS_PROG, NFS_VERS4, 1);
    add_stage_stats(stats, "create_clnt");
    if (!created) {
        Warning("VeltraQZNasPlugin: Could not create client \n");
        *isClientConfirmationPending = TRUE;
        return VIX_E_FAIL;
    }
    if (!use_unix_auth_or_warn(rpc.client())) {
        *isClientConfirmationPending = TRUE;
        return VIX_E_FAIL;
    }
    // A listed record is reused as it is, without EXCHANGE_ID, and pending stays FALSE so that the
    // caller creates no confirming session.
    if (found) {
        print_client_info(*currentClientInfoRef);
        give_client_to_session(&rpc, session);
        return VIX_OK;
    }

    // Zeroed memory; a failed allocation is turned into status -1 below and takes the same failure
    // path, where freeing a null pointer does nothing.
    clientInfo *fresh = (clientInfo *)calloc(1, sizeof *fresh);
    *currentClientInfoRef = fresh;
    ret_code_t r = fresh != nullptr ? CreateClient41(currentClientInfoRef, rpc.client(),
                                                     nasConfigData->remoteIP, &confirmed)
                                    : ret_code_t{-1, 0, 0};
    add_stage_stats(stats, "create_clnt_41");
    // All three fields are needed: an NFS refusal arrives as {0, status, 0} and would pass a test
    // of status alone.
    if (r.status != 0 || r.nfs_status != 0 || r.rpc_status != 0) {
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

// Finds or registers the client, takes a reference for this start and, for a new client ID,
// creates the first session at once. *isSesionCreated is set only on that last path, before the
// outcome is known, so the caller must read the returned status as well.
ret_code_t CreateClientAndConfirmSession(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                                         const VixDiskLibNasPluginSessionParams *sessionParams,
                                         clientInfo **currentClientInfoRef,
                                         exNasPluginSession *session, StageStats *stats,
                                         Bool isRecreateClient, Bool *isSesionCreated) {
    Bool pending = FALSE;
    // One deadline covers all attempts, so the waits for the lock together do not grow with
    // RETRY_LIMIT.
    LockDeadline deadline = lock_deadline_from_now();
    MutexLock list;
    // A held lock is the sign of success: the loop ends with it held, and each failed attempt
    // leaves it released.
    for (int attempt = 0; attempt < RETRY_LIMIT && !list.held(); attempt++) {
        if (!list.waitUntil(&gClientInfoListLock, deadline))
            continue;
        // Gives the lock up between attempts, so other starts can proceed while this one has
        // nothing to show.
        if (getClientInfo(nasConfigData, sessionParams, currentClientInfoRef, session, stats,
                          isRecreateClient, &pending) != VIX_OK)
            list.unlock();
    }
    if (!list.held()) {
        Log("VeltraQZNasPlugin: Could not acquire gClientInfoListLock lock in "
            "CreateClientAndConfirmSession when creating session for server %s mount %s in attempt "
            "%d!\n",
            nasConfigData->remoteIP, nasConfigData->remoteMountPoint, RETRY_LIMIT);
        // Also reached when the lock was obtained but each getClientInfo failed. The result stands
        // in nfs_status as a delay, with status and rpc_status 0.
        return {0, NFS4ERR_DELAY, 0};
    }

    if (*currentClientInfoRef == nullptr)
        return {-1, 0, 0};
    // Taken while the list lock is still held, so the record cannot be evicted and released
    // between finding it and counting this use.
    IncrementClientInfoReference(currentClientInfoRef);
    if (!pending)
        return {0, 0, 0};
    /* The new client ID is confirmed before any other start can find it. */
    *isSesionCreated = TRUE;
    // Uses the connection that getClientInfo has just given to the session. The list lock stays
    // held during this exchange with the server and is released on return.
    return CreateEstablishSession41(currentClientInfoRef, session->clnt, session, nasConfigData,
                                    sessionParams, stats);
}

/* ---- teardown ---- */

void DestroySession41(exNasPluginSession *session) {
    // Sends DESTROY_SESSION over the session's own connection, so it has to run before that
    // connection is taken down. The client ID and its record are not touched; their reference is
    // given up separately.
    CHECK_SESSION_MAGIC(session);
    // Sessions of another protocol version, or ones that never got a connection, have nothing on
    // the server to destroy.
    if (session->fsType == nullptr || strcmp(session->fsType, "NFS41") != 0 ||
        session->clnt == nullptr)
        return;
    COMPOUND4args *args = new_single_op_args(OP_DESTROY_SESSION);
    if (args == nullptr) {
        Panic("VeltraQZNasPlugin: OoM in populate_compound_args in DestroySession41\n");
        return;
    }
    args->argarray.argarray_val[0].nfs_argop4_u.opdestroy_session.dsa_sessionid =
        session->sessionid;
    if (finish_compound_args(args, 1)) {
        COMPOUND4res res;
        const nfs_resop4 *r;
        int32_t status;
        /* The outcome changes nothing. */
        send_single_op(session->clnt, args, &res, &r, &status);
        release_compound_res(session->clnt, &res);
    }
    cleanup_compound_args(args);
}

// Sends one DESTROY_CLIENTID over a connection of its own, because the shutdown path has only an
// address and no session whose connection it could borrow. The record is only read, and the caller
// must keep it alive during the call.
ret_code_t Destroy41Client(clientInfo *currentClientInfo, const char *remoteIP) {
    // Without a record or an address there is nothing to send. The all-zero result also ends the
    // retry loop of Destroy41ClientWithRetries.
    if (currentClientInfo == nullptr || remoteIP == nullptr)
        return {0, 0, 0};
    RpcClientOwner rpc;
    if (!rpc.create(remoteIP, NFS_PROG, NFS_VERS4, 1))
        return {-1, 0, 0};
    if (!use_unix_auth(rpc.client()))
        return {-1, 0, 0};

    COMPOUND4args *args = new_single_op_args(OP_DESTROY_CLIENTID);
    if (args == nullptr) {
        Panic("VeltraQZNasPlugin: OoM in populate_compound_args in Destroy41Client\n");
        return {-1, 0, 0};
    }
    args->argarray.argarray_val[0].nfs_argop4_u.opdestroy_clientid.dca_clientid =
        currentClientInfo->eir_clientid;
    ret_code_t result = {-1, 0, 0};
    if (finish_compound_args(args, 1)) {
        COMPOUND4res res;
        const nfs_resop4 *r;
        int32_t status;
        enum clnt_stat rpcStatus = send_single_op(rpc.client(), args, &res, &r, &status);
        // An RPC failure is put into status, which the retry loop tests first; an answer from the
        // server leaves status 0 and goes into nfs_status.
        result = rpcStatus != RPC_SUCCESS ? ret_code_t{(int32_t)rpcStatus, 0, 0}
                                          : ret_code_t{0, status, 0};
        release_compound_res(rpc.client(), &res);
    }
    cleanup_compound_args(args);
    return result;
}

// Repeats only while the server answers that the client ID is busy, for instance because sessions
// on it still exist. Success, other refusals and transport failures end it at once, and the last
// outcome is not reported.
void Destroy41ClientWithRetries(clientInfo *currentClientInfo, const char *remoteIP) {
    for (unsigned k = 0; k < DESTROY_CLIENT_RETRY_LIMIT; k++) {
        // The wait equals the attempt number: none before the first try and one second before the
        // second.
        sleep(k);
        ret_code_t r = Destroy41Client(currentClientInfo, remoteIP);
        if (r.status != 0 || r.nfs_status != NFS4ERR_CLIENTID_BUSY)
            return;
    }
}

// Gives up one reference to the record and, with markStale, first takes the record out of the list
// so that no later start finds it. isStaleOnServer says that the server has already forgotten the
// client ID, in which case no DESTROY_CLIENTID is sent. The caller must hold a reference and must
// not use the record afterwards.
void DecrementAndCheckForCleanUpClient(clientInfo *currentClientInfo, Bool markStale,
                                       Bool isStaleOnServer, const char *ip) {
    clientInfo *ci = currentClientInfo;
    LockDeadline deadline = lock_deadline_from_now();
    if (markStale) {
        MutexLock list;
        int failedWaits = list.waitWithRetries(&gClientInfoListLock, deadline);
        // Without the list lock the eviction is skipped, but the reference is still dropped at the
        // end.
        if (!list.held()) {
            Log("VeltraQZNasPlugin: Could not acquire global clientInfo list lock when evicting "
                "eir_clientid.clientid=%d, so_major_id_val=%s, eir_server_scope_val=%s \n",
                (int)ci->eir_clientid.clientid, ci->server_owner.so_major_id.so_major_id_val,
                ci->eir_server_scope.eir_server_scope_val);
        } else {
            // The lock order is list first, then record; CleanUpClients takes them in the same
            // order, and a reversed order elsewhere could deadlock.
            MutexLock record(&ci->clientInfoLock);
            // Several sessions may report the same client. Testing the flag under the lock lets
            // just the first one unlink the record and destroy the client ID; the others only drop
            // their references.
            if (!ci->isStale) {
                Log("VeltraQZNasPlugin: Evicting client info [%p] with eir_clientid.clientid=%d, "
                    "so_major_id_val=%s, eir_server_scope_val=%s in attempt %d \n",
                    (void *)ci, (int)ci->eir_clientid.clientid,
                    ci->server_owner.so_major_id.so_major_id_val,
                    ci->eir_server_scope.eir_server_scope_val, failedWaits);
                UnlinkEvictedClientInfo(ci);
                // Both locks go before the calls to the server, which may sleep and wait on the
                // network and would otherwise stall each start that needs the list.
                record.unlock();
                list.unlock();
                printClientInfoList();
                /* Outside every lock; the reference still held keeps ci. */
                if (!isStaleOnServer)
                    Destroy41ClientWithRetries(ci, ip);
            }
        }
    }
    // Comes after the last use of ci, because the record may be released once this reference is
    // gone.
    DropClientInfoReference(ci);
}

// Empties the client list and then the address list. The list lock is held throughout, the
// exchanges with the server included, so no start can find or add a record meanwhile.
void CleanUpClients(void) {
    MutexLock list(&gClientInfoListLock);
    clientInfo *ci = gClientInfoHead;
    while (ci != nullptr) {
        // Read in advance, because the record is unlinked and freed before the loop moves on.
        clientInfo *next = ci->next;
        {
            // The inner block ends the record lock before the record is freed, since the mutex is
            // part of the record itself.
            MutexLock record(&ci->clientInfoLock);
            __atomic_store_n(&ci->isStale, TRUE, __ATOMIC_RELEASE);
            Log("VeltraQZNasPlugin: Evicting client info [%p] at shutdown with "
                "eir_clientid.clientid=%d, so_major_id_val=%s, eir_server_scope_val=%s \n",
                (void *)ci, (int)ci->eir_clientid.clientid,
                ci->server_owner.so_major_id.so_major_id_val,
                ci->eir_server_scope.eir_server_scope_val);
            unlink_node(&gClientInfoHead, ci);
        }
        // The address has to be looked up before ForgetClientInfoAddresses cuts the link between
        // the address records and this client.
        Destroy41ClientWithRetries(ci, getFirstIPForClient(ci));
        if (ci->refCount > 0)
            Warning("VeltraQZNasPlugin: Freeing client info with eir_clientid.clientid=%d, "
                    "so_major_id_val=%s, eir_server_scope_val=%s with non-zero refCount=%d \n",
                    (int)ci->eir_clientid.clientid, ci->server_owner.so_major_id.so_major_id_val,
                    ci->eir_server_scope.eir_server_scope_val, (int)ci->refCount);
        /* Its address records are released after the last client record;
         * the look-ups for the records after it must not read this one. */
        ForgetClientInfoAddresses(ci);
        FreeClientInfoObject(ci);
        ci = next;
    }
    gClientInfoHead = nullptr;

    // Taken only after the client records are gone, with the list lock still held, which makes the
    // order client list first, then addresses.
    MutexLock addresses(&gIPInfoListLock);
    ipInfo *entry = gIPInfoHead;
    while (entry != nullptr) {
        // As above, the successor is saved before the entry that holds it is freed.
        ipInfo *next = entry->next;
        Log("VeltraQZNasPlugin: Freeing info for IP %s\n", entry->remoteIP);
        FreeIPInfoObject(entry);
        entry = next;
    }
    // Leaves an empty list behind, so a later look-up does not follow a freed entry.
    gIPInfoHead = nullptr;
}
