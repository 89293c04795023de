/* The NFS version of a session, chosen once when the session starts: a
 * table of that version's operations, which the session start, the end
 * and the primitive dispatch call without asking the version again. */
#ifndef NFS_VERSION_H
#define NFS_VERSION_H

#include "nas_session.h"

struct StageStats;

struct NfsVersionOps {
    const char *fsType; /* the host's name of the version: "NFS" or "NFS41" */
    const char *logTag; /* what the version's warnings carry after the prefix */
    /* Connects and makes the session usable (NFSv3: MOUNT; NFSv4.1:
     * client and session); the record is released by the caller. */
    VixError (*start)(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                      const VixDiskLibNasPluginSessionParams *sessionParams,
                      exNasPluginSession *session, StageStats *stats);
    /* What the array holds for the session, taken down before the record
     * is released; null when it holds nothing. */
    void (*end)(exNasPluginSession *session);
    /* The primitives, each with the session's lock held by the caller
     * (statx takes it itself, around the call only). */
    VixError (*statx)(exNasPluginSession *session, const char *path,
                      VixDiskLibNasPluginStatXResult *statXResult, const char *op);
    ret_code_t (*reserve)(exNasPluginSession *session, const char *path);
    ret_code_t (*clone)(exNasPluginSession *srcSession, exNasPluginSession *dstSession,
                        const char *srcPath, const char *dstPath, bool_t dryRun);
    ret_code_t (*support)(exNasPluginSession *session);
};

extern const NfsVersionOps gNfs3Ops;
extern const NfsVersionOps gNfs41Ops;

/* The table of the version the host names by fsType; null for any other. */
const NfsVersionOps *nfs_version_of(const char *fsType);

#endif
