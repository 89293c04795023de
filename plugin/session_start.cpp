/* Start and end of a datastore session. */
#include <stdlib.h>
#include <string.h>

#include "nfs_version.h"
#include "pluginInt.h"
#include "rpc_client.h"
#include "stage_stats.h"
#include "vaai_utils.h"

// Starts and ends a datastore session, whose ID for the host is the address of its record.
// VeltraQZNas_StartSession checks the host's parameters, lets the start function of the NFS
// version fill a zeroed record, and either registers that record or cleans it up. The NFSv3 flow
// sets up the record, connects and pings the NFS service, then asks the MOUNT service for the
// export's root handle. Its steps return at the first failure without undoing earlier ones, since
// the record's cleanup belongs to VeltraQZNas_StartSession.
static VixError mount_export(exNasPluginSession *session, const char *exportPath,
                             StageStats *stats) {
    // Local, unlike the NFS client that the session takes over: once the root handle is copied,
    // nothing needs the MOUNT client.
    RpcClientOwner mount;
    bool created =
        mount.create(session->remoteIP, MOUNTPROG, MOUNT_V3, 2, 0, attempt_ms_of(session->timeout));
    add_stage_stats(stats, "create_mount_clnt");
    if (!created) {
        Warning("VeltraQZNasPlugin:could not create RPC mount client for the remote host %s.\n",
                session->remoteIP);
        return VIX_E_FAIL;
    }
    if (!use_unix_auth_or_warn(mount.client()))
        return VIX_E_FAIL;
    return mount_root_handle(session, mount.client(), exportPath, stats);
}

// Asks for the export's handle and keeps a copy in session->rootFH. The client stays the caller's,
// and exportPath is only read.
VixError mount_root_handle(exNasPluginSession *session, CLIENT *mclnt, const char *exportPath,
                           StageStats *stats) {
    mountres3 res;
    // Null pointers in the result make the XDR decoder allocate the handle itself, and leave
    // clnt_freeres nothing to free if the call fails before decoding.
    memset(&res, 0, sizeof res);
    dirpath path = (dirpath)exportPath;
    enum clnt_stat status = mountproc3_mnt_3(&path, &res, mclnt);
    add_stage_stats(stats, "mount");

    VixError ret;
    if (status != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin: could not mount %s on host %s; status: (RPC=%d NFS=%d).\n",
                session->remoteMountPoint, session->remoteIP, (int)status, -1);
        // The RPC status goes first and the MOUNT status third: a refusal with MNT3ERR_NOENT (2)
        // becomes MakeVixError(0, 0, 2, fsType) in the next branch.
        ret = MakeVixError(status, 0, -1, session->fsType);
    } else if (wire_value(res.fhs_status) != MNT3_OK) {
        Warning("VeltraQZNasPlugin: could not mount %s on host %s; status: (RPC=%d NFS=%d).\n",
                session->remoteMountPoint, session->remoteIP, 0, (int)wire_value(res.fhs_status));
        ret = MakeVixError(0, 0, wire_value(res.fhs_status), session->fsType);
    } else if (res.mountres3_u.mountinfo.fhandle.fhandle3_len == 0) {
        /* No handle, no walk: a session could do nothing. */
        Warning("VeltraQZNasPlugin: could not mount %s on host %s; the server returned an empty "
                "file handle.\n",
                session->remoteMountPoint, session->remoteIP);
        ret = VIX_E_FAIL;
    } else {
        fhandle3 *fh = &res.mountres3_u.mountinfo.fhandle;
        ret = VIX_OK;
        session->rootFH.fhandle3_val = (char *)malloc(fh->fhandle3_len);
        if (session->rootFH.fhandle3_val == nullptr) {
            ret = VIX_E_OUT_OF_MEMORY;
        } else {
            memcpy(session->rootFH.fhandle3_val, fh->fhandle3_val, fh->fhandle3_len);
            // Set only after the bytes are in place, so a failed malloc leaves the length as it
            // was.
            session->rootFH.fhandle3_len = fh->fhandle3_len;
            // Borrows the session's bytes for printing; there is nothing to free.
            nfs_fh3 root;
            root.data.data_len = session->rootFH.fhandle3_len;
            root.data.data_val = session->rootFH.fhandle3_val;
            veltra_printfh(root);
        }
    }

    // Reached from every branch. It frees the decoded handle, which is why the session needs its
    // own copy.
    clnt_freeres(mclnt, XDRPROC(xdr_mountres3), (caddr_t)&res);
    return ret;
}

VixError CreateSessionFlow(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                           const VixDiskLibNasPluginSessionParams *sessionParams,
                           exNasPluginSession *session, StageStats *stats) {
    if (session == nullptr)
        return VIX_E_OUT_OF_MEMORY;
    // Comes first because the later steps read the address and timeout from the session. Whatever
    // its failure, the caller sees out of memory.
    if (InitSessionObject3(session, nasConfigData, sessionParams) != VIX_OK)
        return VIX_E_OUT_OF_MEMORY;

    RpcClientOwner nfs;
    bool created =
        nfs.create(session->remoteIP, NFS_PROGRAM, NFS_V3, 1, 0, attempt_ms_of(session->timeout));
    add_stage_stats(stats, "create_clnt");
    if (!created)
        return VIX_E_FAIL;
    /* From here the session record releases them, whatever happens. */
    nfs.handTo(&session->clnt, &session->cin_sock);
    allow_session_connections(session->clnt);
    if (!use_unix_auth_or_warn(session->clnt))
        return VIX_E_FAIL;

    // The NULL procedure carries no arguments or results, so success shows just that the server
    // answers NFSv3 calls, before any mount is tried.
    enum clnt_stat status = clnt_call(session->clnt, NFSPROC3_NULL, XDRPROC(xdr_void), nullptr,
                                      XDRPROC(xdr_void), nullptr, session->timeout);
    add_stage_stats(stats, "ping_server");
    if (status != RPC_SUCCESS) {
        Warning("VeltraQZNasPlugin: could not connect to the remote host %s; \n   prog %d version "
                "%d proc %d; status %d %s.\n",
                session->remoteIP, NFS_PROGRAM, NFS_V3, NFSPROC3_NULL, (int)status,
                clnt_sperror(session->clnt, " "));
        return VIX_E_HOST_CONNECTION_LOST;
    }

    return mount_export(session, nasConfigData->remoteMountPoint, stats);
}

extern "C" VixError
VeltraQZNas_StartSession(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                         const VixDiskLibNasPluginSessionParams *sessionParams,
                         VixDiskLibNasPluginSessionID *sessionID) noexcept {
    // The refusals up to the version check leave *sessionID untouched; a start that fails later
    // leaves it 0.
    if (nasConfigData == nullptr || sessionID == nullptr)
        return VIX_E_INVALID_ARG;
    if (nasConfigData->remoteIP == nullptr || nasConfigData->remoteMountPoint == nullptr)
        return VIX_E_NOT_SUPPORTED;
    /* Every later step reads these two. */
    if (nasConfigData->fsType == nullptr || nasConfigData->localMountPoint == nullptr)
        return VIX_E_INVALID_ARG;
    const NfsVersionOps *version = nfs_version_of(nasConfigData->fsType);
    if (version == nullptr) {
        Warning("VeltraQZNasPlugin: This NFS version is not supported for session request %s %s "
                "%s %s %d \n",
                nasConfigData->remoteIP, nasConfigData->remoteMountPoint,
                nasConfigData->localMountPoint, nasConfigData->fsType,
                (int)nasConfigData->fsVersion);
        return VIX_E_NOT_SUPPORTED;
    }

    // Zeroed so that cleanup after an early failure finds null pointers and zero lengths for
    // whatever was not reached.
    exNasPluginSession *session = (exNasPluginSession *)calloc(1, sizeof *session);
    StageStats stats;
    init_stage_stats(&stats);
    *sessionID = 0;

    if (session != nullptr)
        session->version = version;
    // Also called when calloc failed: CreateSessionFlow and CreateSessionFlow41 turn a null
    // session into VIX_E_OUT_OF_MEMORY, and the outcome still gets logged.
    VixError ret = version->start(nasConfigData, sessionParams, session, &stats);
    if (session != nullptr && ret == VIX_OK) {
        *sessionID = (VixDiskLibNasPluginSessionID)(uintptr_t)session;
        InsertSession(session, &stats);
        add_stage_stats(&stats, "insert_session");
    } else if (session != nullptr) {
        // This record was never inserted, so it is cleaned directly instead of going through
        // FreeSession.
        CleanSessionObject(session);
    }

    char statsLog[STATS_LOG_SIZE];
    statsLog[0] = '\0';
    get_stage_stats_log(&stats, statsLog);
    // The texts come from nasConfigData because the session may be null or already cleaned up
    // here; only its pointer value is printed.
    Log("VeltraQZNasPlugin: session creation call for session %p [remote IP %s, remote mount %s, "
        "NFS version %s] completed in %ldms: %s with ret %d \n",
        (void *)session, nasConfigData->remoteIP, nasConfigData->remoteMountPoint,
        nasConfigData->fsType, (long)stats.total_time_elapsed, statsLog, (int)ret);
    return ret;
}

// Turns the ID straight back into the record's address; 0, the value a failed start leaves, is
// refused.
extern "C" VixError VeltraQZNas_EndSession(VixDiskLibNasPluginSessionID sessionID) noexcept {
    if (sessionID == 0)
        return VIX_E_INVALID_ARG;
    FreeSession((exNasPluginSession *)(uintptr_t)sessionID);
    return VIX_OK;
}
