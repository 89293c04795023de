/* Protocol-level operations of both NFS versions. */
#ifndef VAAI_UTILS_H
#define VAAI_UTILS_H

#include "pluginInt.h"
#include "nfs_prot.h"
#include "stage_stats.h"

/* NFSv3 file-handle resolution */
ret_code_t veltra_lookupfh(const char *pathName, bool_t create, nfs_fh3 *fh, fattr3 *attributes,
                           CLIENT *nfs_client_hdl, fhandle3 rootFH, bool_t guarded);
/* Only the declaration is needed by callers that trace handles; the handle is passed as a
   structure by value and array_id is a pointer to the caller's own int. */
void veltra_print_get_fh(nfs_fh3 fileH, int *array_id);
void veltra_printfh(nfs_fh3 fileH);
Bool isVmdkFile(const char *filename);

/* The version text of every vendor request; the caller frees it. */
char *make_version_info(const char *mountPoint);

/* NFSv3 offload calls */
ret_code_t veltra_estat(const char *pathName, bool_t create, nfs_fh3 *fh, fattr3 *attributes,
                        CLIENT *nfs_client_hdl, fhandle3 rootFH, bool_t guarded,
                        VixDiskLibNasPluginAllocType *allocType, const char *mountPoint);
/* Source and target each bring their own client and root handle, so the two paths need not lie
   under the same mount. */
ret_code_t veltra_clonefile(const char *srcPath, const char *dstPath, CLIENT *src_nfs_client_hdl,
                            fhandle3 src_rootFH, CLIENT *tgt_nfs_client_hdl, fhandle3 tgt_rootFH,
                            bool_t dry_run, const char *mountPoint);
ret_code_t veltra_reserve_space(const char *srcPath, CLIENT *src_nfs_client_hdl,
                                fhandle3 src_rootFH, const char *mountPoint);
ret_code_t veltra_vaai_support(exNasPluginSession *srcSession);

/* NFSv4.1 offload calls */
ret_code_t veltra_lookup_41(const char *pathName, exNasPluginSession *session, uint64_t *size,
                            uint64_t *used, VixDiskLibNasPluginAllocType *allocType);
/* Returns -1 in status and 0 in nfs_status and rpc_status, so a caller must test status: the other
   two fields alone read as success. */
ret_code_t veltra_reserve_space_41(const char *pathName, exNasPluginSession *session);
/* Both paths go with the one srcSession; unlike the NFSv3 call, the destination adds no client or
   root handle, only its mount point. */
ret_code_t veltra_clonefile_41(const char *srcPath, const char *dstPath,
                               exNasPluginSession *srcSession, const char *dstMountPoint);
/* Returns status -1 whatever the session, so no NFSv4.1 session is reported as supporting offload. */
ret_code_t veltra_vaai_support_41(exNasPluginSession *session);

#endif
