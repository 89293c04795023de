/* The NFSv4.1 version's operations: client and session at the start,
 * DESTROY_SESSION at the end, each primitive one COMPOUND on the session. */
#include <string.h>

#include "nfs41_client.h"
#include "nfs_version.h"
#include "session_request.h"
#include "vaai_utils.h"

namespace {

// Adapts the version table's calls to the NFSv4.1 helpers and picks a table by the host's version
// name. The helpers get the whole session record, not a client and root handle as over NFSv3. The
// extended stat takes its own SessionRequest and fills the sizes only on success; the reserve and
// clone adapters run under the caller's.
VixError statx41(exNasPluginSession *session, const char *path,
                 VixDiskLibNasPluginStatXResult *statXResult, const char *op) {
    uint64_t size = 0, used = 0;
    ret_code_t r;
    {
        SessionRequest request(session, session, op);
        if (!request.held())
            return SessionRequest::busy(session);
        r = veltra_lookup_41(path, session, &size, &used, &statXResult->allocType);
    }
    VixError result = result_of(r, session);
    if (result == VIX_OK) {
        statXResult->totalBytes = size;
        statXResult->allocedBytes = used;
        statXResult->uniqueBytes = used;
    }
    return result;
}

ret_code_t clone41(exNasPluginSession *srcSession, exNasPluginSession *dstSession,
                   const char *srcPath, const char *dstPath, bool_t dryRun) {
    /* A dry run checks and never clones, over NFSv4.1 as over NFSv3. */
    return dryRun ? veltra_clonefile_dry_run_41(srcPath, dstPath, srcSession,
                                                dstSession->remoteMountPoint)
                  : veltra_clonefile_41(srcPath, dstPath, srcSession, dstSession->remoteMountPoint);
}

ret_code_t reserve41(exNasPluginSession *session, const char *path) {
    return veltra_reserve_space_41(path, session);
}

} // namespace

// Positional, in the order of the fields in NfsVersionOps. Unlike NFSv3 it has an end function,
// which needs the session's RPC client still connected.
const NfsVersionOps gNfs41Ops = {
    "NFS41",   "[NFSv4.1] ", CreateSessionFlow41,    DestroySession41, statx41,
    reserve41, clone41,      veltra_vaai_support_41,
};

const NfsVersionOps *nfs_version_of(const char *fsType) {
    // The match is exact and case-sensitive: "NFS" does not match "NFS41", so the order of the
    // tables does not matter. fsType must not be null.
    static const NfsVersionOps *const kVersions[] = {&gNfs3Ops, &gNfs41Ops};
    for (const NfsVersionOps *v : kVersions)
        if (strcmp(v->fsType, fsType) == 0)
            return v;
    return nullptr;
}
