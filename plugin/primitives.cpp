/* The host's offload requests: clone, space reservation, extended stat,
 * and the support query, dispatched to the session's NFS version. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "nfs_version.h"
#include "session_request.h"
#include "stage_stats.h"

// Turns each host request into a call through the session's version table. A request's session ID
// is cast back to the session record, its host path is cut down to the path below the export, and
// the version's function runs under a SessionRequest; a request that is not held ends as busy. The
// outcome goes into the host's result record and, with the elapsed time, into one log line. A
// clone may open a temporary source session for its own duration, and the support query takes the
// same route without a path.
#define OP_TEXT_SIZE 256

static exNasPluginSession *session_of(VixDiskLibNasPluginSessionID sessionID) {
    return (exNasPluginSession *)(uintptr_t)sessionID;
}

/* A host path belongs to a session when the session's mount point is
 * followed by "/" or by the end of the path; the rest is the path below
 * the export, or null when the path is not the session's. */
static const char *relative_path(const exNasPluginSession *session, const char *hostPath) {
    // With the mount point "/vols/ds1", "/vols/ds1/vm/a.vmdk" gives "vm/a.vmdk". "/vols/ds10/a"
    // has the same first nine characters, but the next one is "0", so it falls through to null.
    if (hostPath == nullptr)
        return nullptr;
    size_t len = (size_t)session->localMPLen;
    if (strncmp(hostPath, session->localMountPoint, len) != 0)
        return nullptr;
    // A mount point such as "/mnt/" has already consumed the separator, so "/mnt/a" gives "a" from
    // the second return; skipping one more character would lose the "a".
    bool mountEndsWithSlash = len > 0 && session->localMountPoint[len - 1] == '/';
    if (hostPath[len] == '/' && !mountEndsWithSlash)
        return hostPath + len + 1;
    // The mount point itself gives an empty string, not null, so callers take it as a valid path:
    // the export's root.
    if (hostPath[len] == '\0' || mountEndsWithSlash)
        return hostPath + len;
    return nullptr;
}

static VixError GetXStats(exNasPluginSession *session, const VixDiskLibNasPluginStatXParams *params,
                          char *op) {
    // Written before the path is checked, so that the caller's log line names the file even when
    // the request is refused. Text beyond 255 characters is cut off.
    snprintf(op, OP_TEXT_SIZE, "Statx op on -> %s", params->fileName);
    VixDiskLibNasPluginStatXResult *statXResult =
        (VixDiskLibNasPluginStatXResult *)params->common.result;
    const char *path = relative_path(session, params->fileName);
    if (path == nullptr)
        return VIX_E_INVALID_ARG;

    VixError result = session->version->statx(session, path, statXResult, op);

    /* A lazily zeroed file whose space is all allocated counts as eager. */
    if ((statXResult->allocType == VIXDISKLIB_NASPLUGIN_FILE_ALLOC_EZT ||
         statXResult->allocType == VIXDISKLIB_NASPLUGIN_FILE_ALLOC_LZT) &&
        statXResult->totalBytes == statXResult->allocedBytes)
        statXResult->allocType = VIXDISKLIB_NASPLUGIN_FILE_ALLOC_EZT;
    return result;
}

static VixError ReserveSpace(exNasPluginSession *session,
                             const VixDiskLibNasPluginResvSpaceParams *resSpaceParams, char *op) {
    snprintf(op, OP_TEXT_SIZE, "Rsrv-space op on -> %s", resSpaceParams->fileName);
    const char *path = relative_path(session, resSpaceParams->fileName);
    if (path == nullptr)
        return VIX_E_INVALID_ARG;

    // Declared outside the block so that it outlives the request: the request ends at the closing
    // brace, before the result is mapped.
    ret_code_t r;
    {
        SessionRequest request(session, session, op);
        if (!request.held())
            return SessionRequest::busy(session);
        r = session->version->reserve(session, path);
    }
    return result_of(r, session);
}

static VixError CloneFile(exNasPluginSession *srcSession, exNasPluginSession *dstSession,
                          const VixDiskLibNasPluginCloneFileParams *cloneParams, const char *op) {
    // Each name is checked against its own session, since the source may be on another datastore
    // with another mount point.
    const char *srcPath = relative_path(srcSession, cloneParams->srcFileName);
    const char *dstPath = relative_path(dstSession, cloneParams->dstFileName);
    if (srcPath == nullptr || dstPath == nullptr) {
        Warning("VeltraQZNasPlugin: clone/session parameters mismatch [source fileName %s, source "
                "session mount %s, target filename %s, target session mount %s]\n",
                cloneParams->srcFileName, srcSession->localMountPoint, cloneParams->dstFileName,
                dstSession->localMountPoint);
        return VIX_E_INVALID_ARG;
    }
    // One table serves both sessions in the call below, so they must share a version. Each version
    // has a single table, which makes comparing the pointers enough.
    if (srcSession->version != dstSession->version) {
        Warning("VeltraQZNasPlugin: src/target datastore NFS version mismatch [source version %s, "
                "target version %s]\n",
                srcSession->fsType, dstSession->fsType);
        return VIX_E_INVALID_ARG;
    }

    // One request covers both sessions for the whole clone. For a clone within one datastore the
    // two pointers are the same record.
    SessionRequest request(srcSession, dstSession, op);
    if (!request.held())
        return SessionRequest::busy(srcSession);
    ret_code_t r;
    bool_t dryRun = (cloneParams->cloneFlags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN) != 0;
    r = srcSession->version->clone(srcSession, dstSession, srcPath, dstPath, dryRun);
    return result_of(r, srcSession);
}

/* Returns false when a temporary source session could not be started: the
 * start has then written its own line and the result is final. */
static bool clone_primitive(exNasPluginSession *dstSession,
                            const VixDiskLibNasPluginCloneFileParams *cloneParams, char *op,
                            VixError *result) {
    snprintf(op, OP_TEXT_SIZE, "Clone op from %s -> %s", cloneParams->srcFileName,
             cloneParams->dstFileName);
    // Without the flag below, source and target are the same session and no temporary one is
    // opened.
    exNasPluginSession *srcSession = dstSession;
    VixDiskLibNasPluginSessionID srcSessionID = 0;
    if (cloneParams->cloneFlags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID) {
        VixDiskLibNasPluginSessionParams params;
        // The temporary session inherits the target's timeout, converted to milliseconds: 30 s and
        // 500000 us give 30 * 1000 + 500 = 30500. The cast makes the multiplication 64 bits wide.
        params.timeoutMS =
            (uint64_t)dstSession->timeout.tv_sec * 1000 + dstSession->timeout.tv_usec / 1000;
        *result = VeltraQZNas_StartSession(cloneParams->srcDataStoreInfo, &params, &srcSessionID);
        if (*result != VIX_OK)
            return false;
        srcSession = session_of(srcSessionID);
    }
    *result = CloneFile(srcSession, dstSession, cloneParams, op);
    // Ends the temporary session whether or not the clone succeeded. CloneFile has returned by
    // now, so its request no longer holds the session. An ID of 0 means that none was opened.
    if (srcSessionID != 0)
        VeltraQZNas_EndSession(srcSessionID);
    return true;
}

extern "C" void
VeltraQZNas_ExecPrimitive(VixDiskLibNasPluginSessionID sessionID,
                          const VixDiskLibNasPluginCommonParams *execParams) noexcept {
    // Taken before any work, so the logged time includes waiting for the session and starting a
    // temporary one.
    struct timeval entry = stage_clock_now();
    exNasPluginSession *session = session_of(sessionID);
    CHECK_SESSION_MAGIC(session);

    char op[OP_TEXT_SIZE] = {0};
    VixError result;
    // The ID tells which larger parameter structure execParams really points to; each case casts
    // to the matching one.
    switch (execParams->primitiveID) {
    case VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE:
        if (!clone_primitive(session, (const VixDiskLibNasPluginCloneFileParams *)execParams, op,
                             &result)) {
            // The status still has to reach the host here, because this return skips the common
            // ending along with its log line.
            execParams->result->status = result;
            return;
        }
        break;
    case VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE:
        result = ReserveSpace(session, (const VixDiskLibNasPluginResvSpaceParams *)execParams, op);
        break;
    case VIXDISKLIB_NASPLUGIN_PRIM_STATX:
        result = GetXStats(session, (const VixDiskLibNasPluginStatXParams *)execParams, op);
        break;
    default:
        // An unknown ID is answered and logged like the others, with this text in place of an
        // operation.
        snprintf(op, sizeof op, "-Invalid op-");
        result = VIX_E_NOT_SUPPORTED;
        break;
    }
    execParams->result->status = result;
    Log("VeltraQZNasPlugin: Exec primitive call %s completed in %ldms with result %d\n", op,
        (long)get_elapsed_milliseconds(entry), (int)result);
}

VixError VeltraQZNasVaaiSupport(exNasPluginSession *srcSession) {
    ret_code_t r;
    {
        SessionRequest request(srcSession, srcSession, "support check");
        if (!request.held())
            return SessionRequest::busy(srcSession);
        r = srcSession->version->support(srcSession);
    }
    return result_of(r, srcSession);
}

extern "C" VixError VeltraQZNas_SupportStatus(VixDiskLibNasPluginSessionID sessionID,
                                              VixDiskLibNasPluginPrimitiveID primitiveID) noexcept {
    exNasPluginSession *session = session_of(sessionID);
    CHECK_SESSION_MAGIC(session);
    // Unknown primitives are refused without asking the array. For the three known ones the ID
    // plays no further part: they share one support check.
    if (primitiveID != VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE &&
        primitiveID != VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE &&
        primitiveID != VIXDISKLIB_NASPLUGIN_PRIM_STATX)
        return VIX_E_NOT_SUPPORTED;
    // The host gets a yes or no: whatever else the check returns, a busy session included, becomes
    // VIX_E_NOT_SUPPORTED.
    return VeltraQZNasVaaiSupport(session) == VIX_OK ? VIX_OK : VIX_E_NOT_SUPPORTED;
}
