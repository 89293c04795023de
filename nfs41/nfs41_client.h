/* NFSv4.1 client state: the client records shared by every session to one
 * server-side client, their index by server address, and the exchanges
 * that register, confirm, use and take down a client.
 *
 * Locks, always taken in this order: gClientInfoListLock (the client list,
 * the address list's membership and the registrations under way; held
 * only for look-ups and listing, never across an exchange with an array),
 * a record's clientInfoLock
 * (its csa_sequence, reclaim_completed, isStale and refCount), then
 * gIPInfoListLock (the address list). */
#ifndef NFS41_CLIENT_H
#define NFS41_CLIENT_H

#include "nas_session.h"
#include "vixDiskLibNasPlugin.h"

extern pthread_mutex_t gClientInfoListLock;
extern pthread_mutex_t gIPInfoListLock;

struct StageStats;

struct LockDeadline;

/* One client identity that a server issued to this plug-in. The owner,
 * major ID and scope hold at most 1024 bytes (the protocol's limit)
 * followed by a zero byte, so they print as text. */
struct clientInfo {
    client_owner4 eia_clientowner; /* as sent in EXCHANGE_ID */
    clientid4 eir_clientid;
    server_owner4 server_owner;
    server_scope4 eir_server_scope;
    sequenceid4 csa_sequence; /* what the next CREATE_SESSION sends */
    pthread_mutex_t clientInfoLock; /* held briefly, never across an exchange */
    Bool reclaim_completed;
    Bool isStale;     /* evicted: out of the list, no start may use it */
    int32_t refCount; /* session starts in progress that hold it */
    clientInfo *next;
    clientInfo *prev;
    /* Held across CREATE_SESSION and RECLAIM_COMPLETE, so that the
     * sessions under one client ID are created one at a time with
     * consecutive csa_sequence values, while the record's other users
     * (references, eviction, adoption) never wait for the array. Zero
     * filled, it is a ready mutex. */
    pthread_mutex_t sessionCreateLock;
};

/* One server address, as the host names it, mapped to a client record. */
struct ipInfo {
    char *remoteIP;    /* owned */
    clientInfo *cinfo; /* not owned */
    ipInfo *next;
    ipInfo *prev;
};

/* An address whose client is being registered. The EXCHANGE_ID and the
 * first session that confirms the new client ID run outside
 * gClientInfoListLock, so that an array that is slow or silent holds up
 * only the starts towards that address: they wait for the mark to go (and
 * then find the new record), instead of registering a second time. Marks
 * are guarded by gClientInfoListLock. */
struct clientRegistration {
    const char *remoteIP; /* the registrant's own text, which outlives the mark */
    clientInfo *pending;  /* the new record, until it is listed */
    clientRegistration *next;
    clientRegistration *prev;
};

extern clientInfo *gClientInfoHead;
extern ipInfo *gIPInfoHead;

/* ---- registry (nfs41_registry.cpp): lists, identity, references ---- */
Bool isClientInfoObjectEqual(clientInfo *object1, clientInfo *object2);
/* With gClientInfoListLock held: links *newObject at the head, or returns
 * the listed record equal to it after it has taken the new record's
 * csa_sequence (under its own lock). */
clientInfo *InsertClientInfo(clientInfo **newObject);
void InsertIPInfo(ipInfo *entry);
/* A new address record with its own copy of remoteIP; null when memory
 * is short. */
ipInfo *NewIPInfoObject(const char *remoteIP, clientInfo *cinfo);
void FreeIPInfoObject(ipInfo *entry);
/* The client record of the newest address record with exactly this text. */
clientInfo *FindClientInfoByIP(const char *remoteIP);
void IncrementClientInfoReference(clientInfo **currentClientInfo);
/* Drops one reference; a stale record whose last reference this was is
 * released. */
void DropClientInfoReference(clientInfo *ci);
/* With gClientInfoListLock and ci's clientInfoLock held: marks ci stale and
 * unlinks it and every address record of an equal identity, which are
 * released. */
void UnlinkEvictedClientInfo(clientInfo *ci);
/* Address records that point at ci point at nothing afterwards, so that
 * walks of the address list no longer read ci once it is released. */
void ForgetClientInfoAddresses(clientInfo *ci);
/* Destroys the record's lock and releases it. */
void FreeClientInfoObject(clientInfo *ci);
char *getFirstIPForClient(clientInfo *ci);

/* ---- registrations under way (nfs41_registry.cpp), with
 * gClientInfoListLock held ---- */
clientRegistration *FindRegistrationByIP(const char *remoteIP);
/* A registration other than except whose pending record is equal to ci. */
clientRegistration *FindRegistrationOfIdentity(clientInfo *ci, const clientRegistration *except);
/* Waits until some registration ends, gClientInfoListLock released
 * meanwhile and held again on return; false once the deadline passed. */
bool WaitForRegistration(const LockDeadline &deadline);

/* This caller's registration of one address, from the look-up that found
 * neither a record nor another registration until the new record is
 * listed (publish) or the registration is given up (end, or the mark's
 * end of scope). Ending takes gClientInfoListLock itself: a mark must not
 * end while its owner holds that lock. */
class RegistrationMark {
  public:
    RegistrationMark() = default;
    ~RegistrationMark() { end(); }
    RegistrationMark(const RegistrationMark &) = delete;
    RegistrationMark &operator=(const RegistrationMark &) = delete;

    /* With gClientInfoListLock held. */
    void begin(const char *remoteIP);
    void hold(clientInfo *pending) { reg_.pending = pending; }
    clientRegistration *registration() { return active_ ? &reg_ : nullptr; }

    /* Lists the pending record (or the equal record already listed) with
     * an address record for the mark's address, then ends the mark. */
    clientInfo *publish();
    void end();

  private:
    clientRegistration reg_ = {};
    bool active_ = false;
};
void print_client_info(clientInfo *ci);
void printClientInfoList(void);

/* ---- session creation (nfs41_session.cpp) ---- */
ret_code_t CreateEstablishSession41(clientInfo **currentClientInfo, CLIENT *clnt,
                                    exNasPluginSession *session,
                                    const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                                    const VixDiskLibNasPluginSessionParams *sessionParams,
                                    StageStats *stats);
channel_attrs4 *getChannel(void);
/* The wait for the record's session-creation lock ends at deadline (a
 * re-establishment's: its request's), else LOCK_TIMEOUT_SECONDS from now. */
ret_code_t CreateSession41(const char *remoteIP, clientInfo **currentClientInfo,
                           exNasPluginSession *session, StageStats *stats,
                           const LockDeadline *deadline = nullptr);
/* Whether a CREATE_SESSION status says that the array no longer accepts
 * the client ID: the record is evicted and the client registered again. */
bool client_id_refused(int32_t nfsStatus);

/* ---- lookup and registration (nfs41_registration.cpp) ---- */
enum class ClientLookup { Found, Register, TimedOut };
/* With gClientInfoListLock held (released while it waits for another
 * registration of the address): the record listed for remoteIP, with a
 * reference taken (Found; when isCreate, looked for only after waiting
 * for another registration of the address), or the mark that
 * makes this caller the address's registrant (Register), or the deadline
 * passed while another registration of it was under way (TimedOut). */
ClientLookup find_client_or_mark(const char *remoteIP, bool isCreate, const LockDeadline &deadline,
                                 RegistrationMark *mark, clientInfo **found);
ret_code_t CreateClientAndConfirmSession(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                                         const VixDiskLibNasPluginSessionParams *sessionParams,
                                         clientInfo **currentClientInfoRef,
                                         exNasPluginSession *session, StageStats *stats,
                                         Bool isRecreateClient, Bool *isSesionCreated);
/* One find-or-register attempt under the caller's mark and deadline: the
 * record found (or registered) with a reference held and the session's RPC
 * client on VIX_OK; *isClientConfirmationPending when the new record still
 * needs its first session, which the mark keeps unlisted until publish. */
VixError getClientInfo(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                       const VixDiskLibNasPluginSessionParams *sessionParams,
                       clientInfo **currentClientInfoRef, exNasPluginSession *session,
                       StageStats *stats, Bool isCreate, Bool *isClientConfirmationPending,
                       const LockDeadline &deadline, RegistrationMark *mark);
/* EXCHANGE_ID on clnt into the zero-filled *currentClientInfo. On success
 * the caller holds a reference on *currentClientInfo: a listed record of
 * the same identity (adopted, *isClientConfirmed set) or the new record,
 * pending under mark. */
ret_code_t CreateClient41(clientInfo **currentClientInfo, CLIENT *clnt, const char *remoteIP,
                          Bool *isClientConfirmed, RegistrationMark *mark);

/* ---- teardown (nfs41_teardown.cpp) ---- */
void DestroySession41(exNasPluginSession *session);
void CleanUpClients(void);
/* deadlineMs (monotonic_ms, 0: none) bounds the DESTROY_CLIENTID of an
 * eviction: a request's re-establishment passes its own. */
void DecrementAndCheckForCleanUpClient(clientInfo *currentClientInfo, Bool markStale,
                                       Bool isStaleOnServer, const char *ip,
                                       int64_t deadlineMs = 0);
/* DESTROY_CLIENTID over a client of its own; with a deadline
 * (monotonic_ms, 0: none) everything it does ends by then. */
ret_code_t Destroy41Client(clientInfo *currentClientInfo, const char *remoteIP,
                           int64_t deadlineMs = 0);
/* The same once more while the server answers that the client is busy; a
 * failure is logged. */
void Destroy41ClientWithRetries(clientInfo *currentClientInfo, const char *remoteIP,
                                int64_t deadlineMs = 0);
/* Notes the connection that session's last exchange reached as bound. */
void note_session_connection(exNasPluginSession *session);

/* ---- COMPOUNDs of one operation (nfs41_single_op.cpp) ---- */
/* The status every result record begins with, whatever its operation. */
int32_t resop_status(const nfs_resop4 &r);
/* The reply's first result when it is a result of operation op. Otherwise
 * null, and *missing is the status to report instead: the COMPOUND's own
 * status, or NFS4ERR_SERVERFAULT when that is NFS4_OK, so that a reply
 * without the result asked for is never read as a success. */
const nfs_resop4 *first_result(const COMPOUND4res &res, nfs_opnum4 op, int32_t *missing);
/* A framed request whose first operation is op (its arguments still to
 * fill); null when memory is short. */
COMPOUND4args *new_single_op_args(nfs_opnum4 op);
/* Sends it (finished by the caller) into res, which the caller releases
 * in any case. On RPC_SUCCESS, *status is the operation's status (or what
 * first_result reports instead) and *result its result when there is one. */
enum clnt_stat send_single_op(CLIENT *clnt, COMPOUND4args *args, COMPOUND4res *res,
                              const nfs_resop4 **result, int32_t *status);

#endif
