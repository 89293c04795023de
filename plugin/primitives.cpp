/* The host's offload requests: clone, space reservation, extended stat,
 * and the support query, dispatched to the session's NFS version. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lock_guard.h"
#include "pluginInt.h"
#include "vaai_utils.h"

#define OP_TEXT_SIZE 256

static exNasPluginSession *session_of(VixDiskLibNasPluginSessionID sessionID) {
    return (exNasPluginSession *)(uintptr_t)sessionID;
}

static bool is_nfs41(const exNasPluginSession *session) {
    return strcmp(session->fsType, "NFS41") == 0;
}

/* A host path belongs to a session when the session's mount point is
 * followed by "/" or by the end of the path; the rest is the path below
 * the export, or null when the path is not the session's. */
static const char *relative_path(const exNasPluginSession *session, const char *hostPath) {
    if (hostPath == nullptr)
        return nullptr;
    size_t len = (size_t)session->localMPLen;
    if (strncmp(hostPath, session->localMountPoint, len) != 0)
        return nullptr;
    bool mountEndsWithSlash = len > 0 && session->localMountPoint[len - 1] == '/';
    if (hostPath[len] == '/' && !mountEndsWithSlash)
        return hostPath + len + 1;
    if (hostPath[len] == '\0' || mountEndsWithSlash)
        return hostPath + len;
    return nullptr;
}

static VixError result_of(ret_code_t r, const exNasPluginSession *session) {
    if (r.status != 0 || r.nfs_status != 0)
        return MakeVixError(r.status, r.nfs_status, 0, session->fsType);
    return VIX_OK;
}

namespace {

/* A request's hold on the session it goes through (and, for a clone, the
 * other one): each session's lock, waited for with timed waits that share
 * one deadline, LOCK_TIMEOUT_SECONDS after the request began, so that no
 * host call queues behind a slow one for longer. Two sessions are locked
 * in the order of their addresses, so that clones in opposite directions
 * never wait for each other. While held, the deadline is the sessions'
 * request deadline, which re-establishing a session and resending share. */
class SessionRequest {
  public:
    SessionRequest(exNasPluginSession *a, exNasPluginSession *b, const char *what)
        : deadline_(lock_deadline_from_now()) {
        exNasPluginSession *first = a, *second = b == a ? nullptr : b;
        if (second != nullptr && (uintptr_t)second < (uintptr_t)first) {
            first = b;
            second = a;
        }
        if (!take(first, what) || (second != nullptr && !take(second, what))) {
            release();
            return;
        }
        held_ = true;
    }
    ~SessionRequest() { release(); }
    SessionRequest(const SessionRequest &) = delete;
    SessionRequest &operator=(const SessionRequest &) = delete;

    bool held() const { return held_; }
    /* The result of a request that could not get its session in time:
     * nothing was sent, as for a call that timed out. */
    static VixError busy(const exNasPluginSession *session) {
        return result_of({RPC_TIMEDOUT, 0, 0}, session);
    }

  private:
    bool take(exNasPluginSession *session, const char *what) {
        MutexLock &lock = locks_[count_];
        if (lock.waitWithRetries(&session->sessionLock, deadline_) == RETRY_LIMIT) {
            Warning("VeltraQZNasPlugin: %s%s: session [%p] to server %s for datastore %s still "
                    "busy after %d s; nothing sent\n",
                    is_nfs41(session) ? "[NFSv4.1] " : "", what, (void *)session, session->remoteIP,
                    session->remoteMountPoint, LOCK_TIMEOUT_SECONDS);
            return false;
        }
        sessions_[count_++] = session;
        session->requestDeadline = deadline_.at;
        return true;
    }
    void release() {
        while (count_ > 0) {
            count_--;
            sessions_[count_]->requestDeadline = {0, 0};
            locks_[count_].unlock();
        }
    }

    LockDeadline deadline_;
    MutexLock locks_[2];
    exNasPluginSession *sessions_[2] = {nullptr, nullptr};
    int count_ = 0;
    bool held_ = false;
};

} // namespace

static VixError LookupFH(exNasPluginSession *session, const char *pathName, bool_t create,
                         int createFlags, VixDiskLibNasPluginStatXResult *statXResult,
                         const char *op) {
    (void)createFlags;
    VixError result;
    if (is_nfs41(session)) {
        uint64_t size = 0, used = 0;
        ret_code_t r;
        {
            SessionRequest request(session, session, op);
            if (!request.held())
                return SessionRequest::busy(session);
            r = veltra_lookup_41(pathName, session, &size, &used, &statXResult->allocType);
        }
        result = result_of(r, session);
        if (result == VIX_OK) {
            statXResult->totalBytes = size;
            statXResult->allocedBytes = used;
            statXResult->uniqueBytes = used;
        }
        return result;
    }

    nfs_fh3 *fh = (nfs_fh3 *)calloc(1, sizeof *fh);
    fattr3 *attributes = (fattr3 *)calloc(1, sizeof *attributes);
    if (fh == nullptr || attributes == nullptr) {
        free(fh);
        free(attributes);
        return VIX_E_OUT_OF_MEMORY;
    }
    ret_code_t r;
    {
        SessionRequest request(session, session, op);
        if (!request.held()) {
            free(fh);
            free(attributes);
            return SessionRequest::busy(session);
        }
        r = veltra_estat(pathName, create, fh, attributes, session->clnt, session->rootFH, FALSE,
                         &statXResult->allocType, session->remoteMountPoint);
    }
    result = result_of(r, session);
    if (result == VIX_OK) {
        statXResult->totalBytes = attributes->size;
        statXResult->allocedBytes = attributes->used;
        statXResult->uniqueBytes = attributes->used;
    }
    free(fh->data.data_val);
    free(fh);
    free(attributes);
    return result;
}

static VixError GetXStats(exNasPluginSession *session, const VixDiskLibNasPluginStatXParams *params,
                          char *op) {
    snprintf(op, OP_TEXT_SIZE, "Statx op on -> %s", params->fileName);
    VixDiskLibNasPluginStatXResult *statXResult =
        (VixDiskLibNasPluginStatXResult *)params->common.result;
    const char *path = relative_path(session, params->fileName);
    if (path == nullptr)
        return VIX_E_INVALID_ARG;

    VixError result = LookupFH(session, path, FALSE, 0, statXResult, op);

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

    ret_code_t r;
    {
        SessionRequest request(session, session, op);
        if (!request.held())
            return SessionRequest::busy(session);
        r = is_nfs41(session) ? veltra_reserve_space_41(path, session)
                              : veltra_reserve_space(path, session->clnt, session->rootFH,
                                                     session->remoteMountPoint);
    }
    return result_of(r, session);
}

static VixError CloneFile(exNasPluginSession *srcSession, exNasPluginSession *dstSession,
                          const VixDiskLibNasPluginCloneFileParams *cloneParams, const char *op) {
    const char *srcPath = relative_path(srcSession, cloneParams->srcFileName);
    const char *dstPath = relative_path(dstSession, cloneParams->dstFileName);
    if (srcPath == nullptr || dstPath == nullptr) {
        Warning("VeltraQZNasPlugin: clone/session parameters mismatch [source fileName %s, source "
                "session mount %s, target filename %s, target session mount %s]\n",
                cloneParams->srcFileName, srcSession->localMountPoint, cloneParams->dstFileName,
                dstSession->localMountPoint);
        return VIX_E_INVALID_ARG;
    }
    if (strcmp(srcSession->fsType, dstSession->fsType) != 0) {
        Warning("VeltraQZNasPlugin: src/target datastore NFS version mismatch [source version %s, "
                "target version %s]\n",
                srcSession->fsType, dstSession->fsType);
        return VIX_E_INVALID_ARG;
    }

    SessionRequest request(srcSession, dstSession, op);
    if (!request.held())
        return SessionRequest::busy(srcSession);
    ret_code_t r;
    bool_t dryRun = (cloneParams->cloneFlags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN) != 0;
    if (is_nfs41(srcSession)) {
        /* A dry run checks and never clones, over NFSv4.1 as over NFSv3. */
        r = dryRun
                ? veltra_clonefile_dry_run_41(srcPath, dstPath, srcSession,
                                              dstSession->remoteMountPoint)
                : veltra_clonefile_41(srcPath, dstPath, srcSession, dstSession->remoteMountPoint);
    } else {
        r = veltra_clonefile(srcPath, dstPath, srcSession->clnt, srcSession->rootFH,
                             dstSession->clnt, dstSession->rootFH, dryRun,
                             srcSession->remoteMountPoint);
    }
    return result_of(r, srcSession);
}

/* Returns false when a temporary source session could not be started: the
 * start has then written its own line and the result is final. */
static bool clone_primitive(exNasPluginSession *dstSession,
                            const VixDiskLibNasPluginCloneFileParams *cloneParams, char *op,
                            VixError *result) {
    snprintf(op, OP_TEXT_SIZE, "Clone op from %s -> %s", cloneParams->srcFileName,
             cloneParams->dstFileName);
    exNasPluginSession *srcSession = dstSession;
    VixDiskLibNasPluginSessionID srcSessionID = 0;
    if (cloneParams->cloneFlags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID) {
        VixDiskLibNasPluginSessionParams params;
        params.timeoutMS =
            (uint64_t)dstSession->timeout.tv_sec * 1000 + dstSession->timeout.tv_usec / 1000;
        *result = VeltraQZNas_StartSession(cloneParams->srcDataStoreInfo, &params, &srcSessionID);
        if (*result != VIX_OK)
            return false;
        srcSession = session_of(srcSessionID);
    }
    *result = CloneFile(srcSession, dstSession, cloneParams, op);
    if (srcSessionID != 0)
        VeltraQZNas_EndSession(srcSessionID);
    return true;
}

extern "C" void
VeltraQZNas_ExecPrimitive(VixDiskLibNasPluginSessionID sessionID,
                          const VixDiskLibNasPluginCommonParams *execParams) noexcept {
    struct timeval entry = stage_clock_now();
    exNasPluginSession *session = session_of(sessionID);
    CHECK_SESSION_MAGIC(session);

    char op[OP_TEXT_SIZE] = {0};
    VixError result;
    switch (execParams->primitiveID) {
    case VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE:
        if (!clone_primitive(session, (const VixDiskLibNasPluginCloneFileParams *)execParams, op,
                             &result)) {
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
        r = is_nfs41(srcSession) ? veltra_vaai_support_41(srcSession)
                                 : veltra_vaai_support(srcSession);
    }
    return result_of(r, srcSession);
}

extern "C" VixError VeltraQZNas_SupportStatus(VixDiskLibNasPluginSessionID sessionID,
                                              VixDiskLibNasPluginPrimitiveID primitiveID) noexcept {
    exNasPluginSession *session = session_of(sessionID);
    CHECK_SESSION_MAGIC(session);
    if (primitiveID != VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE &&
        primitiveID != VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE &&
        primitiveID != VIXDISKLIB_NASPLUGIN_PRIM_STATX)
        return VIX_E_NOT_SUPPORTED;
    return VeltraQZNasVaaiSupport(session) == VIX_OK ? VIX_OK : VIX_E_NOT_SUPPORTED;
}
