/* The NFSv3 version's operations: MOUNT at the start, nothing held on the
 * array at the end, the primitives over LOOKUP walks and the vendor
 * procedure. */
#include <stdlib.h>

#include "nfs_version.h"
#include "session_request.h"
#include "vaai_utils.h"

namespace {

// Adapts the version table's calls to the NFSv3 helpers, handing each the session's RPC client,
// root handle and export path. The extended stat takes its own SessionRequest and copies sizes out
// only on success, while the reserve and clone adapters rely on the caller's. Its handle and
// attributes live on the heap, so each way out has to free them.
VixError statx3(exNasPluginSession *session, const char *path,
                VixDiskLibNasPluginStatXResult *statXResult, const char *op) {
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
        r = veltra_estat(path, FALSE, fh, attributes, session->clnt, session->rootFH, FALSE,
                         &statXResult->allocType, session->remoteMountPoint);
    }
    VixError result = result_of(r, session);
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

ret_code_t reserve3(exNasPluginSession *session, const char *path) {
    return veltra_reserve_space(path, session->clnt, session->rootFH, session->remoteMountPoint);
}

ret_code_t clone3(exNasPluginSession *srcSession, exNasPluginSession *dstSession,
                  const char *srcPath, const char *dstPath, bool_t dryRun) {
    // Source and target each bring their own RPC client and root handle, but only the source's
    // export path is passed on.
    return veltra_clonefile(srcPath, dstPath, srcSession->clnt, srcSession->rootFH,
                            dstSession->clnt, dstSession->rootFH, dryRun,
                            srcSession->remoteMountPoint);
}

} // namespace

// The entries are positional and must follow the order of the fields in NfsVersionOps. The null is
// the end function, which FreeSession tests for before calling.
const NfsVersionOps gNfs3Ops = {
    "NFS", "", CreateSessionFlow, nullptr, statx3, reserve3, clone3, veltra_vaai_support,
};
