/* NFSv4.1 client state: the client records shared by every session to one
 * server-side client, their index by server address, and the exchanges
 * that register, confirm, use and take down a client.
 *
 * Locks, always taken in this order: gClientInfoListLock (the client list,
 * held across a whole find-or-register step), a record's clientInfoLock
 * (its csa_sequence, reclaim_completed, isStale and refCount), then
 * gIPInfoListLock (the address list). */
#ifndef NFS41_CLIENT_H
#define NFS41_CLIENT_H

#include "pluginInt.h"

struct StageStats;

/* One client identity that a server issued to this plug-in. The owner,
 * major ID and scope hold at most 1024 bytes (the protocol's limit)
 * followed by a zero byte, so they print as text. */
struct clientInfo {
    client_owner4 eia_clientowner; /* as sent in EXCHANGE_ID */
    clientid4 eir_clientid;
    server_owner4 server_owner;
    server_scope4 eir_server_scope;
    sequenceid4 csa_sequence; /* what the next CREATE_SESSION sends */
    pthread_mutex_t clientInfoLock;
    Bool reclaim_completed;
    Bool isStale;     /* evicted: out of the list, no start may use it */
    int32_t refCount; /* session starts in progress that hold it */
    clientInfo *next;
    clientInfo *prev;
};

/* One server address, as the host names it, mapped to a client record. */
struct ipInfo {
    char *remoteIP;    /* owned */
    clientInfo *cinfo; /* not owned */
    ipInfo *next;
    ipInfo *prev;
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
void print_client_info(clientInfo *ci);
void printClientInfoList(void);

/* ---- session creation (nfs41_session.cpp) ---- */
ret_code_t CreateEstablishSession41(clientInfo **currentClientInfo, CLIENT *clnt,
                                    exNasPluginSession *session,
                                    const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                                    const VixDiskLibNasPluginSessionParams *sessionParams,
                                    StageStats *stats);
channel_attrs4 *getChannel(void);
ret_code_t CreateSession41(const char *remoteIP, clientInfo **currentClientInfo,
                           exNasPluginSession *session, StageStats *stats);

/* ---- lookup, registration and teardown (nfs41_client.cpp) ---- */
ret_code_t CreateClientAndConfirmSession(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                                         const VixDiskLibNasPluginSessionParams *sessionParams,
                                         clientInfo **currentClientInfoRef,
                                         exNasPluginSession *session, StageStats *stats,
                                         Bool isRecreateClient, Bool *isSesionCreated);
VixError getClientInfo(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                       const VixDiskLibNasPluginSessionParams *sessionParams,
                       clientInfo **currentClientInfoRef, exNasPluginSession *session,
                       StageStats *stats, Bool isCreate, Bool *isClientConfirmationPending);
ret_code_t CreateClient41(clientInfo **currentClientInfo, CLIENT *clnt, const char *remoteIP,
                          Bool *isClientConfirmed);
void DecrementAndCheckForCleanUpClient(clientInfo *currentClientInfo, Bool markStale,
                                       Bool isStaleOnServer, const char *ip);
ret_code_t Destroy41Client(clientInfo *currentClientInfo, const char *remoteIP);
void Destroy41ClientWithRetries(clientInfo *currentClientInfo, const char *remoteIP);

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
