/* The NFSv3 operations: file-handle resolution by LOOKUP walks and the
 * offload calls over the vendor procedure. */
#ifndef NFS3_OPS_H
#define NFS3_OPS_H

#include "nas_session.h"
#include "nfs_prot.h"
#include "stage_stats.h"

/* NFSv3 file-handle resolution */
ret_code_t veltra_lookupfh(const char *pathName, bool_t create, nfs_fh3 *fh, fattr3 *attributes,
                           CLIENT *nfs_client_hdl, fhandle3 rootFH, bool_t guarded);
/* The handle is passed by value and nothing is returned, so array_id is the parameter through
   which a number can reach the caller. */
void veltra_print_get_fh(nfs_fh3 fileH, int *array_id);
void veltra_printfh(nfs_fh3 fileH);

/* NFSv3 offload calls */
ret_code_t veltra_estat(const char *pathName, bool_t create, nfs_fh3 *fh, fattr3 *attributes,
                        CLIENT *nfs_client_hdl, fhandle3 rootFH, bool_t guarded,
                        VixDiskLibNasPluginAllocType *allocType, const char *mountPoint);
/* Source and target each bring their own client handle and root handle, so the two paths need not
   share a connection. Keep each path with the pair of its own side: the compiler can't catch a
   swap, since the types are the same. */
ret_code_t veltra_clonefile(const char *srcPath, const char *dstPath, CLIENT *src_nfs_client_hdl,
                            fhandle3 src_rootFH, CLIENT *tgt_nfs_client_hdl, fhandle3 tgt_rootFH,
                            bool_t dry_run, const char *mountPoint);
/* No handle or attributes come back, unlike veltra_estat; the caller learns the outcome from the
   return code. */
ret_code_t veltra_reserve_space(const char *srcPath, CLIENT *src_nfs_client_hdl,
                                fhandle3 src_rootFH, const char *mountPoint);
ret_code_t veltra_vaai_support(exNasPluginSession *srcSession);

#endif
