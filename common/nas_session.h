/* The per-datastore session record, shared by the session registry above
 * and the protocol operations of both NFS versions below it. */
#ifndef NAS_SESSION_H
#define NAS_SESSION_H

#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <rpc/rpc.h>

#include "mount.h"
#include "nas_log.h"
#include "nfs41_prot.h"
#include "ret_code.h"
#include "sequence_slot.h"
#include "request_gate.h"
#include "tunables.h"
#include "vixDiskLibNasPlugin.h"
#include "wire_value.h"

#define SESSION_MAGIC 0x1A5B6C7E9F193832ULL

/* Stops the process whatever NDEBUG says: a session identifier that does
 * not name a live session is a programming error of the host. */
#define CHECK_SESSION_MAGIC(session)                                                               \
    do {                                                                                           \
        if ((session)->magic != SESSION_MAGIC)                                                     \
            plugin_assert_fail("session->magic == 0x1A5B6C7E9F193832LL", __FILE__, __LINE__,       \
                               __func__);                                                          \
    } while (0)

/* What CREATE_SESSION granted for the fore channel of an NFSv4.1 session;
 * zero: nothing known (no limit is applied). */
struct ChannelLimits41 {
    uint32_t maxOperations;
    uint32_t maxRequests;
    uint32_t maxRequestSize;
    uint32_t maxResponseSize;
};

struct NfsVersionOps;

struct exNasPluginSession {
    uint64_t magic;
    const NfsVersionOps *version; /* chosen once, at the session's start */
    CLIENT *clnt;
    char *fsType;
    char *remoteIP;
    char *remoteMountPoint;
    char *localMountPoint;
    int localMPLen;
    struct timeval timeout;
    fhandle3 rootFH;
    int cin_sock;
    /* Held by every request on the session (shared), alone by a request
     * that replaces the session's records, waited out by the end. */
    SessionGate sessionLock;
    SlotTable41 sequence_id; /* NFSv4.1: the slots and their sequence values */
    sessionid4 sessionid;
    /* NFSv4.1: a reply contradicted its request, or a re-establishment
     * failed, so the array's slots may hold values this record no longer
     * knows; nothing is sent on the session before it is re-established.
     * Read and set with atomic access: requests side by side see it. */
    bool needsNewSession;
    /* NFSv4.1: how many times the session's records were replaced by a
     * re-establishment (tried or done), and the outcome of the last one;
     * both change only while one request has the record alone. A request
     * that saw an older count finds its loss dealt with. */
    uint32_t generation;
    ret_code_t lastRecovery;
    /* NFSv4.1: while set, the thread (reestablisher) that has the record
     * alone to re-establish it; its own requests on the new session go
     * ahead. Atomic access. */
    bool reestablishing;
    pthread_t reestablisher;
    ChannelLimits41 granted; /* NFSv4.1: the session's fore channel */
    exNasPluginSession *next;
    exNasPluginSession *prev;
    /* NFSv4.1: the connection of clnt (CLGET_CONNECTION_ID) that the last
     * CREATE_SESSION or SEQUENCE reached, bound to the session by it
     * (atomic access: requests side by side note it). */
    unsigned boundConnection;
};

extern const struct timeval exDefaultTimeout;

/* Fills the record from the host's records (an NFSv4.1 session keeps the
 * export's first component and starts its sequence at 1; an NFSv3 one the
 * whole export path). VIX_E_OUT_OF_MEMORY when a text cannot be copied. */
VixError CreateSessionObject(exNasPluginSession *session,
                             const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                             const VixDiskLibNasPluginSessionParams *sessionParams);
VixError InitSessionObject3(exNasPluginSession *session,
                            const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                            const VixDiskLibNasPluginSessionParams *sessionParams);

/* The record's fields in one log line (not when isDebug is set). */
void print_session_params(exNasPluginSession *session, int isDebug);

#endif
