/* The NFSv4.1 offload requests: extended stat, space reservation, clone
 * and the support check, each one COMPOUND on the session. */
#ifndef NFS41_OPS_H
#define NFS41_OPS_H

#include "nas_session.h"
#include "vixDiskLibNasPlugin.h"

/* NFSv4.1 offload calls */
ret_code_t veltra_lookup_41(const char *pathName, exNasPluginSession *session, uint64_t *size,
                            uint64_t *used, VixDiskLibNasPluginAllocType *allocType);
ret_code_t veltra_reserve_space_41(const char *pathName, exNasPluginSession *session);
ret_code_t veltra_clonefile_41(const char *srcPath, const char *dstPath,
                               exNasPluginSession *srcSession, const char *dstMountPoint);
ret_code_t veltra_vaai_support_41(exNasPluginSession *session);
/* The clone's two variants: onto an existing target, falling back once to
 * the other when only the target's file is missing; and creating the
 * target with OPEN, closing it in the same request. */
ret_code_t veltra_clonefile_no_create_41(const char *originalSrcPath, const char *originalDstPath,
                                         exNasPluginSession *srcSession,
                                         const char *destMountPoint);
ret_code_t veltra_clonefile_with_create_41(const char *originalSrcPath, const char *originalDstPath,
                                           exNasPluginSession *srcSession,
                                           const char *destMountPoint);
/* The checks of a clone without the clone: the source and the target's
 * folder are looked up, nothing is created or written. */
ret_code_t veltra_clonefile_dry_run_41(const char *originalSrcPath, const char *originalDstPath,
                                       exNasPluginSession *srcSession, const char *destMountPoint);
/* CLOSE of a file by its handle and open stateid; nothing without both. */
ret_code_t veltra_close_file_41(exNasPluginSession *srcSession, const stateid4 *dstState,
                                const nfs_fh4 *dstFH, const char *originalDstPath);

#endif
