/* Shared declarations of the plug-in: constants, the result triple, the
 * session record and the functions that the modules call in each other. */
#ifndef PLUGIN_INT_H
#define PLUGIN_INT_H

#include "clnt_create.h"
#include "host_identity.h"
#include "nas_log.h"
#include "nas_session.h"
#include "ret_code.h"
#include "rpc_client.h"
#include "tunables.h"
#include "vixDiskLibNasPlugin.h"

struct StageStats;

/* ---- lifecycle (plugin.cpp) ---- */
extern uint32_t gUseCount;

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
void InsertSession(exNasPluginSession *session, StageStats *stats);
void RemoveSession(exNasPluginSession *session);
void FreeSession(exNasPluginSession *session);
void CleanSessionObject(exNasPluginSession *session);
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

/* ---- primitive dispatch (primitives.cpp) ---- */
VixError VeltraQZNasVaaiSupport(exNasPluginSession *srcSession);

#endif
