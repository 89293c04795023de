/* Shared declarations of the plug-in: constants, the result triple, the
 * session record and the functions that the modules call in each other. */
#ifndef PLUGIN_INT_H
#define PLUGIN_INT_H

#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <rpc/rpc.h>

#include "mount.h"
#include "nfs41_prot.h"
#include "vixDiskLibNasPlugin.h"
#include "wire_value.h"

#define PLUGIN_EXPORT __attribute__((visibility("default")))

#define CREATE_CLIENT_SESSION_RETRY_LIMIT 10
#define RETRY_LIMIT 5
#define LOCK_TIMEOUT_SECONDS 60
#define REQUEST_RETRY_DELAY 60
#define RETRY_WITH_ERROR 2
#define ALLOC_RETRY_DELAY 1

#define PLUGIN_VERSION "1.2.0"
#define PLUGIN_RELEASE_DATE "2023-08-31T00:00:00-00:00"
#define SESSION_MAGIC 0x1A5B6C7E9F193832ULL
#define STATS_LOG_SIZE 5540

/* Stops the process whatever NDEBUG says: a session identifier that does
 * not name a live session is a programming error of the host. */
#define CHECK_SESSION_MAGIC(session)                                                               \
    do {                                                                                           \
        if ((session)->magic != SESSION_MAGIC)                                                     \
            plugin_assert_fail("session->magic == 0x1A5B6C7E9F193832LL", __FILE__, __LINE__,       \
                               __func__);                                                          \
    } while (0)
#define PLUGIN_ASSERT(expr)                                                                        \
    do {                                                                                           \
        if (!(expr))                                                                               \
            plugin_assert_fail(#expr, __FILE__, __LINE__, __func__);                               \
    } while (0)

extern "C" [[noreturn]] void plugin_assert_fail(const char *expr, const char *file, int line,
                                                const char *func);

/* What CREATE_SESSION granted for the fore channel of an NFSv4.1 session;
 * zero: nothing known (no limit is applied). */
struct ChannelLimits41 {
    uint32_t maxOperations;
    uint32_t maxRequests;
    uint32_t maxRequestSize;
    uint32_t maxResponseSize;
};

/* Result of every protocol-level operation: {0, 0, 0} is success. */
typedef struct ret_code {
    int32_t status;     /* RPC status of a failed call, -1 for a local failure */
    int32_t nfs_status; /* nfsstat3 or nfsstat4 */
    int32_t rpc_status; /* RPC status, where the operation records it */
} ret_code_t;

/* The one success test of a result triple. */
inline bool ret_code_ok(const ret_code_t &rc) {
    return rc.status == 0 && rc.nfs_status == 0 && rc.rpc_status == 0;
}

struct exNasPluginSession {
    uint64_t magic;
    CLIENT *clnt;
    char *fsType;
    char *remoteIP;
    char *remoteMountPoint;
    char *localMountPoint;
    int localMPLen;
    struct timeval timeout;
    fhandle3 rootFH;
    int cin_sock;
    pthread_mutex_t sessionLock;
    int sequence_id;
    sessionid4 sessionid;
    /* While a request holds sessionLock: the absolute time on the realtime
     * clock by which it ends its waits, re-establishments and resends
     * (zero outside a request). */
    struct timespec requestDeadline;
    /* NFSv4.1: a reply contradicted its request, so the array's slot may
     * hold a value this record no longer knows; nothing is sent on the
     * session before it is re-established. */
    bool needsNewSession;
    ChannelLimits41 granted; /* NFSv4.1: the session's fore channel */
    exNasPluginSession *next;
    exNasPluginSession *prev;
    /* NFSv4.1: the connection of clnt (CLGET_CONNECTION_ID) that the last
     * CREATE_SESSION or SEQUENCE reached, bound to the session by it. */
    unsigned boundConnection;
};

struct StageStats;

/* ---- logging and lifecycle (plugin.cpp) ---- */
extern "C" {
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
}
char *get_IP(void);
char *get_IP_cached(void); /* get_IP, resolved at most every few seconds */
int64_t getRandomNumber64(void);
int64_t getSecondsFromDate(const char *dateStr);

extern uint32_t gUseCount;
extern VixDiskLibGenericLogFunc pluginLog, pluginWarning, pluginPanic;
extern char *G_CO_OWNER_ID;
extern int64_t G_CO_VERIFIER;
extern int64_t G_RELEASE_SECONDS;

/* ---- entry points (veltraQZNas.cpp and friends) ---- */
extern "C" {
VixError VeltraQZNas_PluginInit(VixDiskLibGenericLogFunc log, VixDiskLibGenericLogFunc warn,
                                VixDiskLibGenericLogFunc panic) noexcept;
void VeltraQZNas_PluginDone(void) noexcept;
VixError VeltraQZNas_StartSession(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                                  const VixDiskLibNasPluginSessionParams *sessionParams,
                                  VixDiskLibNasPluginSessionID *sessionID) noexcept;
VixError VeltraQZNas_EndSession(VixDiskLibNasPluginSessionID sessionID) noexcept;
void VeltraQZNas_ExecPrimitive(VixDiskLibNasPluginSessionID sessionID,
                               const VixDiskLibNasPluginCommonParams *execParams) noexcept;
VixError VeltraQZNas_SupportStatus(VixDiskLibNasPluginSessionID sessionID,
                                   VixDiskLibNasPluginPrimitiveID primitiveID) noexcept;
}

/* ---- crash report (crash_report.cpp) ---- */
void signal_segv(int signum, siginfo_t *info, void *ptr);

/* ---- result codes (error_map.cpp) ---- */
VixError MakeVixError(int rpcError, int nfsStatus, int mountError, const char *nfsVersion);
VixError MapRPCSuccessNFS3Error(int rpcError, int nfsStatus, int mountError);
VixError MapRPCSuccessNFS41Error(int rpcError, int nfsStatus);

/* ---- session registry (session.cpp) ---- */
extern exNasPluginSession *gSessionHead;
extern pthread_mutex_t gSessionListLock;
extern pthread_mutex_t gClientInfoListLock;
extern pthread_mutex_t gIPInfoListLock;
extern const struct timeval exDefaultTimeout;
VixError InitSessionObject3(exNasPluginSession *session,
                            const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                            const VixDiskLibNasPluginSessionParams *sessionParams);
VixError CreateSessionObject(exNasPluginSession *session,
                             const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                             const VixDiskLibNasPluginSessionParams *sessionParams);
void InsertSession(exNasPluginSession *session, StageStats *stats);
void RemoveSession(exNasPluginSession *session);
void FreeSession(exNasPluginSession *session);
void CleanSessionObject(exNasPluginSession *session);
void print_session_params(exNasPluginSession *session, int isDebug);
void InitListLocks(void);
void DestroyListLocks(void);

/* ---- session start and end (session_start.cpp) ---- */
VixError CreateSessionFlow(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                           const VixDiskLibNasPluginSessionParams *sessionParams,
                           exNasPluginSession *session, StageStats *stats);
VixError CreateSessionFlow41(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                             const VixDiskLibNasPluginSessionParams *sessionParams,
                             exNasPluginSession *session, StageStats *stats);
/* MNT of exportPath over the MOUNT client mclnt: the root handle into
 * session->rootFH, or the failure as a VixError (with its warning). */
VixError mount_root_handle(exNasPluginSession *session, CLIENT *mclnt, const char *exportPath,
                           StageStats *stats);

/* ---- NFSv4.1 teardown (nfs41_teardown.cpp) ---- */
void DestroySession41(exNasPluginSession *session);
void CleanUpClients(void);

/* ---- RPC clients (rpc/clnt_create.cpp) ---- */
CLIENT *ClntCreate(const char *remoteIP, unsigned long prog, unsigned long vers, int *in_sock,
                   bool_t last_attempt);
/* The same with the port look-up and the connection each within
 * timeoutMs rather than a call's 25 s (the session's time-out, or what is
 * left of a deadline). */
CLIENT *ClntCreateWithin(const char *remoteIP, unsigned long prog, unsigned long vers,
                         int *in_sock, bool_t last_attempt, int timeoutMs);

/* ---- primitive dispatch (primitives.cpp) ---- */
VixError VeltraQZNasVaaiSupport(exNasPluginSession *srcSession);

#endif
